/*
 * Turns a file's workspace icon into PNG data and gives each distinct image a number. The numbered
 * call first gets the PNG as any caller would, then looks the bytes up in a dictionary from image
 * data to number. The mutex guards the size, the dictionary and the next number, but is not held
 * while drawing.
 */
#include "foundation/runtime/fileicon/VFileIconExtractorMac.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"
#include "host/AppKit/VHostWorkspace.h"

#include <cmath>

VFileIconExtractorMac::VFileIconExtractorMac()
    : m_iconIDs(VMutableDictionary::dictionary())
{
}

VFileIconExtractorMac::~VFileIconExtractorMac() = default;

void VFileIconExtractorMac::setIconSize(double width, double height)
{
    VMutexLocker locker(m_mutex);
    m_width = width;
    m_height = height;
}

VSmartPtr<VData> VFileIconExtractorMac::iconForFile(const VSmartPtr<VObject>&, const VSmartPtr<VString>& path)
{
    return iconDataForFile(path);
}

VSmartPtr<VData> VFileIconExtractorMac::iconDataForFile(const VSmartPtr<VString>& path)
{
    if (!path)
        return nullptr;
    std::shared_ptr<VHostImage> icon = VHostWorkspace::iconForFile(path->UTF8String());
    if (!icon)
        return nullptr;
    double width;
    double height;
    {
        // Copies both sides under one lock, so a concurrent setIconSize() cannot mix an old width
        // with a new height.
        VMutexLocker locker(m_mutex);
        width = m_width;
        height = m_height;
    }
    // Written as a negation so that NaN also selects the icon's own size. One unusable side
    // replaces both: 64 by 0 on a 48 by 48 icon gives 48 by 48.
    if (!(width > 0 && height > 0)) {
        width = icon->width();
        height = icon->height();
    }
    std::shared_ptr<VHostBitmapImageRep> bitmap
        = VHostBitmapImageRep::create(int(std::lround(width)), int(std::lround(height)));
    if (!bitmap || !bitmap->drawImage(*icon))
        return nullptr;
    std::vector<uint8_t> png = bitmap->pngData();
    if (png.empty())
        return nullptr;
    return VData::dataWithBytes(png.data(), png.size());
}

VSmartPtr<VData> VFileIconExtractorMac::numberedIconForFile(const VSmartPtr<VString>& path, bool* alreadyNumbered,
    int32_t* number)
{
    VSmartPtr<VData> data = iconDataForFile(path);
    if (!data)
        return nullptr;
    // Lookup and insertion share one lock; otherwise two threads could give the same number to
    // different images.
    VMutexLocker locker(m_mutex);
    // The key is the PNG's content, not the path, so two files with the same icon share a number.
    VSmartPtr<VObject> known = m_iconIDs->objectForKey(data.get());
    if (VNumber* stored = vCast<VNumber>(known.get())) {
        if (alreadyNumbered)
            *alreadyNumbered = true;
        if (number)
            *number = stored->intValue();
        return data;
    }
    if (alreadyNumbered)
        *alreadyNumbered = false;
    if (number)
        *number = m_nextIconID;
    m_iconIDs->setObjectForKey(VNumber::numberWithInt(m_nextIconID), data);
    ++m_nextIconID;
    return data;
}

V_REGISTER_IMPLEMENTATION(VFileIconExtractorMac, VFileIconExtractor, 1)

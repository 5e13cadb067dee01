/*
 * Lists the application bundles a metadata query finds and streams them as result records with
 * name, path, version and a PNG icon. The run method registers observers and starts the query;
 * progress notifications turn new items into entries, and the finish notification sends a closing
 * record without entries. The set of reported paths lives as long as the task and keeps an
 * application from being sent twice. Icons come from the bundle's Info.plist and icon file, with
 * the generic application icon as the fallback. The query callbacks and cancel work under the
 * task's lock, which also keeps record numbers in firing order.
 */
#include "agent/tasks/KTATaskAppList.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/runtime/device/VDeviceInfo.h"
#include "foundation/runtime/xml/VXMLElement.h"
#include "foundation/runtime/xml/VXMLParser.h"
#include "host/AppKit/VHostIconImage.h"
#include "host/AppKit/VHostWorkspace.h"
#include "host/CoreFoundation/VHostLocalNotificationCenter.h"
#include "host/CoreServices/VHostMetadataQuery.h"
#include "host/base/VHostSettings.h"
#include "media/graphics/VBitmap.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageEncoder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kModule = "KTATaskAppList";
constexpr const char* kQueryText = "kMDItemContentType == 'com.apple.application-bundle'";
constexpr int kPreferredMinimumWidth = 64;
// Packs the four characters with the first in the highest byte: 0x41, 0x50, 0x50, 0x4C give
// 0x4150504C.
constexpr uint32_t kApplicationType = uint32_t('A') << 24 | uint32_t('P') << 16 | uint32_t('P') << 8 | uint32_t('L');

// Null text becomes an empty string, so callers test for empty instead of null.
std::string utf8(const VString* text)
{
    return text && text->UTF8String() ? text->UTF8String() : std::string();
}

VSmartPtr<VString> str(const std::string& text)
{
    return VString::stringWithUTF8String(text.c_str());
}

// A whole small file; null when it cannot be read or is larger than limit.
VSmartPtr<VData> readSmallFile(const std::string& path, uint64_t limit)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then turns such a file away.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    VSmartPtr<VMutableData> data;
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && uint64_t(info.st_size) <= limit) {
        data = VMutableData::dataWithCapacity(uint64_t(info.st_size));
        uint8_t buffer[65536];
        for (;;) {
            ssize_t got = read(descriptor, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // The size from fstat may be out of date if the file grows while it is read, so the
            // limit is tested again before each append. A file of exactly limit bytes passes, and
            // an empty file gives empty data, not null.
            if (got < 0 || data->length() + uint64_t(got) > limit) {
                data = nullptr;
                break;
            }
            if (got == 0)
                break;
            data->appendBytes(buffer, uint64_t(got));
        }
    }
    close(descriptor);
    return data;
}

// PNG bytes of one representation through the image coders.
VSmartPtr<VData> pngOfRepresentation(const VHostBitmapRepresentation& representation)
{
    // The generic bitmap keeps R, G, B, A as they are; the platform one
    // draws in other layouts.
    VSmartPtr<VBitmap> bitmap = newObject<VBitmapGeneric>();
    bitmap->setFormat(kVBitmapFormatRGBA32);
    bitmap->setSize(representation.pixelsWide, representation.pixelsHigh);
    if (!bitmap->pixels())
        return nullptr;
    // Source rows are packed at four bytes a pixel, while the bitmap gives its own address for
    // each row, so rows are copied one by one. At width 64 a row is 256 bytes and row 2 starts at
    // source byte 512.
    size_t rowLength = size_t(representation.pixelsWide) * 4;
    for (int row = 0; row < representation.pixelsHigh; ++row)
        memcpy(bitmap->rowAddress(row), representation.rgba.data() + size_t(row) * rowLength, rowLength);
    VSmartPtr<VMutableData> png = VMutableData::data();
    VResult encoded = VImageEncoder::encodeImage(bitmap.get(), png.get(), kVImageEncoderTypePNG);
    if (encoded != 0 || png->length() == 0)
        return nullptr;
    return png;
}

// The workspace's generic application icon drawn at its own size.
VSmartPtr<VData> genericApplicationIcon()
{
    std::shared_ptr<VHostImage> icon = VHostWorkspace::iconForFileType(kApplicationType);
    if (!icon)
        return nullptr;
    std::shared_ptr<VHostBitmapImageRep> bitmap = VHostBitmapImageRep::create(icon->width(), icon->height());
    if (!bitmap || !bitmap->drawImage(*icon))
        return nullptr;
    std::vector<uint8_t> png = bitmap->pngData();
    return png.empty() ? nullptr : VData::dataWithBytes(png.data(), png.size());
}

// Looks at direct children and returns the first match. A null element gives null, so lookups can
// be chained without a test between them. The result is a plain pointer that holds no reference,
// so the caller must keep the tree alive.
VXMLElement* childNamed(const VXMLElement* element, const char* name)
{
    VSmartPtr<VMutableArray> children = element ? element->children() : nullptr;
    for (int64_t index = 0; children && index < children->count(); ++index) {
        VXMLElement* child = vCast<VXMLElement>(children->rawObjectAtIndex(index));
        if (child && child->name() && child->name()->compareCString(name) == 0)
            return child;
    }
    return nullptr;
}

// A string value of the top dictionary of an Info.plist, binary or XML.
VSmartPtr<VString> infoString(const VSmartPtr<VData>& plist, const char* key)
{
    if (!plist || plist->length() == 0)
        return nullptr;
    // Binary property lists begin with these six bytes; other data goes to the XML parser.
    if (plist->length() > 6 && memcmp(plist->bytes(), "bplist", 6) == 0) {
        VSmartPtr<VDictionary> info = VPropertyList::propertyListWithData(plist).cast<VDictionary>();
        return info ? info->objectForKeyAsString(str(key).get()) : nullptr;
    }
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(plist);
    if (!parser || parser->parse() != 0)
        return nullptr;
    VSmartPtr<VXMLDocument> root = parser->rootElement();
    // The parser's root may be the plist element itself or a parent holding it; both are accepted.
    const VXMLElement* list = root && root->name() && root->name()->compareCString("plist") == 0
        ? root.get()
        : childNamed(root.get(), "plist");
    VXMLElement* dictionary = childNamed(list, "dict");
    VSmartPtr<VMutableArray> children = dictionary ? dictionary->children() : nullptr;
    // A key element is followed by its value as the next sibling, so the bound leaves room for
    // index + 1. With key, string, key, string, a match at index 2 takes its value from index 3.
    // Keys inside nested dictionaries are not seen.
    for (int64_t index = 0; children && index + 1 < children->count(); ++index) {
        VXMLElement* name = vCast<VXMLElement>(children->rawObjectAtIndex(index));
        if (!name || !name->name() || name->name()->compareCString("key") != 0 || !name->text()
            || name->text()->compareCString(key) != 0)
            continue;
        VXMLElement* value = vCast<VXMLElement>(children->rawObjectAtIndex(index + 1));
        // An empty string element yields an empty string, whereas a value of another type yields
        // null.
        if (value && value->name() && value->name()->compareCString("string") == 0)
            return value->text() ? value->text() : VSmartPtr<VString>(VString::string());
        return nullptr;
    }
    return nullptr;
}

// Whether an icon name from a bundle names one file inside its resources.
bool isPlainFileName(const std::string& name)
{
    // The name is appended to the Resources path, so a slash or two dots in a row could lead
    // elsewhere. The test is on the text alone: "a..b" is refused too.
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos
        && name.find('\0') == std::string::npos;
}

}

KTATaskAppList::KTATaskAppList() = default;

KTATaskAppList::~KTATaskAppList()
{
    // Observers go first because their callbacks capture this as a plain pointer and must not run
    // on a task being destroyed.
    removeObservers();
    if (m_query)
        m_query->stop();
    m_query.reset();
}

void KTATaskAppList::removeObservers()
{
    if (m_observing)
        VHostLocalNotificationCenter::localCenter().removeEveryObserver(this);
    m_observing = false;
}

// Tells whether progress notifications carry the newly added items; on older systems onProgress
// walks the whole result list instead.
bool KTATaskAppList::progressHasAddedItems()
{
    VSmartPtr<VDeviceInfo> device = VDeviceInfo::sharedInstance();
    return device && device->isMacOS10_9OrLater();
}

// Ignores the request and the time-out and starts the query on the calling thread, whose run loop
// then has to keep running for results to arrive.
void KTATaskAppList::start(const VSmartPtr<VDictionary>&, double)
{
    run();
}

// Stops the query but keeps m_query set, so a later start returns early instead of searching
// again. No closing record is sent from here.
void KTATaskAppList::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (m_query)
        m_query->stop();
}

void KTATaskAppList::run()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (m_query)
        return;
    // Created before the query starts, since addItem uses the set without a null test.
    m_reportedPaths = VMutableSet::set();
    m_query = VHostMDQuery::create(kQueryText);
    if (m_query) {
        m_query->setSearchScopes({ utf8(searchScope().get()) });
        VHostLocalNotificationCenter& center = VHostLocalNotificationCenter::localCenter();
        // The notifications arrive on this thread's run loop, which also
        // destroys the task, so the plain pointer stays good while observed.
        center.addObserver(
            this, [this](const std::string&, const void*, const void* userInfo) { onProgress(userInfo); },
            kMDQueryProgressNotification, m_query.get());
        center.addObserver(
            this, [this](const std::string&, const void*, const void*) { onFinish(); }, kMDQueryDidFinishNotification,
            m_query.get());
        m_observing = true;
    }
    // Observers are already in place when the query executes, so early notifications are not
    // missed. A query that cannot be created or started is reported as one finished record with an
    // empty list and status -1.
    if (!m_query || !m_query->execute()) {
        logMessage(kModule, this, 1, "the application query did not start.");
        sendApplications(VArray::array(), -1, true);
    }
}

void KTATaskAppList::onProgress(const void* userInfo)
{
    // Sending the record calls listeners, which may drop their reference to the task; this one
    // keeps it alive until the method returns.
    VSmartPtr<KTATask> protectedThis(this);
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    const VHostMDQueryUpdate* update = static_cast<const VHostMDQueryUpdate*>(userInfo);
    if (progressHasAddedItems() && update) {
        for (const VHostMDItemRef& item : update->addedItems)
            if (item)
                addItem(*item, entries.get());
    } else if (m_query) {
        // These are the results so far, including those of earlier notifications, and addItem
        // filters out the repeats. If the first pass sees A and B and the second A, B and C, the
        // second record holds just C.
        size_t count = m_query->resultCount();
        for (size_t index = 0; index < count; ++index)
            if (VHostMDItemRef item = m_query->resultAtIndex(index))
                addItem(*item, entries.get());
    }
    sendApplications(entries, 0, false);
}

void KTATaskAppList::onFinish()
{
    VSmartPtr<KTATask> protectedThis(this);
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (m_query)
        m_query->stop();
    // Applications were sent with the progress records, so the closing one has an empty list.
    // After two progress records numbered 0 and 1 it carries seq 2.
    sendApplications(VArray::array(), 0, true);
}

// Attributes the item lacks are left out of the entry, so receivers must cope with missing keys.
void KTATaskAppList::addItem(const VHostMDItem& item, VMutableArray* entries)
{
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    std::string text;
    if (item.textAttribute(kMDItemDisplayName, &text))
        if (VSmartPtr<VString> name = str(text))
            entry->setObjectForKey(name->precomposedString(), VSTR("name"));
    if (item.textAttribute(kMDItemPath, &text)) {
        VSmartPtr<VString> path = str(text);
        if (path) {
            // Returning here drops the whole entry, including the name already set, before it
            // reaches the list; it also saves loading the icon again.
            if (m_reportedPaths->member(path.get()))
                return;
            m_reportedPaths->addObject(path);
            entry->setObjectForKey(path, VSTR("path"));
            if (VSmartPtr<VData> icon = iconForApplication(path.get()))
                entry->setObjectForKey(icon, VSTR("icon"));
        }
    }
    if (item.textAttribute(kMDItemVersion, &text))
        if (VSmartPtr<VString> version = str(text))
            entry->setObjectForKey(version, VSTR("version"));
    entries->addObject(entry);
}

VSmartPtr<VData> KTATaskAppList::iconForApplication(const VString* bundlePath)
{
    std::string bundle = utf8(bundlePath);
    if (bundle.empty())
        return nullptr;
    VSmartPtr<VData> plist = readSmallFile(hostPath(bundle + "/Contents/Info.plist"), kMaxInfoPlistSize);
    VSmartPtr<VString> iconFile = infoString(plist, "CFBundleIconFile");
    std::string name = utf8(iconFile.get());
    std::shared_ptr<VHostIconImage> image;
    if (isPlainFileName(name)) {
        // "App" becomes "App.icns", while "App.icns" stays as it is.
        if (name.find(".icns") == std::string::npos)
            name += ".icns";
        image = VHostIconImage::imageWithContentsOfFile(hostPath(bundle + "/Contents/Resources/" + name));
    } else if (!name.empty()) {
        logMessage(kModule, nullptr, 1, "icon name of %s is no file name; the generic icon is used.", bundle.c_str());
    }
    // Reached with no image when the bundle names no icon, the name was refused or the file did
    // not load.
    if (!image)
        return genericApplicationIcon();
    // The first bitmap, replaced by a later one only when that is at least
    // 64 pixels wide and narrower.
    const VHostBitmapRepresentation* chosen = nullptr;
    // With widths 512, 32, 128 and 256 the choice starts at 512, skips 32 as too small, moves to
    // 128 and stays there because 256 is wider.
    for (const VHostBitmapRepresentation& representation : image->representations()) {
        if (!chosen
            || (representation.pixelsWide >= kPreferredMinimumWidth && representation.pixelsWide < chosen->pixelsWide))
            chosen = &representation;
    }
    // An image without representations, or a failed encoding, gives null; addItem then leaves out
    // the icon key and the generic icon is not tried.
    return chosen ? pngOfRepresentation(*chosen) : nullptr;
}

void KTATaskAppList::sendApplications(const VSmartPtr<VArray>& entries, int64_t status, bool finished)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    result->setObjectForKey(entries ? entries : VArray::array(), VSTR("applications"));
    // Callers hold the task's lock from before this number is taken until the record is fired, so
    // records leave in seq order.
    result->setObjectForKey(VNumber::numberWithUnsignedLongLong(uint64_t(nextSeq())), VSTR("seq"));
    result->setObjectForKey(VNumber::numberWithLongLong(status), VSTR("status"));
    fireResult(result, finished);
}

// Registers the class as a KTATask implementation, which is how taskForTag comes to create it and
// compare its tag.
V_REGISTER_IMPLEMENTATION(KTATaskAppList, KTATask, 1)

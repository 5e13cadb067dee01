#pragma once

#include "foundation/runtime/fileicon/VFileIconExtractor.h"
#include "foundation/threads/VMutex.h"

class VMutableDictionary;

// The file icon extractor over the workspace's icons: each icon is drawn
// into an RGBA bitmap of the set size (or its own) and encoded as PNG. The
// numbering is guarded by the extractor's mutex, so any thread may ask;
// drawing uses only the calling thread's own bitmap.
class VFileIconExtractorMac : public VFileIconExtractor {
    V_OBJECT(VFileIconExtractorMac, VFileIconExtractor)
public:
    VFileIconExtractorMac();
    ~VFileIconExtractorMac() override;

    void setIconSize(double width, double height) override;
    VSmartPtr<VData> iconForFile(const VSmartPtr<VObject>& ignored, const VSmartPtr<VString>& path) override;
    VSmartPtr<VData> iconDataForFile(const VSmartPtr<VString>& path) override;
    VSmartPtr<VData> numberedIconForFile(const VSmartPtr<VString>& path, bool* alreadyNumbered,
        int32_t* number) override;

private:
    VMutexInlineRec m_mutex;
    double m_width = 0;
    double m_height = 0;
    int32_t m_nextIconID = 0;
    VSmartPtr<VMutableDictionary> m_iconIDs;
};

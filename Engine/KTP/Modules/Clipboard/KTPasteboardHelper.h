#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>
#include <string>
#include <vector>

class KTClipboard;
class VArray;
class VData;
class VDictionary;
class VHostPasteboard;
class VMutableDictionary;
class VString;
class VTimer;

// The pasteboard agent's access to the general pasteboard: it polls the
// clipboard pasteboard every 1.5 s on the main run loop and posts
// "KTLocalPasteboardModified" (synchronously, on the main thread) when it
// changed; it reads the pasteboard into the dictionary form of KTClipboard
// (flavor -> {"tags", "data"}; "public.file-url" -> an array of entries, one
// per item), reads single types, and puts a clipboard on the pasteboard,
// files included (each written into a private folder of its own under the
// temporary folder).
//
// Reading and filling run on the caller's thread; the helper holds no lock.
class KTPasteboardHelper : public VObject {
    V_OBJECT(KTPasteboardHelper, VObject)
public:
    // One reading takes at most this many bytes of flavor data.
    static constexpr uint64_t kReadLimit = 7 * 1048576;

    KTPasteboardHelper();
    ~KTPasteboardHelper() override;

    // 0, or -1 when the pasteboard cannot be opened.
    VResult startMonitoring();
    // One polling step (the timer's action).
    void checkPasteboard();

    VSmartPtr<VMutableDictionary> readGeneralPasteboard();
    VSmartPtr<VMutableDictionary> readGeneralPasteboardTypes();
    VSmartPtr<VMutableDictionary> readPasteboard(const char* name, bool withData);
    VSmartPtr<VDictionary> itemDataForType(const VSmartPtr<VString>& type);
    VResult fillGeneralPasteboard(const VSmartPtr<KTClipboard>& clipboard);
    VResult fillPasteboard(const char* name, const VSmartPtr<KTClipboard>& clipboard);
    // 0 when at least one file URL was put, else -1.
    static VResult putFiles(VHostPasteboard* pasteboard, const VSmartPtr<VArray>& files);

    static VSmartPtr<VArray> pasteboardTypesForType(const VSmartPtr<VString>& type, const VSmartPtr<VArray>& tags);
    static std::vector<uint8_t> flipForPasteboard(const std::vector<uint8_t>& data, const std::string& identifier);
    static VSmartPtr<VArray> tagsForFlavor(const std::string& flavor);

private:
    void addFlavorEntry(const std::string& flavor, const VSmartPtr<VData>& data, VMutableDictionary* dictionary);

    VHostPasteboard* m_pasteboard = nullptr;
    VSmartPtr<VTimer> m_timer;
};

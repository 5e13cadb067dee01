#pragma once

#include "host/base/VHostCounted.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The system pasteboard with its promises, the type tables that name one data
// type in several schemes, and the endian flippers of classic data.
//
// A pasteboard reference names one of the system's pasteboards; the
// clipboard ("com.apple.pasteboard.clipboard") and the general pasteboard
// are the same system clipboard. Its content is a list of items (numbered
// from 1, an item's identifier is its number), each a list of flavors (type
// identifiers) with data, or without data when the flavor is promised: the
// promise keeper of the reference that made the promise is called, on the
// thread of the reader, when someone wants its data, and puts it.
//
// Under DISPLAY the content is the X11 CLIPBOARD selection: reading converts
// the owner's targets (mapped through the type tables; text/uri-list gives
// one "public.file-url" item per URI), putting makes this process the
// owner, and requests of other X clients (INCR both ways) are answered on the
// back-end's selection thread, which also runs the promise keeper. Changes
// are counted from XFixes events. Without DISPLAY the content is a file store
// that the processes of one host root share (promises are kept for this
// process's own readers). Tests install the fake (fake/VHostPasteboardFake.h).

// Results, the platform's OSStatus values.
enum : int32_t {
    kVHostPasteboardNoErr = 0,
    kVHostPasteboardParamErr = -50,
    kVHostPasteboardHandlerNotFoundErr = -1856,
    kVHostBadPasteboardSyncErr = -25130,
    kVHostBadPasteboardIndexErr = -25131,
    kVHostBadPasteboardItemErr = -25132,
    kVHostBadPasteboardFlavorErr = -25133,
    kVHostDuplicatePasteboardFlavorErr = -25134,
    kVHostNotPasteboardOwnerErr = -25135,
    kVHostNoPasteboardPromiseKeeperErr = -25136,
};

// Flags of a synchronisation.
enum : uint32_t {
    kVHostPasteboardModified = 1 << 0,
    kVHostPasteboardClientIsOwner = 1 << 1,
};

// The names of the system clipboard.
inline constexpr const char* kVHostPasteboardClipboard = "com.apple.pasteboard.clipboard";
inline constexpr const char* kVHostPasteboardGeneral = "Apple CFPasteboard general";

using VHostPasteboardItemID = uintptr_t;

class VHostPasteboard;
// Called with the pasteboard, the item and the flavor whose data is wanted,
// and the context given with it; it puts the data (or leaves the flavor
// without) and answers a result.
using VHostPasteboardPromiseKeeper
    = int32_t (*)(VHostPasteboard* pasteboard, VHostPasteboardItemID item, const std::string& flavor, void* context);

// One reference to a named pasteboard. Counted; any thread.
class VHostPasteboard : public VHostCounted {
public:
    const std::string& name() const { return m_name; }

private:
    friend int32_t VHostPasteboardCreate(const char* name, VHostPasteboard** pasteboard);
    friend uint32_t VHostPasteboardSynchronize(VHostPasteboard* pasteboard);
    friend int32_t VHostPasteboardSetPromiseKeeper(VHostPasteboard*, VHostPasteboardPromiseKeeper, void*);
    friend class VHostPasteboardBackend;
    explicit VHostPasteboard(std::string name) : m_name(std::move(name)) { }
    ~VHostPasteboard() override;

    std::string m_name;
    std::mutex m_mutex;
    uint64_t m_seenChangeCount = 0;
    VHostPasteboardPromiseKeeper m_keeper = nullptr;
    void* m_keeperContext = nullptr;
};

// A new reference (one count for the caller); paramErr for an unknown name.
int32_t VHostPasteboardCreate(const char* name, VHostPasteboard** pasteboard);
// Whether the content changed since this reference's last synchronisation
// (or its creation), and whether this process owns it.
uint32_t VHostPasteboardSynchronize(VHostPasteboard* pasteboard);
// Empties the pasteboard and makes this process its owner (a change).
int32_t VHostPasteboardClear(VHostPasteboard* pasteboard);
int32_t VHostPasteboardGetItemCount(VHostPasteboard* pasteboard, uint32_t* count);
// badPasteboardIndexErr outside 1 to the count.
int32_t VHostPasteboardGetItemIdentifier(VHostPasteboard* pasteboard, uint32_t index, VHostPasteboardItemID* item);
int32_t VHostPasteboardCopyItemFlavors(VHostPasteboard* pasteboard, VHostPasteboardItemID item,
    std::vector<std::string>* flavors);
// A promised flavor runs the promise keeper first; badPasteboardFlavorErr
// when the item has no such flavor or its promise was not kept.
int32_t VHostPasteboardCopyItemFlavorData(VHostPasteboard* pasteboard, VHostPasteboardItemID item,
    const std::string& flavor, std::vector<uint8_t>* data);
// Null data promises the flavor. notPasteboardOwnerErr unless this process
// cleared the pasteboard since another took it. Flags are not used here.
int32_t VHostPasteboardPutItemFlavor(VHostPasteboard* pasteboard, VHostPasteboardItemID item, const std::string& flavor,
    const std::vector<uint8_t>* data, uint32_t flags);
int32_t VHostPasteboardSetPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context);
// Keeps every outstanding promise of this process now.
int32_t VHostPasteboardResolvePromises(VHostPasteboard* pasteboard);

// The type tables. Tag classes: "com.apple.ostype", "com.apple.nspboard-type",
// "public.filename-extension", "public.mime-type", and "org.x.target" (the
// X11 target that carries the type).
inline constexpr const char* kVHostUTTagClassOSType = "com.apple.ostype";
inline constexpr const char* kVHostUTTagClassNSPboardType = "com.apple.nspboard-type";
inline constexpr const char* kVHostUTTagClassFilenameExtension = "public.filename-extension";
inline constexpr const char* kVHostUTTagClassMIMEType = "public.mime-type";
inline constexpr const char* kVHostUTTagClassX11Target = "org.x.target";
// Whether the system declares the type.
bool VHostUTTypeHasDeclaration(const std::string& type);
bool VHostUTTypeCopyPreferredTagWithClass(const std::string& type, const std::string& tagClass, std::string* tag);
// False when no declared type has the tag.
bool VHostUTTypeCreatePreferredIdentifierForTag(const std::string& tagClass, const std::string& tag, std::string* type);

// The endian flippers: convert data of a four-character code between host
// order and big-endian in a domain ('aevt', 'rsrc'). handlerNotFoundErr
// when no flipper is installed for the code (none is on Linux, whose data
// already travels as the pasteboard holds it).
inline constexpr uint32_t kVHostAppleEventDomain = 0x61657674; // 'aevt'
inline constexpr uint32_t kVHostResourceDomain = 0x72737263;   // 'rsrc'
using VHostEndianFlipper = std::function<int32_t(uint32_t osType, std::vector<uint8_t>* data, bool currentlyNative)>;
int32_t VHostCoreEndianFlipData(uint32_t domain, uint32_t osType, int16_t identifier, std::vector<uint8_t>* data,
    bool currentlyNative);
// Installs (or, with an empty function, removes) the flipper of a domain.
void VHostCoreEndianInstallFlipper(uint32_t domain, VHostEndianFlipper flipper);
uint32_t VHostFourCharCode(const std::string& code);

// The URIs of a text/uri-list: one a line (CR LF or LF), comment lines
// ("#") and empty ones left out.
std::vector<std::string> VHostPasteboardParseURIList(const std::vector<uint8_t>& data);

// What answers the calls above: one per process, shared by every reference.
class VHostPasteboardBackend {
public:
    virtual ~VHostPasteboardBackend() = default;

    // Counts every change of the content, this process's own included.
    virtual uint64_t changeCount() = 0;
    virtual bool ownedByThisProcess() = 0;
    virtual int32_t clear() = 0;
    virtual int32_t itemCount(uint32_t* count) = 0;
    virtual int32_t itemFlavors(uint32_t index, std::vector<std::string>* flavors) = 0;
    virtual int32_t itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data) = 0;
    virtual int32_t putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data) = 0;
    // The keeper of this process's promises; null drops it.
    virtual void setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context) = 0;
    virtual int32_t resolvePromises() = 0;

    // The back-end in use: the one set for testing, else X11 under DISPLAY,
    // else the host root's file store (made on first use).
    static std::shared_ptr<VHostPasteboardBackend> current();
    static void setForTesting(std::shared_ptr<VHostPasteboardBackend> backend);
    static std::shared_ptr<VHostPasteboardBackend> createDefault();
};

// The content this process put: items of flavors with data or promised. The
// store runs the promise keeper (outside its lock) when a promised flavor is
// read. Every back-end keeps its own content in one.
class VHostPasteboardStore {
public:
    struct Flavor {
        std::string name;
        bool promised = false;
        std::vector<uint8_t> data;
    };
    using Items = std::vector<std::vector<Flavor>>;

    void clear();
    // Replaces the whole content (a copy by another application).
    void replace(Items items);
    uint32_t count();
    int32_t flavors(uint32_t index, std::vector<std::string>* flavors);
    // Runs the keeper for a promised flavor first.
    int32_t flavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data);
    // Whether the flavor is on some item (data or promise), and whether it
    // is promised there.
    bool hasFlavor(const std::string& flavor, bool* promised = nullptr);
    int32_t put(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data);
    void setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context);
    int32_t resolvePromises();
    Items snapshot();

private:
    std::mutex m_mutex;
    Items m_items;
    VHostPasteboard* m_keeperPasteboard = nullptr;
    VHostPasteboardPromiseKeeper m_keeper = nullptr;
    void* m_keeperContext = nullptr;
};

// The back-end without a window server: the process's own store.
class VHostPasteboardMemoryBackend : public VHostPasteboardBackend {
public:
    uint64_t changeCount() override;
    bool ownedByThisProcess() override;
    int32_t clear() override;
    int32_t itemCount(uint32_t* count) override;
    int32_t itemFlavors(uint32_t index, std::vector<std::string>* flavors) override;
    int32_t itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data) override;
    int32_t putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data) override;
    void setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context) override;
    int32_t resolvePromises() override;

protected:
    VHostPasteboardStore m_store;
    std::mutex m_mutex;
    uint64_t m_changeCount = 0;
    bool m_owned = false;
};

// The store shared by the processes of one host root (a state file under a
// lock file in its "/var/tmp"), used without a window server.
std::shared_ptr<VHostPasteboardBackend> VHostPasteboardCreateFileStoreBackend();

// The X11 back-end on the display, or null when it cannot be opened.
std::shared_ptr<VHostPasteboardBackend> VHostPasteboardCreateX11Backend(const std::string& display);

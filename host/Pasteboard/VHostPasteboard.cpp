/*
 * Implements the pasteboard calls, the table of type identifiers with their tags, the byte order
 * flippers and the in-memory item store. The pasteboard functions check their arguments and pass
 * the work to the current backend: a testing one if set, else one for the X11 display, else the
 * file store. Handles keep only a change count and a promise keeper; the content belongs to the
 * backend. A writer clears first to become the owner, then puts flavors, some as promises without
 * data, which the store has its keeper fill in when they are read or resolved.
 */
#include "host/Pasteboard/VHostPasteboard.h"

#include "host/base/VHostSettings.h"

#include <cstring>
#include <map>

namespace {

// Guards the three backend variables below. A testing backend goes before the default one, which
// is kept together with the display it was made for.
std::mutex gBackendMutex;
std::shared_ptr<VHostPasteboardBackend> gTestingBackend;
std::shared_ptr<VHostPasteboardBackend> gDefaultBackend;
std::string gDefaultDisplay;

// Guards the flippers, one for each domain.
std::mutex gFlipperMutex;
std::map<uint32_t, VHostEndianFlipper> gFlippers;

// One declared type with its tag in each class; a null pointer means that it has none there. Not
// every target follows the MIME type: plain UTF-8 text goes as UTF8_STRING, a file URL as
// text/uri-list, and the promised file URL has no target.
struct TypeRow {
    const char* type;
    const char* osType;
    const char* pboardType;
    const char* extension;
    const char* mime;
    const char* target;
};

// The declared types. The X11 target of a type is its MIME type where it has
// one; the others travel under their own identifier.
const TypeRow kTypes[] = {
    { "public.utf8-plain-text", "utf8", "NSStringPboardType", "txt", "text/plain;charset=utf-8", "UTF8_STRING" },
    { "public.utf16-plain-text", "utxt", nullptr, nullptr, nullptr, "public.utf16-plain-text" },
    { "public.utf16-external-plain-text", "ut16", nullptr, nullptr, nullptr, "public.utf16-external-plain-text" },
    { "public.plain-text", "TEXT", nullptr, nullptr, "text/plain", "text/plain" },
    { "public.html", "HTML", "Apple HTML pasteboard type", "html", "text/html", "text/html" },
    { "public.rtf", "RTF ", "NeXT Rich Text Format v1.0 pasteboard type", "rtf", "text/rtf", "text/rtf" },
    { "public.png", "PNGf", "Apple PNG pasteboard type", "png", "image/png", "image/png" },
    { "public.jpeg", "JPEG", nullptr, "jpeg", "image/jpeg", "image/jpeg" },
    { "com.compuserve.gif", "GIFf", nullptr, "gif", "image/gif", "image/gif" },
    { "public.tiff", "TIFF", "NeXT TIFF v4.0 pasteboard type", "tif", "image/tiff", "image/tiff" },
    { "com.microsoft.bmp", "BMPf", nullptr, "bmp", "image/bmp", "image/bmp" },
    { "public.url", "url ", "Apple URL pasteboard type", nullptr, nullptr, "public.url" },
    { "public.file-url", "furl", nullptr, nullptr, nullptr, "text/uri-list" },
    { "com.apple.pasteboard.promised-file-url", "fssP", nullptr, nullptr, nullptr, nullptr },
};

// Null stands both for a type without a tag of this class and for an unknown class; the callers
// treat the two alike.
const char* tagOf(const TypeRow& row, const std::string& tagClass)
{
    if (tagClass == kVHostUTTagClassOSType)
        return row.osType;
    if (tagClass == kVHostUTTagClassNSPboardType)
        return row.pboardType;
    if (tagClass == kVHostUTTagClassFilenameExtension)
        return row.extension;
    if (tagClass == kVHostUTTagClassMIMEType)
        return row.mime;
    if (tagClass == kVHostUTTagClassX11Target)
        return row.target;
    return nullptr;
}

bool validName(const char* name)
{
    return name && (!std::strcmp(name, kVHostPasteboardClipboard) || !std::strcmp(name, kVHostPasteboardGeneral));
}

}

// Only a handle that set a keeper speaks to the backend. The store ignores the request if another
// pasteboard has set its own keeper since.
VHostPasteboard::~VHostPasteboard()
{
    // A reference that goes takes its promise keeper along.
    if (m_keeper)
        VHostPasteboardBackend::current()->setPromiseKeeper(this, nullptr, nullptr);
}

// The default backend is made at first use and again when the display setting changes. Callers get
// a shared pointer, so a backend replaced meanwhile lives on until they are done with it.
std::shared_ptr<VHostPasteboardBackend> VHostPasteboardBackend::current()
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    if (gTestingBackend)
        return gTestingBackend;
    std::string display = VHostSettings::display();
    if (!gDefaultBackend || gDefaultDisplay != display) {
        gDefaultBackend = createDefault();
        gDefaultDisplay = display;
    }
    return gDefaultBackend;
}

// A null pointer brings the default backend back.
void VHostPasteboardBackend::setForTesting(std::shared_ptr<VHostPasteboardBackend> backend)
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    gTestingBackend = std::move(backend);
}

// Reached from current() with gBackendMutex held, so nothing in here may call current() again; the
// mutex is not recursive. Without a display, or when no X11 backend can be made, the file store
// takes over.
std::shared_ptr<VHostPasteboardBackend> VHostPasteboardBackend::createDefault()
{
    std::string display = VHostSettings::display();
    if (!display.empty()) {
        if (std::shared_ptr<VHostPasteboardBackend> x11 = VHostPasteboardCreateX11Backend(display))
            return x11;
    }
    return VHostPasteboardCreateFileStoreBackend();
}

int32_t VHostPasteboardCreate(const char* name, VHostPasteboard** pasteboard)
{
    if (!pasteboard)
        return kVHostPasteboardParamErr;
    *pasteboard = nullptr;
    if (!validName(name))
        return kVHostPasteboardParamErr;
    VHostPasteboard* made = new VHostPasteboard(name);
    // Starting from the present count keeps the first synchronize from reporting changes older
    // than the handle.
    made->m_seenChangeCount = VHostPasteboardBackend::current()->changeCount();
    *pasteboard = made;
    return kVHostPasteboardNoErr;
}

// Compares the backend's change count with the one this handle saw last and then remembers it.
// Each handle has its own count, so one that synchronizes does not hide a change from another: if
// the count went from 4 to 5, both report it once. A null handle gives no flags.
uint32_t VHostPasteboardSynchronize(VHostPasteboard* pasteboard)
{
    if (!pasteboard)
        return 0;
    std::shared_ptr<VHostPasteboardBackend> backend = VHostPasteboardBackend::current();
    uint64_t count = backend->changeCount();
    uint32_t flags = 0;
    {
        std::lock_guard<std::mutex> lock(pasteboard->m_mutex);
        if (count != pasteboard->m_seenChangeCount)
            flags |= kVHostPasteboardModified;
        pasteboard->m_seenChangeCount = count;
    }
    if (backend->ownedByThisProcess())
        flags |= kVHostPasteboardClientIsOwner;
    return flags;
}

// Also makes the caller the owner where the backend tracks it, which has to come before any put.
int32_t VHostPasteboardClear(VHostPasteboard* pasteboard)
{
    if (!pasteboard)
        return kVHostPasteboardParamErr;
    return VHostPasteboardBackend::current()->clear();
}

int32_t VHostPasteboardGetItemCount(VHostPasteboard* pasteboard, uint32_t* count)
{
    if (!pasteboard || !count)
        return kVHostPasteboardParamErr;
    return VHostPasteboardBackend::current()->itemCount(count);
}

// An item's identifier is its index, counted from 1, so with two items 1 and 2 are valid and 0 and
// 3 are not. It names a position and not a particular item: after a clear the same number may
// stand for other content.
int32_t VHostPasteboardGetItemIdentifier(VHostPasteboard* pasteboard, uint32_t index, VHostPasteboardItemID* item)
{
    if (!pasteboard || !item)
        return kVHostPasteboardParamErr;
    uint32_t count = 0;
    int32_t result = VHostPasteboardBackend::current()->itemCount(&count);
    if (result != kVHostPasteboardNoErr)
        return result;
    if (index < 1 || index > count)
        return kVHostBadPasteboardIndexErr;
    *item = index;
    return kVHostPasteboardNoErr;
}

int32_t VHostPasteboardCopyItemFlavors(VHostPasteboard* pasteboard, VHostPasteboardItemID item,
    std::vector<std::string>* flavors)
{
    // The backend takes 32-bit indices; the check comes before the cast, which would otherwise
    // turn a larger identifier into a valid small one. The calls below do the same.
    if (!pasteboard || !flavors || item < 1 || item > UINT32_MAX)
        return kVHostPasteboardParamErr;
    return VHostPasteboardBackend::current()->itemFlavors(uint32_t(item), flavors);
}

int32_t VHostPasteboardCopyItemFlavorData(VHostPasteboard* pasteboard, VHostPasteboardItemID item,
    const std::string& flavor, std::vector<uint8_t>* data)
{
    if (!pasteboard || !data || item < 1 || item > UINT32_MAX)
        return kVHostPasteboardParamErr;
    return VHostPasteboardBackend::current()->itemFlavorData(uint32_t(item), flavor, data);
}

// Null data is allowed and makes the flavor a promise; an empty vector is real data of length
// zero. The last argument is ignored.
int32_t VHostPasteboardPutItemFlavor(VHostPasteboard* pasteboard, VHostPasteboardItemID item, const std::string& flavor,
    const std::vector<uint8_t>* data, uint32_t)
{
    if (!pasteboard || flavor.empty() || item < 1 || item > UINT32_MAX)
        return kVHostPasteboardParamErr;
    return VHostPasteboardBackend::current()->putFlavor(uint32_t(item), flavor, data);
}

// The handle remembers the keeper so that its destructor knows to withdraw it; the backend is told
// after the handle's lock is released. A null keeper withdraws the present one.
int32_t VHostPasteboardSetPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context)
{
    if (!pasteboard)
        return kVHostPasteboardParamErr;
    {
        std::lock_guard<std::mutex> lock(pasteboard->m_mutex);
        pasteboard->m_keeper = keeper;
        pasteboard->m_keeperContext = context;
    }
    VHostPasteboardBackend::current()->setPromiseKeeper(pasteboard, keeper, context);
    return kVHostPasteboardNoErr;
}

// Has the promised flavors filled in while their keeper is still there to do it.
int32_t VHostPasteboardResolvePromises(VHostPasteboard* pasteboard)
{
    if (!pasteboard)
        return kVHostPasteboardParamErr;
    return VHostPasteboardBackend::current()->resolvePromises();
}

bool VHostUTTypeHasDeclaration(const std::string& type)
{
    for (const TypeRow& row : kTypes) {
        if (type == row.type)
            return true;
    }
    return false;
}

// False for an undeclared type and for one without such a tag; tag is then left as it was. It may
// be null if only the existence matters.
bool VHostUTTypeCopyPreferredTagWithClass(const std::string& type, const std::string& tagClass, std::string* tag)
{
    for (const TypeRow& row : kTypes) {
        if (type != row.type)
            continue;
        const char* found = tagOf(row, tagClass);
        if (!found)
            return false;
        if (tag)
            *tag = found;
        return true;
    }
    return false;
}

// The reverse lookup: the first row with the tag wins. OS types and X11 targets have to match
// exactly, while extensions, MIME types and pasteboard type names ignore case, so "PNG" as an
// extension finds public.png, but "pngf" as an OS type finds nothing.
bool VHostUTTypeCreatePreferredIdentifierForTag(const std::string& tagClass, const std::string& tag, std::string* type)
{
    for (const TypeRow& row : kTypes) {
        const char* found = tagOf(row, tagClass);
        bool match = found
            && (tagClass == kVHostUTTagClassOSType || tagClass == kVHostUTTagClassX11Target ? tag == found
                                                                                            : strcasecmp(tag.c_str(), found) == 0);
        if (match) {
            if (type)
                *type = row.type;
            return true;
        }
    }
    return false;
}

// Packs four characters with the first in the highest byte and fills a short code with spaces:
// "url" and "url " both give 0x75726C20. Characters after the fourth are ignored.
uint32_t VHostFourCharCode(const std::string& code)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | uint8_t(i < code.size() ? code[i] : ' ');
    return value;
}

// The flipper is copied out and called without the lock, so it may install or remove flippers
// itself. A domain without one is reported before the data pointer is looked at.
int32_t VHostCoreEndianFlipData(uint32_t domain, uint32_t osType, int16_t, std::vector<uint8_t>* data,
    bool currentlyNative)
{
    VHostEndianFlipper flipper;
    {
        std::lock_guard<std::mutex> lock(gFlipperMutex);
        auto found = gFlippers.find(domain);
        if (found == gFlippers.end())
            return kVHostPasteboardHandlerNotFoundErr;
        flipper = found->second;
    }
    if (!data)
        return kVHostPasteboardParamErr;
    return flipper(osType, data, currentlyNative);
}

// Replaces the domain's flipper; an empty function removes it. A call already under way finishes
// with its own copy.
void VHostCoreEndianInstallFlipper(uint32_t domain, VHostEndianFlipper flipper)
{
    std::lock_guard<std::mutex> lock(gFlipperMutex);
    if (flipper)
        gFlippers[domain] = std::move(flipper);
    else
        gFlippers.erase(domain);
}

std::vector<std::string> VHostPasteboardParseURIList(const std::vector<uint8_t>& data)
{
    std::vector<std::string> uris;
    std::string line;
    auto finish = [&] {
        // Takes off the carriage return of a CR LF line end and trailing spaces; a line that is
        // empty after that, or that starts with #, is no entry.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            uris.push_back(line);
        line.clear();
    };
    for (uint8_t byte : data) {
        if (byte == '\n')
            finish();
        else if (byte)
            line.push_back(char(byte));
    }
    // The last line may lack its line feed; if it had one, the line is empty here and adds
    // nothing.
    finish();
    return uris;
}

// Drops the items but leaves the promise keeper in place.
void VHostPasteboardStore::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
}

// Swaps in a whole new content under one lock, so a reader sees the old items or the new ones, but
// no mixture.
void VHostPasteboardStore::replace(Items items)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items = std::move(items);
}

uint32_t VHostPasteboardStore::count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return uint32_t(m_items.size());
}

// Lists promised flavors as well, without asking for their data. On a bad index the output is left
// as it was.
int32_t VHostPasteboardStore::flavors(uint32_t index, std::vector<std::string>* flavors)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 1 || index > m_items.size())
        return kVHostBadPasteboardItemErr;
    flavors->clear();
    for (const Flavor& flavor : m_items[index - 1])
        flavors->push_back(flavor.name);
    return kVHostPasteboardNoErr;
}

// Returns a flavor's data and has a promise kept first. The first pass finds the promise and calls
// the keeper, the second looks the flavor up afresh, since the keeper may have changed the items.
// If it is still a promise then, the call fails and does not ask again.
int32_t VHostPasteboardStore::flavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data)
{
    VHostPasteboard* keeperPasteboard = nullptr;
    VHostPasteboardPromiseKeeper keeper = nullptr;
    void* context = nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (index < 1 || index > m_items.size())
                return kVHostBadPasteboardItemErr;
            const Flavor* found = nullptr;
            for (const Flavor& candidate : m_items[index - 1]) {
                if (candidate.name == flavor)
                    found = &candidate;
            }
            if (!found)
                return kVHostBadPasteboardFlavorErr;
            if (!found->promised) {
                *data = found->data;
                return kVHostPasteboardNoErr;
            }
            // Without a keeper, or after it has had its one chance, the promise counts as a
            // missing flavor.
            if (pass == 1 || !m_keeper)
                return kVHostBadPasteboardFlavorErr;
            keeperPasteboard = m_keeperPasteboard;
            keeper = m_keeper;
            context = m_keeperContext;
            // Taken under the lock, this reference keeps the pasteboard alive while the keeper
            // runs without it.
            keeperPasteboard->retain();
        }
        // The keeper puts the data through this store, so it runs unlocked.
        keeper(keeperPasteboard, index, flavor, context);
        keeperPasteboard->release();
    }
    return kVHostBadPasteboardFlavorErr;
}

// Looks through all items and reports the first match, so promised describes that one even if a
// later item holds the data.
bool VHostPasteboardStore::hasFlavor(const std::string& flavor, bool* promised)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::vector<Flavor>& item : m_items) {
        for (const Flavor& candidate : item) {
            if (candidate.name == flavor) {
                if (promised)
                    *promised = candidate.promised;
                return true;
            }
        }
    }
    return false;
}

// Adds a flavor to an item or fills in a promise. With two items, index 3 opens a third and index
// 4 is refused. A flavor that has data cannot be replaced until the store is cleared.
int32_t VHostPasteboardStore::put(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Items are made in order; a put may open the next one.
    if (index < 1 || index > m_items.size() + 1)
        return kVHostBadPasteboardIndexErr;
    if (index == m_items.size() + 1)
        m_items.emplace_back();
    for (Flavor& existing : m_items[index - 1]) {
        if (existing.name != flavor)
            continue;
        // Only a promise may be filled in afterwards.
        if (!existing.promised)
            return kVHostDuplicatePasteboardFlavorErr;
        // Promising a promised flavor again changes nothing and still succeeds.
        if (data) {
            existing.promised = false;
            existing.data = *data;
        }
        return kVHostPasteboardNoErr;
    }
    Flavor added;
    added.name = flavor;
    added.promised = !data;
    if (data)
        added.data = *data;
    m_items[index - 1].push_back(std::move(added));
    return kVHostPasteboardNoErr;
}

// The store has one keeper, and the last one set wins. Withdrawing works only for the pasteboard
// that set it, so a handle that goes away cannot remove the keeper of another.
void VHostPasteboardStore::setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper, void* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!keeper && pasteboard != m_keeperPasteboard)
        return;
    m_keeperPasteboard = keeper ? pasteboard : nullptr;
    m_keeper = keeper;
    m_keeperContext = keeper ? context : nullptr;
}

int32_t VHostPasteboardStore::resolvePromises()
{
    // The promises are listed first and resolved after the lock is gone: flavorData takes the same
    // mutex, and the keeper's puts change the vectors that this loop walks.
    std::vector<std::pair<uint32_t, std::string>> promised;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_items.size(); ++i) {
            for (const Flavor& flavor : m_items[i]) {
                if (flavor.promised)
                    promised.emplace_back(uint32_t(i + 1), flavor.name);
            }
        }
    }
    for (const auto& [index, flavor] : promised) {
        // The data is read only for its side effect of filling the store. A promise that cannot be
        // kept is passed over and does not change the result.
        std::vector<uint8_t> ignored;
        (void)flavorData(index, flavor, &ignored);
    }
    return kVHostPasteboardNoErr;
}

// Returns a copy, so the caller can go through the items without holding the lock; promises are in
// it, still marked as such.
VHostPasteboardStore::Items VHostPasteboardStore::snapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
}

uint64_t VHostPasteboardMemoryBackend::changeCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changeCount;
}

bool VHostPasteboardMemoryBackend::ownedByThisProcess()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_owned;
}

// Takes ownership, which putFlavor asks for, and raises the change count that synchronize
// compares. Puts do not raise it, so filling the pasteboard after a clear counts as one change.
int32_t VHostPasteboardMemoryBackend::clear()
{
    m_store.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_changeCount;
    m_owned = true;
    return kVHostPasteboardNoErr;
}

int32_t VHostPasteboardMemoryBackend::itemCount(uint32_t* count)
{
    *count = m_store.count();
    return kVHostPasteboardNoErr;
}

int32_t VHostPasteboardMemoryBackend::itemFlavors(uint32_t index, std::vector<std::string>* flavors)
{
    return m_store.flavors(index, flavors);
}

int32_t VHostPasteboardMemoryBackend::itemFlavorData(uint32_t index, const std::string& flavor, std::vector<uint8_t>* data)
{
    return m_store.flavorData(index, flavor, data);
}

int32_t VHostPasteboardMemoryBackend::putFlavor(uint32_t index, const std::string& flavor, const std::vector<uint8_t>* data)
{
    {
        // The lock covers only the ownership check; the store guards its items with its own mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_owned)
            return kVHostNotPasteboardOwnerErr;
    }
    return m_store.put(index, flavor, data);
}

void VHostPasteboardMemoryBackend::setPromiseKeeper(VHostPasteboard* pasteboard, VHostPasteboardPromiseKeeper keeper,
    void* context)
{
    m_store.setPromiseKeeper(pasteboard, keeper, context);
}

// The backend's mutex is not held here, so a keeper can call putFlavor, which takes it.
int32_t VHostPasteboardMemoryBackend::resolvePromises() { return m_store.resolvePromises(); }

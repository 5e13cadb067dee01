/*
 * Moves clipboard content between the macOS pasteboard and its KTClipboard or dictionary form.
 * Reading walks the pasteboard's items and turns flavors into entries of tags and data, adjusting
 * byte order; filling maps types back to identifiers, adjusts the order the other way and writes
 * received files to disk so that they can be offered as URLs. A timer watches for changes and
 * posts a notification without reading any content. A read or fill opens its own pasteboard
 * reference and releases it before returning, while the monitoring reference stays in m_pasteboard
 * until the destructor.
 */
#include "Engine/KTP/Modules/Clipboard/KTPasteboardHelper.h"

#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/base/VNotification.h"
#include "foundation/base/VSelector.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/system/VSystemDirectories.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "foundation/threads/VMainThread.h"
#include "foundation/threads/VTimer.h"
#include "host/AppKit/VHostTextReaders.h"
#include "host/Pasteboard/VHostPasteboard.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kLogModule = "PBHelper";
const char* const kFileURL = "public.file-url";

// Null text becomes an empty string, so callers test for empty instead of null.
std::string stdString(const VSmartPtr<VString>& text)
{
    const char* utf8 = text ? text->UTF8String() : nullptr;
    return utf8 ? std::string(utf8) : std::string();
}

VSmartPtr<VString> vString(const std::string& text) { return VString::stringWithBytes(text.data(), text.size(), kVStringEncodingUTF8); }

std::vector<uint8_t> vectorOf(const VData* data)
{
    return data ? std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()) : std::vector<uint8_t>();
}

VSmartPtr<VData> dataOf(const std::vector<uint8_t>& bytes) { return VData::dataWithBytes(bytes.data(), bytes.size()); }

// Tries the converters registered for the OSType, first in the Apple event domain and then in the
// resource domain. currentlyNative gives the direction: true means the data is in host order now,
// false that it is to become so. On a false result neither domain converted the data; callers pass
// in a copy and keep their original in that case. domainName is set only on success.
bool flip(std::vector<uint8_t>* data, uint32_t osType, bool currentlyNative, const char** domainName)
{
    if (VHostCoreEndianFlipData(kVHostAppleEventDomain, osType, 0, data, currentlyNative) == 0) {
        *domainName = "aevt";
        return true;
    }
    if (VHostCoreEndianFlipData(kVHostResourceDomain, osType, 0, data, currentlyNative) == 0) {
        *domainName = "rsrc";
        return true;
    }
    return false;
}

// A viewer's file name is used only as one plain component.
bool isSingleComponent(const std::string& name)
{
    // "." and ".." name folders, a slash would lead into another folder, and a NUL would cut the
    // path short when it is passed on as a C string. A name such as "a..b" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// The file URL of a path, its characters percent-escaped as a URL's path.
std::string fileURLForPath(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c))
            url.push_back(char(c));
        else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 15]);
        }
    }
    return url;
}

}

KTPasteboardHelper::KTPasteboardHelper() = default;

KTPasteboardHelper::~KTPasteboardHelper()
{
    logMessage(kLogModule, this, 3, "dtor");
    // The timer calls checkPasteboard on this object and uses m_pasteboard, so it has to stop
    // before the reference is released.
    if (m_timer)
        m_timer->invalidate();
    if (m_pasteboard)
        m_pasteboard->release();
}

// Opens the reference that checkPasteboard keeps comparing, then starts the timer that calls it.
// If the pasteboard can't be opened, no timer is made and the caller gets kVResultFail.
VResult KTPasteboardHelper::startMonitoring()
{
    logMessage(kLogModule, this, 2, "starting PBoard monitoring.");
    int32_t error = VHostPasteboardCreate(kVHostPasteboardClipboard, &m_pasteboard);
    if (error) {
        logMessage(kLogModule, this, 1, "PasteboardCreate() error: %d.", int(error));
        return kVResultFail;
    }
    m_timer = VTimer::scheduledTimer(VSelectorWithTarget::create(this, &KTPasteboardHelper::checkPasteboard), true, 1.5);
    return kVResultOK;
}

void KTPasteboardHelper::checkPasteboard()
{
    if (!m_pasteboard)
        return;
    // Synchronizing compares this reference with the state it saw last, which is why one reference
    // is kept between ticks instead of opening a new one. The result is a set of bits, so the
    // modified bit is tested by mask.
    uint32_t flags = VHostPasteboardSynchronize(m_pasteboard);
    if (flags & kVHostPasteboardModified) {
        logMessage(kLogModule, this, 3, "flags: %d, pboard modified.", int(flags));
        // The notification carries no content; whoever receives it has to read the pasteboard
        // itself.
        VNotificationCenter::defaultCenter()->postNotificationName(VSTR("KTLocalPasteboardModified"), nullptr, nullptr);
    }
}

VSmartPtr<VMutableDictionary> KTPasteboardHelper::readGeneralPasteboard() { return readPasteboard(kVHostPasteboardGeneral, true); }

// Lists flavors and tags without copying any data, which spares large transfers and doesn't make
// the owning application produce data it has only promised.
VSmartPtr<VMutableDictionary> KTPasteboardHelper::readGeneralPasteboardTypes()
{
    return readPasteboard(kVHostPasteboardGeneral, false);
}

// Collects the preferred tag of each class that has one, so that a receiver that doesn't know the
// identifier can still find a matching type, as pasteboardTypesForType does in the other
// direction. For "public.html" the filename extension gives "html" and the MIME type "text/html".
// With no tag at all the result is null, and addFlavorEntry then leaves out the "tags" key.
VSmartPtr<VArray> KTPasteboardHelper::tagsForFlavor(const std::string& flavor)
{
    static const char* const kClasses[] = { kVHostUTTagClassOSType, kVHostUTTagClassNSPboardType,
        kVHostUTTagClassFilenameExtension, kVHostUTTagClassMIMEType };
    VSmartPtr<VMutableArray> tags = VMutableArray::array();
    for (const char* tagClass : kClasses) {
        std::string tag;
        if (!VHostUTTypeCopyPreferredTagWithClass(flavor, tagClass, &tag))
            continue;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(VString::stringWithUTF8String(tagClass), VSTR("tagClass"));
        entry->setObjectForKey(vString(tag), VSTR("tag"));
        tags->addObject(entry->copyAs<VDictionary>());
    }
    return tags->count() ? tags.cast<VArray>() : nullptr;
}

void KTPasteboardHelper::addFlavorEntry(const std::string& flavor, const VSmartPtr<VData>& data, VMutableDictionary* dictionary)
{
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    if (VSmartPtr<VArray> tags = tagsForFlavor(flavor))
        entry->setObjectForKey(tags, VSTR("tags"));
    if (data)
        entry->setObjectForKey(data, VSTR("data"));
    // File URLs are the one flavor kept as a list, because several copied files arrive as several
    // items with the same flavor: three files give one key with three entries. For other flavors
    // the key holds a single entry, and a later item with the same flavor replaces the earlier
    // one.
    if (!strcasecmp(flavor.c_str(), kFileURL)) {
        VSmartPtr<VMutableArray> list = dictionary->mutableArrayForKey(VSTR("public.file-url"));
        if (!list) {
            list = VMutableArray::array();
            dictionary->setObjectForKey(list, VSTR("public.file-url"));
        }
        list->addObject(entry);
        return;
    }
    dictionary->setObjectForKey(entry, vString(flavor));
}

// Returns a dictionary in every case, empty if the pasteboard can't be opened or counted. An item
// or flavor that can't be read is logged and left out, and the rest still comes through.
VSmartPtr<VMutableDictionary> KTPasteboardHelper::readPasteboard(const char* name, bool withData)
{
    logMessage(kLogModule, this, 3, "preparing clipboard contents for pasteboard: %s.", name);
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    uint64_t total = 0;
    VHostPasteboard* pasteboard = nullptr;
    int32_t error = VHostPasteboardCreate(name, &pasteboard);
    if (error) {
        logMessage(kLogModule, this, 1, "PasteboardCreate() error: %d.", int(error));
        return dictionary;
    }
    uint32_t count = 0;
    error = VHostPasteboardGetItemCount(pasteboard, &count);
    if (error) {
        logMessage(kLogModule, this, 1, "PasteboardGetItemCount() error: %d.", int(error));
    } else if (!count) {
        logMessage(kLogModule, this, 1, "PasteboardGetItemCount() returns 0.");
    } else {
        logMessage(kLogModule, this, 3, "pboard items %d", int(count));
    }
    // Pasteboard items are numbered from 1, so the last index equals count. A failed count leaves
    // error set, which keeps the loop from starting.
    for (uint32_t index = 1; !error && index <= count; ++index) {
        VHostPasteboardItemID item = 0;
        if ((error = VHostPasteboardGetItemIdentifier(pasteboard, index, &item)) != 0) {
            logMessage(kLogModule, this, 1, "PasteboardGetItemIdentifier() error: %d.", int(error));
            // Reset because the loop condition tests error; otherwise one bad item would end the
            // walk over the others.
            error = 0;
            continue;
        }
        std::vector<std::string> flavors;
        if (int32_t flavorError = VHostPasteboardCopyItemFlavors(pasteboard, item, &flavors)) {
            logMessage(kLogModule, this, 1, "PasteboardCopyItemFlavors() error: %d.", int(flavorError));
            continue;
        }
        for (const std::string& flavor : flavors) {
            // Identifiers starting with "dyn." are generated by the system for types without a
            // declaration, so they are no use as names for the other side.
            if (flavor.rfind("dyn.", 0) == 0)
                continue;
            std::string osType;
            bool hasCode = VHostUTTypeCopyPreferredTagWithClass(flavor, kVHostUTTagClassOSType, &osType);
            logMessage(kLogModule, this, 3, "item #%d, flavor: [%s], tag: [%s].", int(index), flavor.c_str(),
                hasCode ? osType.c_str() : "(null)");
            if (!withData) {
                addFlavorEntry(flavor, nullptr, dictionary.get());
                continue;
            }
            std::vector<uint8_t> bytes;
            if (int32_t dataError = VHostPasteboardCopyItemFlavorData(pasteboard, item, flavor, &bytes)) {
                logMessage(kLogModule, this, 1, "PasteboardCopyItemFlavorData() error: %d.", int(dataError));
                continue;
            }
            // The URL is rebuilt from its path, which gives it the escaping of fileURLForPath. If
            // it can't be parsed, the path isn't absolute or it is longer than 1024 bytes, the
            // original bytes stay as they are.
            if (flavor == kFileURL) {
                logMessage(kLogModule, this, 3, "found file url.");
                VSmartPtr<VString> text = VString::stringWithBytes(bytes.data(), bytes.size(), kVStringEncodingUTF8);
                VSmartPtr<VURL> url = text ? VURL::URLWithString(text) : nullptr;
                VSmartPtr<VString> path = url ? url->path() : nullptr;
                if (path && path->length() && path->hasPrefix(VSTR("/"))) {
                    std::string local = stdString(path);
                    if (local.size() <= 1024) {
                        std::string fresh = fileURLForPath(local);
                        bytes.assign(fresh.begin(), fresh.end());
                        logMessage(kLogModule, this, 3, "make url for path succeeded.");
                    }
                }
            }
            logMessage(kLogModule, this, 3, "flavorData len %d.", int(bytes.size()));
            // A flavor that would exceed the limit is skipped, but the loop goes on, since a
            // smaller one may still fit. If the limit were 100 and 90 bytes were taken, a flavor
            // of 20 would be left out and a following one of 10 accepted, because exactly 100 is
            // allowed.
            if (total + bytes.size() > kReadLimit) {
                logMessage(kLogModule, this, 2, "data length limit exceeded: now %d overall, will %d overall.", int(total),
                    int(total + bytes.size()));
                continue;
            }
            total += bytes.size();
            if (hasCode) {
                // Only flavors with an OSType can have a converter. The work is done on a copy and
                // swapped in on success, so data without a converter goes out unchanged.
                std::vector<uint8_t> flipped = bytes;
                const char* domain = nullptr;
                if (flip(&flipped, VHostFourCharCode(osType), true, &domain)) {
                    logMessage(kLogModule, this, 3, "flipping data.");
                    bytes.swap(flipped);
                }
            }
            addFlavorEntry(flavor, dataOf(bytes), dictionary.get());
        }
    }
    pasteboard->release();
    return dictionary;
}

// Fetches one type on demand, from the first item only, or from all items if files are asked for.
// It gives all or nothing: any read error returns null and drops what was collected.
VSmartPtr<VDictionary> KTPasteboardHelper::itemDataForType(const VSmartPtr<VString>& type)
{
    logMessage(kLogModule, this, 3, "getting item data for type: [%s].", type ? type->UTF8String() : "NULL");
    if (!type)
        return nullptr;
    VHostPasteboard* pasteboard = nullptr;
    int32_t error = VHostPasteboardCreate(kVHostPasteboardGeneral, &pasteboard);
    if (error) {
        logMessage(kLogModule, this, 1, "PasteboardCreate() error: %d.", int(error));
        return nullptr;
    }
    bool fileMode = type->isEqual(VSTR("public.file-url")) || type->isEqual(VSTR("com.velmor.files"));
    // Both file names read the same flavor, while the result is stored under the name the caller
    // used.
    std::string flavor = fileMode ? std::string(kFileURL) : stdString(type);
    VSmartPtr<VMutableArray> entries = VMutableArray::array();
    bool failed = false;
    for (uint32_t index = 1;; ++index) {
        VHostPasteboardItemID item = 0;
        error = VHostPasteboardGetItemIdentifier(pasteboard, index, &item);
        if (error) {
            // In file mode this error is the normal end of the walk, as the items aren't counted
            // beforehand. With two files, items 1 and 2 are read and index 3 ends the loop. At
            // index 1 it means that the pasteboard is empty, which counts as a failure.
            if (fileMode && error == kVHostBadPasteboardIndexErr && index > 1)
                break;
            logMessage(kLogModule, this, 1, "PasteboardGetItemIdentifier() error: %d.", int(error));
            failed = true;
            break;
        }
        std::vector<uint8_t> bytes;
        error = VHostPasteboardCopyItemFlavorData(pasteboard, item, flavor, &bytes);
        if (error) {
            logMessage(kLogModule, this, 1, "PasteboardCopyItemFlavorData() error: %d.", int(error));
            failed = true;
            break;
        }
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(dataOf(bytes), VSTR("data"));
        entries->addObject(entry);
        if (!fileMode)
            break;
    }
    pasteboard->release();
    if (failed)
        return nullptr;
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    // Files come back as a list even if there is only one; any other type is the bare entry.
    // Getting this far without a failure guarantees that entry 0 exists.
    if (fileMode)
        result->setObjectForKey(entries, type);
    else
        result->setObjectForKey(entries->objectAtIndex(0), type);
    return result.cast<VDictionary>();
}

// Chooses the identifiers under which a received type is put on the pasteboard. A declared type is
// used alone and its tags are ignored. Otherwise each tag is mapped to an identifier, with
// duplicates dropped: if an extension and a MIME type both lead to "public.html", it is listed
// once.
VSmartPtr<VArray> KTPasteboardHelper::pasteboardTypesForType(const VSmartPtr<VString>& type, const VSmartPtr<VArray>& tags)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    if (!type)
        return list.cast<VArray>();
    bool dynamic = type->hasPrefix(VSTR("dyn."));
    if (!dynamic && VHostUTTypeHasDeclaration(stdString(type))) {
        list->addObject(type);
        return list.cast<VArray>();
    }
    if (tags) {
        VArrayIterator iterator(tags);
        while (VSmartPtr<VDictionary> tag = iterator.nextAs<VDictionary>()) {
            std::string found;
            if (VHostUTTypeCreatePreferredIdentifierForTag(stdString(tag->objectForKeyAsString(VSTR("tagClass"))),
                    stdString(tag->objectForKeyAsString(VSTR("tag"))), &found)) {
                VSmartPtr<VString> identifier = vString(found);
                if (!list->containsObject(identifier.get()))
                    list->addObject(identifier);
            }
        }
    }
    // An undeclared type that no tag could translate is still offered under its own name. A
    // dynamic one isn't, so its list can be empty and fillPasteboard then writes nothing for it.
    if (!list->count() && !dynamic)
        list->addObject(type);
    return list.cast<VArray>();
}

// Counterpart of the conversion in readPasteboard, bringing the data to host order. Data without
// an OSType or without a converter is returned unchanged.
std::vector<uint8_t> KTPasteboardHelper::flipForPasteboard(const std::vector<uint8_t>& data, const std::string& identifier)
{
    std::string osType;
    if (!VHostUTTypeCopyPreferredTagWithClass(identifier, kVHostUTTagClassOSType, &osType))
        return data;
    // UTF-16 text keeps the byte order it came in; swapping would turn the bytes 41 00 into 00 41,
    // a different character.
    if (identifier == "public.utf16-plain-text") {
        logMessage(kLogModule, nullptr, 3, "do not flip UTF16-LE string.");
        return data;
    }
    std::vector<uint8_t> flipped = data;
    const char* domain = nullptr;
    if (!flip(&flipped, VHostFourCharCode(osType), false, &domain))
        return data;
    logMessage(kLogModule, nullptr, 3, "%s data flipped!", domain);
    return flipped;
}

VResult KTPasteboardHelper::fillGeneralPasteboard(const VSmartPtr<KTClipboard>& clipboard)
{
    return fillPasteboard(kVHostPasteboardGeneral, clipboard);
}

// Replaces the content of the named pasteboard. Only a null clipboard or a pasteboard that can't
// be opened gives kVResultFail; errors with single flavors or files are logged and the rest is
// still written.
VResult KTPasteboardHelper::fillPasteboard(const char* name, const VSmartPtr<KTClipboard>& clipboard)
{
    logMessage(kLogModule, this, 2, "filling pasteboard %s from KTClipboard.", name);
    if (!clipboard)
        return kVResultFail;
    bool hasPlainText = clipboard->hasText() && clipboard->string();
    // Applications that accept plain text only would have nothing to paste from rich content, so
    // text is derived from the HTML or, if there is no HTML, from the RTF. This changes the
    // caller's clipboard and must come before types() is read below, so that the new text is among
    // the types written.
    if (!hasPlainText && (clipboard->hasHTML() || clipboard->hasRTF())) {
        std::string text;
        if (clipboard->hasHTML()) {
            if (VHostPlainTextFromHTML(vectorOf(clipboard->html().get()), &text))
                (void)clipboard->setString(vString(text));
        } else if (VSmartPtr<VString> rtf = clipboard->rtf()) {
            if (VHostPlainTextFromRTF(stdString(rtf), &text))
                (void)clipboard->setString(vString(text));
        }
    }
    VHostPasteboard* pasteboard = nullptr;
    int32_t error = VHostPasteboardCreate(name, &pasteboard);
    if (error) {
        logMessage(kLogModule, this, 1, "PasteboardCreate() error: %d.", int(error));
        return kVResultFail;
    }
    // Clearing makes this process the owner of the pasteboard, which is needed before flavors can
    // be put on it.
    if ((error = VHostPasteboardClear(pasteboard)) != 0)
        logMessage(kLogModule, this, 1, "PasteboardClear() error: %d.", int(error));
    bool filesPresent = false;
    VSmartPtr<VMutableArray> types = clipboard->types();
    for (int64_t i = 0; i < types->count(); ++i) {
        VSmartPtr<VString> type = types->objectAtIndex(i).cast<VString>();
        // File contents can't be put as a flavor of their own; putFiles handles them after the
        // loop, once they can be offered as URLs.
        if (type->isEqual(VSTR("com.velmor.files"))) {
            filesPresent = true;
            continue;
        }
        VSmartPtr<VArray> tags = clipboard->tagsForType(type);
        VSmartPtr<VData> data = clipboard->dataForType(type);
        if (!data) {
            logMessage(kLogModule, this, 3, "empty data for type %N", type.get());
            continue;
        }
        VSmartPtr<VArray> identifiers = pasteboardTypesForType(type, tags);
        logMessage(kLogModule, this, 3, "{KTClipboard type: %N, tags: %N} -> UTIs: %N.", type.get(), tags.get(),
            identifiers.get());
        std::vector<uint8_t> bytes = vectorOf(data.get());
        VArrayIterator iterator(identifiers);
        while (VSmartPtr<VString> identifier = iterator.nextAs<VString>()) {
            std::string flavor = stdString(identifier);
            bytes = flipForPasteboard(bytes, flavor);
            // A file URL gets a companion flavor on the same item, put without data. Its outcome
            // is ignored, because the URL itself is written in any case.
            if (flavor == kFileURL) {
                logMessage(kLogModule, this, 3, "putting file promise.");
                std::string promised;
                if (VHostUTTypeCreatePreferredIdentifierForTag(kVHostUTTagClassOSType, "fssP", &promised))
                    (void)VHostPasteboardPutItemFlavor(pasteboard, 1, promised, nullptr, 0);
            }
            // Everything in this loop goes on item 1, so the flavors count as alternative forms of
            // one thing and the pasting application picks the one it understands.
            if ((error = VHostPasteboardPutItemFlavor(pasteboard, 1, flavor, &bytes, 0)) != 0)
                logMessage(kLogModule, this, 1, "PasteboardPutItemFlavor() error: %d.", int(error));
        }
    }
    if (filesPresent)
        (void)putFiles(pasteboard, clipboard->files());
    pasteboard->release();
    return kVResultOK;
}

// Writes each received file to disk and puts its URL on the pasteboard. A file that can't be used
// is skipped, and the result is kVResultOK if at least one URL was put. The written files are left
// in place, since the URLs point at them until something is pasted.
VResult KTPasteboardHelper::putFiles(VHostPasteboard* pasteboard, const VSmartPtr<VArray>& files)
{
    logMessage(kLogModule, nullptr, 2, "putting files to pasteboard.");
    if (!files || !files->count()) {
        logMessage(kLogModule, nullptr, 1, "empty file data.");
        return kVResultFail;
    }
    VSmartPtr<VString> temporary = VSystemDirectories::systemDirectories()->temporaryDirectory();
    if (!temporary) {
        logMessage(kLogModule, nullptr, 1, "failed to get temp path.");
        return kVResultFail;
    }
    // Each file needs an item of its own, because an item holds a flavor only once. The number
    // moves on only after a file has been written: for "a", "x/b" and "c" the second is refused,
    // and the others become items 1 and 2. Item 1 is shared with the flavors fillPasteboard has
    // already put.
    uint32_t itemNumber = 1;
    bool anyPut = false;
    VArrayIterator iterator(files);
    while (VSmartPtr<VDictionary> file = iterator.nextAs<VDictionary>()) {
        std::string name = stdString(file->objectForKeyAsString(VSTR("name")));
        if (name.empty())
            continue;
        // The viewer names the file: one plain component only, written into
        // a fresh private folder, never through a link and never over
        // another file.
        if (!isSingleComponent(name)) {
            logMessage(kLogModule, nullptr, 1, "refusing file name [%s].", name.c_str());
            continue;
        }
        VSmartPtr<VData> contents = file->objectForKeyAs<VData>(VSTR("contents"));
        std::string folderTemplate = stdString(temporary) + "/KTPasteboard.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in
        // NUL. A separate folder for each file also lets two files have the same name.
        std::vector<char> folder(folderTemplate.begin(), folderTemplate.end());
        folder.push_back('\0');
        if (!mkdtemp(folder.data())) {
            logMessage(kLogModule, nullptr, 1, "failed to make a folder for [%s]: %d.", name.c_str(), errno);
            continue;
        }
        std::string path = std::string(folder.data()) + "/" + name;
        // O_EXCL makes the call fail if the name already exists, and O_CLOEXEC keeps the
        // descriptor from programs started meanwhile.
        int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            ::rmdir(folder.data());
            continue;
        }
        bool written = true;
        // A file without contents is still created and offered, with a length of zero.
        if (contents) {
            const uint8_t* bytes = contents->bytes();
            uint64_t left = contents->length();
            // write may take only part of the data: if it accepts 4 of 10 bytes, the pointer moves
            // by 4 and 6 are left for the next round. An interrupted call is repeated, while a
            // result of zero counts as a failure so that the loop can't spin for ever.
            while (left) {
                ssize_t n = ::write(descriptor, bytes, left);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    written = false;
                    break;
                }
                bytes += n;
                left -= uint64_t(n);
            }
        }
        ::close(descriptor);
        // A partly written file must not be offered. It is removed before its folder, because
        // rmdir works only on an empty one.
        if (!written) {
            ::unlink(path.c_str());
            ::rmdir(folder.data());
            continue;
        }
        std::string url = fileURLForPath(path);
        logMessage(kLogModule, nullptr, 3, "file url: %s", url.c_str());
        std::vector<uint8_t> bytes = flipForPasteboard(std::vector<uint8_t>(url.begin(), url.end()), kFileURL);
        if (int32_t error = VHostPasteboardPutItemFlavor(pasteboard, itemNumber, kFileURL, &bytes, 0))
            logMessage(kLogModule, nullptr, 1, "PasteboardPutItemFlavor() error: %d.", int(error));
        else
            anyPut = true;
        ++itemNumber;
    }
    return anyPut ? kVResultOK : kVResultFail;
}

V_REGISTER_CLASS(KTPasteboardHelper)

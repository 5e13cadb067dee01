/*
 * Keeps clipboard content as a list of type names with an entry dictionary for each, and converts
 * it to and from a property list of files, Windows HTML, a DIB image, Apple scrap bytes and
 * encoder records. m_types and m_entries are parallel arrays joined by index, and the typed
 * setters and getters go through addType and dataForType. An entry may lack its "data" key, which
 * announces a type without content. File paths and the drag image have members of their own beside
 * the entries. The initWith methods and decodeFromField begin with removeAll, so they replace the
 * old content instead of adding to it.
 */
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/base/VRandom.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileHandle.h"
#include "foundation/io/VFileManager.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"
#include "foundation/text/VString.h"
#include "foundation/text/VURL.h"
#include "media/graphics/VBitmapGeneric.h"
#include "media/graphics/VImageDecoder.h"

#include <cstring>

namespace {

const char* const kLogModule = "KTClipboard";

// Makes a file-local function that returns the type name as a string literal object, so the same
// spelling serves storing, lookup and comparison.
#define KT_TYPE(name, text)                                                                           \
    VString* name() { return VSTR(text); }

KT_TYPE(utf8Type, "public.utf8-plain-text")
KT_TYPE(utf16ExternalType, "public.utf16-external-plain-text")
KT_TYPE(utf16Type, "public.utf16-plain-text")
KT_TYPE(rtfType, "public.rtf")
KT_TYPE(htmlType, "public.html")
KT_TYPE(pngType, "public.png")
KT_TYPE(jpegType, "public.jpeg")
KT_TYPE(gifType, "com.compuserve.gif")
KT_TYPE(tiffType, "public.tiff")
KT_TYPE(bmpType, "com.microsoft.bmp")
KT_TYPE(dibType, "com.microsoft.dib")
KT_TYPE(dibV5Type, "com.microsoft.dibv5")
KT_TYPE(urlType, "public.url")
KT_TYPE(fileURLType, "public.file-url")
KT_TYPE(filesType, "com.velmor.files")
KT_TYPE(dragImageType, "com.apple.remotedesktop.dragimage-png")

bool equalType(const VSmartPtr<VString>& a, const VString* b) { return a && b && a->isEqual(b); }

// Tags are handed out as immutable copies. The two keys, "tagClass" and "tag", are the ones
// scrapData reads back, so both sides must change together. Neither argument may be null;
// generatedTagsForType checks its optional columns first.
VSmartPtr<VDictionary> makeTag(const char* tagClass, const char* tag)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VString::stringWithUTF8String(tagClass), VSTR("tagClass"));
    dictionary->setObjectForKey(VString::stringWithUTF8String(tag), VSTR("tag"));
    return dictionary->copyAs<VDictionary>();
}

VSmartPtr<VString> pathFromURLText(const VSmartPtr<VString>& text)
{
    if (!text)
        return nullptr;
    VSmartPtr<VURL> url = VURL::URLWithString(text);
    if (url && url->path())
        return url->path();
    return text;
}

// A big-endian reader over scrap data that refuses to run past the end.
struct ScrapReader {
    // Borrowed, not copied: the scrap data must outlive the reader and the pointers readBytes
    // gives out.
    const uint8_t* bytes;
    uint64_t length;
    // Stays at or below length, since the read methods check remaining() before they advance. That
    // keeps the unsigned subtraction in remaining() from wrapping.
    uint64_t position = 0;

    uint64_t remaining() const { return length - position; }
    bool readUInt32(uint32_t* value)
    {
        // A failed read leaves both the position and the output untouched.
        if (remaining() < 4)
            return false;
        const uint8_t* p = bytes + position;
        *value = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        position += 4;
        return true;
    }
    // Gives a pointer into the scrap data itself. Comparing count with what remains, instead of
    // adding it to the position, means that a huge count cannot overflow the check.
    bool readBytes(uint32_t count, const uint8_t** out)
    {
        if (remaining() < count)
            return false;
        *out = bytes + position;
        position += count;
        return true;
    }
    // A string is a four-byte length followed by that many UTF-8 bytes: 00 00 00 02 68 69 reads as
    // "hi" and advances by six. If the length is good but the bytes are short, the length has
    // already been consumed, so callers stop at a failure and do not retry.
    bool readString(VSmartPtr<VString>* out)
    {
        uint32_t count = 0;
        const uint8_t* start = nullptr;
        if (!readUInt32(&count) || !readBytes(count, &start))
            return false;
        *out = count ? VString::stringWithBytes(start, count, kVStringEncodingUTF8) : VString::string();
        // Bytes that are not valid UTF-8 become an empty string and count as a successful read.
        // The position is already past them, so the fields that follow can still be read.
        if (!*out)
            *out = VString::string();
        return true;
    }
};

// Scrap numbers are big-endian, the order ScrapReader::readUInt32 expects; 0x01020304 is written
// as 01 02 03 04.
void appendUInt32(VMutableData* data, uint32_t value)
{
    uint8_t bytes[4] = { uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value) };
    data->appendBytes(bytes, 4);
}

// Counterpart of ScrapReader::readString. Null text is written as length zero, which reads back as
// an empty string.
void appendScrapString(VMutableData* data, const VSmartPtr<VString>& text)
{
    VSmartPtr<VData> bytes = text ? text->dataUsingEncoding(kVStringEncodingUTF8) : nullptr;
    appendUInt32(data, bytes ? uint32_t(bytes->length()) : 0);
    if (bytes)
        data->appendData(bytes.get());
}

// Little-endian, for the DIB header: 40 is written as 28 00 00 00. The scrap format needs
// appendUInt32 instead.
void appendLE32(VMutableData* data, uint32_t value)
{
    uint8_t bytes[4] = { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) };
    data->appendBytes(bytes, 4);
}

// The text between two byte offsets as a whole decimal number, as the
// foundation's integer conversion reads it (0 when it is no number); false
// when the text is not UTF-8.
bool readDecimal(const VData* data, uint64_t start, uint64_t end, int64_t* value)
{
    // The caller takes start and end from searches that each begin where the last match ended, so
    // start is at most end and both lie inside the data.
    VSmartPtr<VString> text = VString::stringWithBytes(data->bytes() + start, end - start, kVStringEncodingUTF8);
    if (!text)
        return false;
    if (text->getLongLongValue(value, 10) != 0)
        *value = 0;
    return true;
}

}

KTClipboard::KTClipboard()
    : m_types(VMutableArray::array())
    , m_entries(VMutableArray::array())
    , m_filePaths(VMutableArray::array())
{
}

KTClipboard::~KTClipboard() = default;

// Hands out the live array, not a copy. Adding or removing elements through it would put m_types
// out of step with m_entries.
VSmartPtr<VMutableArray> KTClipboard::types() const { return m_types; }

// The index returned is valid in both m_types and m_entries. A null type and an unknown type both
// give -1, so callers need a single test for "absent".
int64_t KTClipboard::indexOfType(const VSmartPtr<VString>& type) const
{
    if (!type)
        return -1;
    int64_t index = m_types->indexOfObject(type.get());
    return index == int64_t(VNotFound) ? -1 : index;
}

// Lists a type or replaces its entry. Null data announces the type without a "data" key. The entry
// is returned so that a caller can add further keys, as initWithScrapData does with "tags"; it is
// null only for a null type.
VSmartPtr<VMutableDictionary> KTClipboard::addType(const VSmartPtr<VString>& type, const VSmartPtr<VData>& data)
{
    if (!type)
        return nullptr;
    VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
    if (data)
        entry->setObjectForKey(data, VSTR("data"));
    int64_t index = indexOfType(type);
    if (index < 0) {
        m_types->addObject(type);
        m_entries->addObject(entry);
    } else {
        // A known type keeps its place in the order, but its whole entry is replaced, so tags
        // stored with the old one are dropped.
        m_entries->replaceObjectAtIndex(index, entry.get());
    }
    return entry;
}

VSmartPtr<VMutableDictionary> KTClipboard::entryForType(const VSmartPtr<VString>& type) const
{
    int64_t index = indexOfType(type);
    if (index < 0)
        return nullptr;
    return m_entries->objectAtIndex(index).cast<VMutableDictionary>();
}

// Null means either that the type is not listed or that it is listed without data; containsType
// tells the two apart.
VSmartPtr<VData> KTClipboard::dataForType(const VSmartPtr<VString>& type) const
{
    VSmartPtr<VMutableDictionary> entry = entryForType(type);
    return entry ? entry->objectForKeyAs<VData>(VSTR("data")) : nullptr;
}

VSmartPtr<VArray> KTClipboard::tagsForType(const VSmartPtr<VString>& type) const
{
    VSmartPtr<VMutableDictionary> entry = entryForType(type);
    return entry ? entry->objectForKeyAs<VArray>(VSTR("tags")) : nullptr;
}

bool KTClipboard::containsType(const VSmartPtr<VString>& type) const { return indexOfType(type) >= 0; }

void KTClipboard::removeType(const VSmartPtr<VString>& type)
{
    int64_t index = indexOfType(type);
    if (index < 0)
        return;
    // Both arrays lose the same index, which keeps the later types paired with their own entries.
    m_types->removeObjectAtIndex(index);
    m_entries->removeObjectAtIndex(index);
}

bool KTClipboard::isEmpty() const { return m_types->count() == 0; }

void KTClipboard::removeAll()
{
    m_types->removeAllObjects();
    m_entries->removeAllObjects();
    m_filePaths->removeAllObjects();
    m_dragImage = nullptr;
    m_dragImageData = nullptr;
}

// Announces the types without data. A null list leaves the clipboard empty.
void KTClipboard::initWithTypes(const VSmartPtr<VArray>& types)
{
    removeAll();
    if (!types)
        return;
    VArrayIterator iterator(types);
    while (VSmartPtr<VString> type = iterator.nextAs<VString>())
        addType(type, nullptr);
}

// Expects type names as keys and entry dictionaries as values. With convertFiles set, the file
// types are held back, and the paths found in them are turned into a file list by setFiles once
// the other types are in place.
void KTClipboard::initWithDictionary(const VSmartPtr<VDictionary>& dictionary, bool convertFiles, uint64_t contentsLimit)
{
    removeAll();
    if (!dictionary)
        return;
    VSmartPtr<VString> fileKey;
    VSmartPtr<VMutableArray> keys = dictionary->allKeys();
    VArrayIterator iterator(keys);
    while (VSmartPtr<VString> key = iterator.nextAs<VString>()) {
        if (convertFiles && (key->isEqual(filesType()) || key->isEqual(fileURLType()))) {
            // One file key is converted at most: if both file types occur, the one visited later
            // is used.
            fileKey = key;
            continue;
        }
        // The given entry itself is kept; an entry that is no mutable
        // dictionary reads as none later.
        VSmartPtr<VObject> value = dictionary->objectForKey(key.get());
        VSmartPtr<VObject> entry = value && vCast<VDictionary>(value.get()) ? value : nullptr;
        int64_t index = indexOfType(key);
        // A value that is no dictionary still gets an empty entry, so the type stays listed and
        // the two arrays stay equally long.
        VSmartPtr<VObject> holder = entry ? entry : VSmartPtr<VObject>(VMutableDictionary::dictionary());
        if (index < 0) {
            m_types->addObject(key);
            m_entries->addObject(holder.get());
        } else {
            m_entries->replaceObjectAtIndex(index, holder.get());
        }
    }
    if (!fileKey)
        return;
    VSmartPtr<VMutableArray> paths = VMutableArray::array();
    // The value under a file key is read here as an array of dictionaries, each with URL text in
    // its "data", unlike the other types, whose value is the entry itself.
    VSmartPtr<VArray> items = dictionary->objectForKeyAsArray(fileKey.get());
    if (items) {
        VArrayIterator files(items);
        while (VSmartPtr<VDictionary> item = files.nextAs<VDictionary>()) {
            VSmartPtr<VData> data = item->objectForKeyAs<VData>(VSTR("data"));
            if (!data)
                continue;
            VSmartPtr<VString> path = pathFromURLText(VString::stringWithData(data, kVStringEncodingUTF8));
            if (path)
                paths->addObject(path);
        }
    }
    (void)setFiles(paths->count() ? paths.cast<VArray>() : nullptr, contentsLimit);
}

// Builds a property list with one dictionary per path: "name" is the last path component, and
// "contents" is present when the file could be read within the limit. Directories, unreadable
// files and files over the limit are still listed by name. Returns null if there was no path to
// list.
VSmartPtr<VData> KTClipboard::fileListData(const VSmartPtr<VArray>& paths, uint64_t contentsLimit)
{
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    VSmartPtr<VFileManager> manager = VFileManager::defaultManager();
    uint64_t total = 0;
    VArrayIterator iterator(paths);
    while (VSmartPtr<VString> path = iterator.nextAs<VString>()) {
        logMessage(kLogModule, nullptr, 3, "processing file [%N].", path.get());
        VSmartPtr<VMutableDictionary> file = VMutableDictionary::dictionary();
        file->setObjectForKey(path->lastPathComponent(), VSTR("name"));
        // The size first, so that a file past the limit is never read whole.
        VSmartPtr<VFileHandle> handle;
        bool isDirectory = false;
        if (manager->fileExistsAtPath(path, &isDirectory) && !isDirectory
            && manager->createFileHandleForReadingAtPath(path, handle) == 0 && handle) {
            // Seeking to the end yields the size without loading the file; the handle is closed
            // before the contents are read separately.
            int64_t size = handle->seekToEndOfFile();
            (void)handle->closeFile();
            // The limit covers the sum of the contents taken so far, and a file that does not fit
            // does not end the loop. With a limit of 100 and files of 60, 50 and 30 bytes, the
            // first is taken, the second is skipped because 110 exceeds 100, and the third is
            // taken, for a total of 90.
            if (size >= 0 && total + uint64_t(size) <= contentsLimit) {
                VSmartPtr<VData> contents = manager->contentsAtPath(path);
                // Checked again with the real length, because the file can grow between the size
                // query and this read.
                if (contents && total + contents->length() <= contentsLimit) {
                    total += contents->length();
                    file->setObjectForKey(contents, VSTR("contents"));
                }
            } else if (size >= 0) {
                logMessage(kLogModule, nullptr, 1, "file list limit of %llu bytes reached, [%N] goes without contents.",
                    (unsigned long long)contentsLimit, path.get());
            }
        }
        list->addObject(file);
    }
    if (!list->count())
        return nullptr;
    return VPropertyListWriter::dataWithPropertyList(list.get());
}

// A null list announces the files type without data. A list that yields no data, such as an empty
// one, fails before addType, so an earlier file list stays in place.
VResult KTClipboard::setFiles(const VSmartPtr<VArray>& paths, uint64_t contentsLimit)
{
    VSmartPtr<VData> data;
    if (paths) {
        data = fileListData(paths, contentsLimit);
        if (!data)
            return kVResultFail;
    }
    addType(filesType(), data);
    return kVResultOK;
}

// Parses the stored property list anew on each call, so the result is the form fileListData wrote:
// dictionaries with "name" and perhaps "contents", not paths.
VSmartPtr<VArray> KTClipboard::files() const
{
    VSmartPtr<VData> data = dataForType(filesType());
    if (!data)
        return nullptr;
    VSmartPtr<VObject> list = VPropertyList::propertyListWithData(data);
    return list ? list.cast<VArray>() : nullptr;
}

// Stores the same text under three types so that a reader can pick the encoding it knows. The byte
// orders must match those string() assumes: big-endian for the external type, little-endian for
// the plain one. Null text lists all three types without data.
VResult KTClipboard::setString(const VSmartPtr<VString>& text)
{
    addType(utf8Type(), text ? text->dataUsingEncoding(kVStringEncodingUTF8) : nullptr);
    addType(utf16ExternalType(), text ? text->dataUsingEncoding(kVStringEncodingUTF16BE) : nullptr);
    addType(utf16Type(), text ? text->dataUsingEncoding(kVStringEncodingUTF16LE) : nullptr);
    return kVResultOK;
}

// Takes the first type that has data, in the order UTF-8, external UTF-16, plain UTF-16. A type
// listed without data is passed over, but one whose data is present and does not decode ends the
// search.
VSmartPtr<VString> KTClipboard::string() const
{
    if (VSmartPtr<VData> data = dataForType(utf8Type()))
        return VString::stringWithData(data, kVStringEncodingUTF8);
    if (VSmartPtr<VData> data = dataForType(utf16ExternalType())) {
        // The external form may carry a byte order mark. FF FE means little-endian, so the bytes
        // FF FE 41 00 lose the mark and read as "A"; without that mark the data is read as
        // big-endian.
        if (data->length() >= 2 && data->bytes()[0] == 0xFF && data->bytes()[1] == 0xFE)
            return VString::stringWithBytes(data->bytes() + 2, data->length() - 2, kVStringEncodingUTF16LE);
        return VString::stringWithData(data, kVStringEncodingUTF16BE);
    }
    if (VSmartPtr<VData> data = dataForType(utf16Type()))
        return VString::stringWithData(data, kVStringEncodingUTF16LE);
    return nullptr;
}

// Tests whether a text type is listed, not whether it has data, so string() can still return null
// when this is true.
bool KTClipboard::hasText() const
{
    return containsType(utf8Type()) || containsType(utf16Type()) || containsType(utf16ExternalType());
}

bool KTClipboard::isTextType(const VSmartPtr<VString>& type)
{
    return equalType(type, utf8Type()) || equalType(type, utf16Type()) || equalType(type, utf16ExternalType());
}

// Generates one setter per binary format. The bytes are stored as given, without a check of their
// format, and null data lists the type without content.
#define KT_DATA_FORMAT(Name, lower, typeFunction)                                                     \
    VResult KTClipboard::set##Name(const VSmartPtr<VData>& data)                                      \
    {                                                                                                 \
        addType(typeFunction(), data);                                                                \
        return kVResultOK;                                                                            \
    }

KT_DATA_FORMAT(PNG, png, pngType)
KT_DATA_FORMAT(JPEG, jpeg, jpegType)
KT_DATA_FORMAT(GIF, gif, gifType)
KT_DATA_FORMAT(TIFF, tiff, tiffType)
KT_DATA_FORMAT(BMP, bmp, bmpType)
KT_DATA_FORMAT(DIB, dib, dibType)
KT_DATA_FORMAT(DIBV5, dibv5, dibV5Type)
KT_DATA_FORMAT(HTML, html, htmlType)
KT_DATA_FORMAT(RTFData, rtf, rtfType)

VSmartPtr<VData> KTClipboard::png() const { return dataForType(pngType()); }
// True as soon as the type is listed, even without data, in which case png() returns null. The
// other has methods here work the same way.
bool KTClipboard::hasPNG() const { return containsType(pngType()); }
bool KTClipboard::isPNGType(const VSmartPtr<VString>& type) { return equalType(type, pngType()); }
VSmartPtr<VData> KTClipboard::jpeg() const { return dataForType(jpegType()); }
bool KTClipboard::hasJPEG() const { return containsType(jpegType()); }
bool KTClipboard::isJPEGType(const VSmartPtr<VString>& type) { return equalType(type, jpegType()); }
VSmartPtr<VData> KTClipboard::gif() const { return dataForType(gifType()); }
bool KTClipboard::hasGIF() const { return containsType(gifType()); }
VSmartPtr<VData> KTClipboard::tiff() const { return dataForType(tiffType()); }
bool KTClipboard::hasTIFF() const { return containsType(tiffType()); }
VSmartPtr<VData> KTClipboard::bmp() const { return dataForType(bmpType()); }
bool KTClipboard::isBMPType(const VSmartPtr<VString>& type) { return equalType(type, bmpType()); }
// Looks at the stored types alone: it can be false while dib() is still able to build a DIB from
// another image, and it turns true once dib() has done so.
bool KTClipboard::hasDIB() const { return containsType(dibType()); }
bool KTClipboard::isDIBType(const VSmartPtr<VString>& type) { return equalType(type, dibType()); }
bool KTClipboard::hasDIBV5() const { return containsType(dibV5Type()); }
bool KTClipboard::isDIBV5Type(const VSmartPtr<VString>& type) { return equalType(type, dibV5Type()); }
bool KTClipboard::hasRTF() const { return containsType(rtfType()); }
bool KTClipboard::isRTFType(const VSmartPtr<VString>& type) { return equalType(type, rtfType()); }
VSmartPtr<VData> KTClipboard::html() const { return dataForType(htmlType()); }
bool KTClipboard::hasHTML() const { return containsType(htmlType()); }
bool KTClipboard::isHTMLType(const VSmartPtr<VString>& type) { return equalType(type, htmlType()); }
bool KTClipboard::hasURL() const { return containsType(urlType()); }
// Reports the file URL entry, not m_filePaths. File URLs with data read by initWithScrapData go to
// m_filePaths and do not show here.
bool KTClipboard::hasFileURL() const { return containsType(fileURLType()); }
bool KTClipboard::hasFiles() const { return containsType(filesType()); }

VSmartPtr<VString> KTClipboard::url() const
{
    VSmartPtr<VData> data = dataForType(urlType());
    return data ? VString::stringWithData(data, kVStringEncodingUTF8) : nullptr;
}

// Unlike the binary setters, null text changes nothing here: the type is not announced and an
// earlier entry remains.
VResult KTClipboard::setRTF(const VSmartPtr<VString>& text)
{
    VSmartPtr<VData> data = text ? text->dataUsingEncoding(kVStringEncodingUTF8) : nullptr;
    if (data)
        addType(rtfType(), data);
    return kVResultOK;
}

VSmartPtr<VString> KTClipboard::rtf() const
{
    VSmartPtr<VData> data = dataForType(rtfType());
    return data ? VString::stringWithData(data, kVStringEncodingUTF8) : nullptr;
}

// Converts a Windows HTML block, whose text header gives byte offsets into the block, into plain
// HTML data. The labels StartHTML, EndHTML and StartFragment must appear in that order. The stored
// result changes only when every step succeeds; any failure returns before setHTML.
VResult KTClipboard::setWindowsHTML(const VSmartPtr<VData>& block)
{
    if (!block)
        return kVResultFail;
    static const char kStart[] = "StartHTML:";
    static const char kEnd[] = "EndHTML:";
    static const char kFragment[] = "StartFragment:";
    uint64_t length = block->length();
    VRange start = block->rangeOfBytes(kStart, sizeof(kStart) - 1, 0);
    if (start.location == VNotFound)
        return kVResultFail;
    uint64_t afterStart = start.location + start.length;
    // Searching from the end of the previous label enforces the label order and leaves the first
    // number between the two matches.
    VRange end = block->rangeOfBytesInRange(kEnd, sizeof(kEnd) - 1, 0, VRange { afterStart, length - afterStart });
    if (end.location == VNotFound)
        return kVResultFail;
    uint64_t afterEnd = end.location + end.length;
    VRange fragment
        = block->rangeOfBytesInRange(kFragment, sizeof(kFragment) - 1, 0, VRange { afterEnd, length - afterEnd });
    if (fragment.location == VNotFound)
        return kVResultFail;
    int64_t first = 0;
    int64_t last = 0;
    if (!readDecimal(block.get(), afterStart, end.location, &first) || !readDecimal(block.get(), afterEnd, fragment.location, &last))
        return kVResultFail;
    // The offsets come with the block: they must lie inside it.
    if (first < 0 || first > last || uint64_t(last) > length)
        return kVResultFail;
    // The offsets count bytes from the start of the block, header included, and the end is
    // exclusive: first 105 and last 200 take 95 bytes.
    VSmartPtr<VString> text
        = VString::stringWithBytes(block->bytes() + first, uint64_t(last - first), kVStringEncodingUTF8);
    if (!text)
        return kVResultFail;
    text = text->stringByReplacingOccurrencesOfString(VSTR("\r\n"), VSTR("\n"));
    VSmartPtr<VData> utf8 = text->dataUsingEncoding(kVStringEncodingUTF8);
    if (!utf8)
        return kVResultFail;
    VSmartPtr<VMutableData> html = VMutableData::dataWithCapacity(utf8->length() + 3);
    // The UTF-8 byte order mark, put in front so that a reader of the HTML data can recognise its
    // encoding. It accounts for the 3 extra bytes of capacity above.
    static const uint8_t kMark[3] = { 0xEF, 0xBB, 0xBF };
    html->appendBytes(kMark, 3);
    html->appendData(utf8.get());
    return setHTML(html);
}

// Returns the stored DIB or builds one from the first of PNG, TIFF and JPEG that has data. If that
// source does not decode, the result is null and the next format is not tried. Not const, because
// the new DIB is stored as a side effect and then also appears in types(), scrapData() and encoded
// records.
VSmartPtr<VData> KTClipboard::dib()
{
    if (VSmartPtr<VData> stored = dataForType(dibType()))
        return stored;
    VSmartPtr<VData> source = dataForType(pngType());
    if (!source)
        source = dataForType(tiffType());
    if (!source)
        source = dataForType(jpegType());
    if (!source)
        return nullptr;
    VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatBGRA32);
    if (VImageDecoder::decodeImage(source.get(), bitmap.get()) < 0)
        return nullptr;
    VIntSize size = bitmap->size();
    // Both sizes must fit a positive signed 32-bit header field. This bound also keeps the
    // capacity calculation below within 64 bits.
    if (size.width <= 0 || size.height <= 0 || size.width > 0x7fffffff || size.height > 0x7fffffff)
        return nullptr;
    // Four bytes per pixel make each row a multiple of four, as DIB rows must be, so no padding is
    // needed. A 2 by 3 image has rows of 8 bytes and a total of 40 + 24 = 64.
    uint64_t rowBytes = uint64_t(size.width) * 4;
    VSmartPtr<VMutableData> data = VMutableData::dataWithCapacity(40 + rowBytes * uint64_t(size.height));
    appendLE32(data.get(), 40);
    appendLE32(data.get(), uint32_t(size.width));
    appendLE32(data.get(), uint32_t(size.height));
    // Two little-endian 16-bit fields: one plane and 32 bits per pixel.
    uint8_t planesAndDepth[4] = { 1, 0, 32, 0 };
    data->appendBytes(planesAndDepth, 4);
    // Six zero fields complete the header: 12 bytes of size and dimensions, 4 of planes and depth
    // and these 24 make the 40 declared at its start.
    for (int i = 0; i < 6; ++i)
        appendLE32(data.get(), 0);
    // A positive height in the header means that the bottom row comes first, so the rows are
    // copied from last to first. Copying them one at a time leaves out any padding the bitmap
    // keeps between rows.
    for (int64_t row = size.height - 1; row >= 0; --row)
        data->appendBytes(bitmap->rowAddress(row), rowBytes);
    (void)setDIB(data);
    return data;
}

// Keeps the type and its other keys, such as tags, and swaps the data for an empty block. An
// unlisted type is left unlisted.
void KTClipboard::clearDataForType(const VSmartPtr<VString>& type)
{
    VSmartPtr<VMutableDictionary> entry = entryForType(type);
    if (entry)
        entry->setObjectForKey(VData::dataWithBytes(nullptr, 0), VSTR("data"));
}

// Sums the entries alone; the drag image data is not included. A file list counts with its full
// property list, contents included.
uint64_t KTClipboard::totalDataLength() const
{
    uint64_t total = 0;
    for (int64_t i = 0; i < m_types->count(); ++i) {
        VSmartPtr<VData> data = dataForType(m_types->objectAtIndex(i).cast<VString>());
        if (data)
            total += data->length();
    }
    return total;
}

VSmartPtr<VString> KTClipboard::largestType() const
{
    VSmartPtr<VString> largest;
    uint64_t longest = 0;
    for (int64_t i = 0; i < m_types->count(); ++i) {
        VSmartPtr<VString> type = m_types->objectAtIndex(i).cast<VString>();
        VSmartPtr<VData> data = dataForType(type);
        // The first type with data is taken even if that data is empty, and the strict comparison
        // lets the earlier type win a tie: lengths 10, 40 and 40 give the second. The result is
        // null when no type has data.
        if (data && (!largest || data->length() > longest)) {
            largest = type;
            longest = data->length();
        }
    }
    return largest;
}

VSmartPtr<VMutableArray> KTClipboard::filePaths() const { return m_filePaths; }

// A null or empty list clears m_filePaths but leaves an existing file URL entry alone.
void KTClipboard::setFilePaths(const VSmartPtr<VArray>& paths)
{
    m_filePaths->removeAllObjects();
    if (!paths || !paths->count())
        return;
    m_filePaths->addObjectsFromArray(paths.get());
    VArrayIterator iterator(paths);
    while (VSmartPtr<VString> path = iterator.nextAs<VString>())
        addType(fileURLType(), path->dataUsingEncoding(kVStringEncodingUTF8));
}

VSmartPtr<VBitmap> KTClipboard::dragImage() const { return m_dragImage; }
VSmartPtr<VData> KTClipboard::dragImageData() const { return m_dragImageData; }

// Makes up a name for a scrap flavour that came without one. The "dyn." prefix matters, since
// scrapData recognises such names by it and writes them as empty. The name is not listed here, so
// it is reserved only once the caller adds it.
VSmartPtr<VString> KTClipboard::makeDynamicType() const
{
    for (;;) {
        VSmartPtr<VString> candidate = VString::stringWithCStringFormat(
            "dyn.kt-%4.4x%4.4x%4.4x", unsigned(VRandom::random()), unsigned(VRandom::random()), unsigned(VRandom::random()));
        // Random parts can repeat, so a name already in the list is discarded and another is
        // drawn.
        if (!containsType(candidate))
            return candidate;
    }
}

// Supplies default tags for well-known types, used by scrapData when an entry has none of its own.
// Null table columns give no tag: "public.png" yields four tags, "public.utf8-plain-text" two. A
// type without a row gives null.
VSmartPtr<VArray> KTClipboard::generatedTagsForType(const VSmartPtr<VString>& type)
{
    struct Row {
        const char* type;
        const char* osType;
        const char* pboardType;
        const char* extension;
        const char* mime;
    };
    // The second column holds four-character codes, so the trailing spaces in "BMP " and "RTF "
    // belong to the value.
    static const Row kRows[] = {
        { "public.utf8-plain-text", "utf8", "NSStringPboardType", nullptr, nullptr },
        { "public.utf16-plain-text", "utxt", nullptr, nullptr, nullptr },
        { "public.jpeg", "JPEG", nullptr, "jpeg", "image/jpeg" },
        { "public.png", "PNGf", "Apple PNG pasteboard type", "png", "image/png" },
        { "com.compuserve.gif", "GIFf", nullptr, "gif", "image/gif" },
        { "public.tiff", "TIFF", "NeXT TIFF v4.0 pasteboard type", "tif", "image/tiff" },
        { "com.microsoft.bmp", "BMP ", nullptr, "bmp", "image/bmp" },
        { "public.rtf", "RTF ", "NeXT Rich Text Format v1.0 pasteboard type", "rtf", "text/rtf" },
        { "public.file-url", "furl", nullptr, nullptr, nullptr },
    };
    if (!type)
        return nullptr;
    for (const Row& row : kRows) {
        if (type->compareCString(row.type) != 0)
            continue;
        VSmartPtr<VMutableArray> tags = VMutableArray::array();
        if (row.osType)
            tags->addObject(makeTag("com.apple.ostype", row.osType));
        if (row.pboardType)
            tags->addObject(makeTag("com.apple.nspboard-type", row.pboardType));
        if (row.extension)
            tags->addObject(makeTag("public.filename-extension", row.extension));
        if (row.mime)
            tags->addObject(makeTag("public.mime-type", row.mime));
        return tags.cast<VArray>();
    }
    return nullptr;
}

// Writes a flavour count, then for each type its name, a zero word, the tag count with pairs of
// strings, and the data with its length in front. initWithScrapData reads the same order, so the
// two must change together. For "public.html" with 3 data bytes and no tags the result is 4 + 15 +
// 4 + 4 + 7 = 34 bytes. File paths and the drag image held in their own members are not written.
VSmartPtr<VData> KTClipboard::scrapData() const
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    appendUInt32(data.get(), uint32_t(m_types->count()));
    for (int64_t i = 0; i < m_types->count(); ++i) {
        VSmartPtr<VString> type = m_types->objectAtIndex(i).cast<VString>();
        // A made-up name means nothing outside this clipboard, so it is written as empty and the
        // reader makes a name of its own.
        appendScrapString(data.get(), type->hasPrefix(VSTR("dyn.")) ? nullptr : type);
        appendUInt32(data.get(), 0);
        VSmartPtr<VArray> tags = tagsForType(type);
        if (!tags)
            tags = generatedTagsForType(type);
        // The count is written before the tags, so elements that are no dictionaries have to be
        // filtered out first; otherwise the count would not match what follows.
        VSmartPtr<VMutableArray> valid = VMutableArray::array();
        if (tags) {
            VArrayIterator iterator(tags);
            while (VSmartPtr<VDictionary> tag = iterator.nextAs<VDictionary>())
                valid->addObject(tag);
        }
        appendUInt32(data.get(), uint32_t(valid->count()));
        for (int64_t t = 0; t < valid->count(); ++t) {
            VSmartPtr<VDictionary> tag = valid->objectAtIndex(t).cast<VDictionary>();
            appendScrapString(data.get(), tag->objectForKeyAsString(VSTR("tagClass")));
            appendScrapString(data.get(), tag->objectForKeyAsString(VSTR("tag")));
        }
        VSmartPtr<VData> bytes = dataForType(type);
        appendUInt32(data.get(), bytes ? uint32_t(bytes->length()) : 0);
        if (bytes && bytes->length())
            data->appendData(bytes.get());
    }
    return data;
}

// Fills the clipboard from scrap bytes. Data that ends early is not an error: reading stops, the
// flavours completed so far are kept and the result is still kVResultOK. A flavour is stored only
// after all its fields have been read.
VResult KTClipboard::initWithScrapData(const VSmartPtr<VData>& data)
{
    removeAll();
    if (!data || !data->length())
        return kVResultOK;
    ScrapReader reader { data->bytes(), data->length() };
    // The bytes may hold several blocks one after another, each with its own flavour count, so
    // reading goes on until nothing remains.
    while (reader.remaining()) {
        uint32_t flavorCount = 0;
        if (!reader.readUInt32(&flavorCount))
            return kVResultOK;
        logMessage(kLogModule, this, 3, "filling with Apple ScrapData, flavorCount %d.", int(flavorCount));
        for (uint32_t flavor = 0; flavor < flavorCount; ++flavor) {
            VSmartPtr<VString> type;
            if (!reader.readString(&type))
                return kVResultOK;
            if (!type->length()) {
                type = makeDynamicType();
                logMessage(kLogModule, this, 3, "flavor[%d] dynamic UTI: %N.", int(flavor), type.get());
            } else {
                logMessage(kLogModule, this, 3, "flavor[%d] UTI: %N.", int(flavor), type.get());
            }
            uint32_t reserved = 0;
            uint32_t tagCount = 0;
            // The reserved word has no use here but must be read to reach the tag count behind it.
            if (!reader.readUInt32(&reserved) || !reader.readUInt32(&tagCount))
                return kVResultOK;
            // The tags stand before the data, so they are read for each flavour, including the
            // file URLs and drag images that make no use of them.
            VSmartPtr<VMutableArray> tags = VMutableArray::array();
            for (uint32_t t = 0; t < tagCount; ++t) {
                VSmartPtr<VString> tagClass;
                VSmartPtr<VString> tag;
                if (!reader.readString(&tagClass) || !reader.readString(&tag))
                    return kVResultOK;
                logMessage(kLogModule, this, 3, "flavor[%d] tag: %N :: %N.", int(flavor), tagClass.get(), tag.get());
                VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
                entry->setObjectForKey(tagClass, VSTR("tagClass"));
                entry->setObjectForKey(tag, VSTR("tag"));
                tags->addObject(entry->copyAs<VDictionary>());
            }
            uint32_t dataLength = 0;
            const uint8_t* bytes = nullptr;
            if (!reader.readUInt32(&dataLength) || !reader.readBytes(dataLength, &bytes))
                return kVResultOK;
            // Zero length becomes null, so the type is listed without a "data" key. scrapData
            // writes length zero for both missing and empty data, so the two cannot be told apart
            // here.
            VSmartPtr<VData> flavorData = dataLength ? VData::dataWithBytes(bytes, dataLength) : nullptr;
            // A file URL with data becomes a path in m_filePaths and gets no entry, which lets
            // several files be collected although a type can be listed only once. One without a
            // usable path is dropped; one without data falls through and is listed like an
            // ordinary type.
            if (type->isEqual(fileURLType()) && flavorData) {
                VSmartPtr<VString> text = VString::stringWithData(flavorData, kVStringEncodingUTF8);
                VSmartPtr<VURL> url = text ? VURL::URLWithString(text) : nullptr;
                if (url && url->path()) {
                    logMessage(kLogModule, this, 3, "flavor[%d] adding file path: %N", int(flavor), url->path().get());
                    m_filePaths->addObject(url->path());
                }
                continue;
            }
            // The drag image is kept decoded and raw in its own members and is not listed as a
            // type. If several occur, the last one with data decides: a failed decoding clears an
            // earlier image too.
            if (type->isEqual(dragImageType())) {
                if (!flavorData)
                    continue;
                VSmartPtr<VBitmapGeneric> bitmap = VBitmapGeneric::bitmapWithFormat(kVBitmapFormatRGBA32);
                if (VImageDecoder::decodeImage(flavorData.get(), bitmap.get()) >= 0) {
                    m_dragImage = bitmap;
                    m_dragImageData = flavorData;
                    logMessage(kLogModule, this, 3, "found dragImage %dx%d.", int(bitmap->size().width),
                        int(bitmap->size().height));
                } else {
                    logMessage(kLogModule, this, 1, "dragImage decoding failed.");
                    m_dragImage = nullptr;
                    m_dragImageData = nullptr;
                }
                continue;
            }
            VSmartPtr<VMutableDictionary> entry = addType(type, flavorData);
            if (tags->count())
                entry->setObjectForKey(tags, VSTR("tags"));
        }
    }
    return kVResultOK;
}

// Writes a nested record in which field 0 holds the type names and field 1 the data, paired by
// occurrence. A null clipboard gives an empty record. Tags, file paths and the drag image are not
// part of it.
VResult KTClipboard::encodeToField(const KTClipboard* clipboard, MDataEncoder* encoder, int32_t field)
{
    VSmartPtr<MDataEncoder> child = encoder->createEncoder();
    if (!child)
        return kVResultFail;
    if (clipboard) {
        for (int64_t i = 0; i < clipboard->m_types->count(); ++i) {
            VSmartPtr<VString> type = clipboard->m_types->objectAtIndex(i).cast<VString>();
            V_RETURN_IF_FAILED(child->writeString(type.get(), 0));
            VSmartPtr<VData> data = clipboard->dataForType(type);
            // Missing data is written as zero bytes instead of being left out; skipping it would
            // shift later data onto the wrong type when decodeFromField pairs the two fields by
            // index.
            V_RETURN_IF_FAILED(child->writeBytes(data ? data->bytes() : nullptr, data ? data->length() : 0, 1));
        }
    }
    return encoder->writeEncoder(child.get(), field);
}

// The old content is gone before the first read, so a failure leaves the clipboard empty. The
// record is collected in a dictionary first, and this object is filled only after the last pair
// has been read.
VResult KTClipboard::decodeFromField(MDataDecoder* decoder, int32_t field)
{
    removeAll();
    VSmartPtr<MDataDecoder> record;
    VResult result = decoder->readDecoder(record, field, 0);
    if (result < 0)
        return result;
    int32_t count = record->occurrenceCount(0);
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VString> type;
        VSmartPtr<VData> data;
        if ((result = record->readString(type, 0, i)) < 0)
            return result;
        if ((result = record->readData(data, 1, i)) < 0)
            return result;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        // Undoes the zero-length form encodeToField uses for missing data, which means that empty
        // data also comes back as no data.
        if (data && data->length())
            entry->setObjectForKey(data, VSTR("data"));
        dictionary->setObjectForKey(entry, type);
    }
    // File conversion is off because a files entry in the record already holds the finished
    // property list, not URLs to be read from disk.
    initWithDictionary(dictionary.cast<VDictionary>(), false);
    return kVResultOK;
}

// Lists the type names and, if at least one type has data, the byte count of each. Content itself
// is not printed; a type without data shows as 0 bytes.
VSmartPtr<VString> KTClipboard::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("KTClipboard\ntypes: ");
    text->appendString(m_types->description());
    bool anyData = false;
    VSmartPtr<VMutableString> contents = VMutableString::stringWithCString("[");
    for (int64_t i = 0; i < m_types->count(); ++i) {
        VSmartPtr<VString> type = m_types->objectAtIndex(i).cast<VString>();
        VSmartPtr<VData> data = dataForType(type);
        if (data)
            anyData = true;
        if (i)
            contents->appendCString(", ");
        contents->appendString(type);
        contents->appendCFormat(": %llu bytes", (unsigned long long)(data ? data->length() : 0));
    }
    contents->appendCString("]");
    if (anyData) {
        text->appendCString("\ncontents: ");
        text->appendString(contents);
    }
    return text;
}

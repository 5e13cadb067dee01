#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class MDataDecoder;
class MDataEncoder;
class VArray;
class VBitmap;
class VData;
class VDictionary;
class VMutableArray;
class VMutableDictionary;
class VString;

// The in-memory form of one clipboard's content: an ordered list of type
// identifiers ("public.utf8-plain-text", "public.png"), each with an entry
// dictionary that holds its bytes under "data" (absent for a type without
// data, which is how promised types travel) and its other names under "tags"
// (an array of {"tagClass", "tag"} dictionaries). Files travel as the type
// "com.velmor.files", a binary property list of {"name", "contents"}
// dictionaries.
//
// Besides the type list the container converts the plain-text encodings, a
// Windows clipboard HTML block, a device-independent bitmap and the
// big-endian scrap-data form of a whole clipboard.
//
// A clipboard has no lock: one thread uses it at a time (the clipboard
// module under its module lock, the pasteboard agent in the call that asked
// for it).
class KTClipboard : public VObject {
    V_OBJECT(KTClipboard, VObject)
public:
    // The file list's contents stop growing past this many bytes by default,
    // the longest message a channel carries.
    static constexpr uint64_t kDefaultFileContentsLimit = uint64_t(64) << 20;

    KTClipboard();
    ~KTClipboard() override;

    // The live type list.
    VSmartPtr<VMutableArray> types() const;
    // A new entry ({"data": data} or empty) for the type: appended when the
    // type is new, else replacing the type's entry (its tags go).
    VSmartPtr<VMutableDictionary> addType(const VSmartPtr<VString>& type, const VSmartPtr<VData>& data);
    VSmartPtr<VMutableDictionary> entryForType(const VSmartPtr<VString>& type) const;
    VSmartPtr<VData> dataForType(const VSmartPtr<VString>& type) const;
    VSmartPtr<VArray> tagsForType(const VSmartPtr<VString>& type) const;
    bool containsType(const VSmartPtr<VString>& type) const;
    void removeType(const VSmartPtr<VString>& type);
    bool isEmpty() const;
    void removeAll();
    void initWithTypes(const VSmartPtr<VArray>& types);
    // From the dictionary form (type -> entry). With convertFiles,
    // "com.velmor.files" and "public.file-url" map to arrays of entries whose
    // data are file URLs or paths; they become one file list, whose contents
    // stop at contentsLimit bytes.
    void initWithDictionary(const VSmartPtr<VDictionary>& dictionary, bool convertFiles,
        uint64_t contentsLimit = kDefaultFileContentsLimit);

    // The file list of the paths (each read whole while the contents stay
    // within contentsLimit; later files keep only their names). Null paths add
    // the type without data. 0, or -1 when no list could be made.
    VResult setFiles(const VSmartPtr<VArray>& paths, uint64_t contentsLimit = kDefaultFileContentsLimit);
    static VSmartPtr<VData> fileListData(const VSmartPtr<VArray>& paths, uint64_t contentsLimit);
    // The parsed file list, or null.
    VSmartPtr<VArray> files() const;

    VResult setString(const VSmartPtr<VString>& text);
    VSmartPtr<VString> string() const;
    bool hasText() const;
    static bool isTextType(const VSmartPtr<VString>& type);

    // The per-format family.
    VResult setPNG(const VSmartPtr<VData>& data);
    VSmartPtr<VData> png() const;
    bool hasPNG() const;
    static bool isPNGType(const VSmartPtr<VString>& type);
    VResult setJPEG(const VSmartPtr<VData>& data);
    VSmartPtr<VData> jpeg() const;
    bool hasJPEG() const;
    static bool isJPEGType(const VSmartPtr<VString>& type);
    VResult setGIF(const VSmartPtr<VData>& data);
    VSmartPtr<VData> gif() const;
    bool hasGIF() const;
    VResult setTIFF(const VSmartPtr<VData>& data);
    VSmartPtr<VData> tiff() const;
    bool hasTIFF() const;
    VResult setBMP(const VSmartPtr<VData>& data);
    VSmartPtr<VData> bmp() const;
    static bool isBMPType(const VSmartPtr<VString>& type);
    VResult setDIB(const VSmartPtr<VData>& data);
    // The stored bitmap, else one made from the PNG, TIFF or JPEG data (and
    // stored); null when there is none or it does not decode.
    VSmartPtr<VData> dib();
    bool hasDIB() const;
    static bool isDIBType(const VSmartPtr<VString>& type);
    VResult setDIBV5(const VSmartPtr<VData>& data);
    bool hasDIBV5() const;
    static bool isDIBV5Type(const VSmartPtr<VString>& type);
    VResult setRTF(const VSmartPtr<VString>& text);
    VResult setRTFData(const VSmartPtr<VData>& data);
    VSmartPtr<VString> rtf() const;
    bool hasRTF() const;
    static bool isRTFType(const VSmartPtr<VString>& type);
    VResult setHTML(const VSmartPtr<VData>& data);
    // The HTML of a Windows clipboard HTML block: 0, or -1 when its markers,
    // offsets or text are missing or wrong (then nothing is stored).
    VResult setWindowsHTML(const VSmartPtr<VData>& block);
    VSmartPtr<VData> html() const;
    bool hasHTML() const;
    static bool isHTMLType(const VSmartPtr<VString>& type);
    VSmartPtr<VString> url() const;
    bool hasURL() const;
    bool hasFileURL() const;
    bool hasFiles() const;

    void clearDataForType(const VSmartPtr<VString>& type);
    uint64_t totalDataLength() const;
    VSmartPtr<VString> largestType() const;

    VSmartPtr<VMutableArray> filePaths() const;
    void setFilePaths(const VSmartPtr<VArray>& paths);
    VSmartPtr<VBitmap> dragImage() const;
    VSmartPtr<VData> dragImageData() const;

    // A "dyn.kt-" identifier that the clipboard does not hold yet.
    VSmartPtr<VString> makeDynamicType() const;
    VResult initWithScrapData(const VSmartPtr<VData>& data);
    VSmartPtr<VData> scrapData() const;
    // The tags the scrap data carries for a well-known type without tags of
    // its own; null for other types.
    static VSmartPtr<VArray> generatedTagsForType(const VSmartPtr<VString>& type);

    // The clipboard as one nested record under the field: per type field 0
    // (text) and field 1 (bytes, empty without data). A null clipboard writes
    // an empty record.
    static VResult encodeToField(const KTClipboard* clipboard, MDataEncoder* encoder, int32_t field);
    VResult decodeFromField(MDataDecoder* decoder, int32_t field);

    // Types and data lengths only, never the bytes.
    VSmartPtr<VString> description() const override;

private:
    int64_t indexOfType(const VSmartPtr<VString>& type) const;

    VSmartPtr<VMutableArray> m_types;
    VSmartPtr<VMutableArray> m_entries;
    VSmartPtr<VMutableArray> m_filePaths;
    VSmartPtr<VBitmap> m_dragImage;
    VSmartPtr<VData> m_dragImageData;
};

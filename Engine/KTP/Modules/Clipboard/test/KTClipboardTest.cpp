/*
 * Checks KTClipboard by filling a container through one of its entry points and reading it back
 * through others: single types, strings, a dictionary, file paths, a Windows HTML block, scrap
 * data and the message record. The helpers in the unnamed namespace turn literals into the
 * foundation's strings and data and back, so that expectations can compare plain text. Two cases
 * need real files and write them with writeTestFile; the others work in memory. The cases share no
 * state, but several fill one container twice, which also checks that nothing of the first filling
 * shows through the second.
 */
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace {

VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

VSmartPtr<VData> bytes(const std::string& text) { return VData::dataWithBytes(text.data(), text.size()); }

// Missing data reads as "<null>" and empty data as "", so a comparison tells the two apart. The
// length is passed on, so zero bytes inside the data survive.
std::string text(const VSmartPtr<VData>& data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string("<null>");
}

// Joins the types with commas in the container's own order; comparing the result checks order,
// number and names at once.
std::string typeList(const KTClipboard* clipboard)
{
    std::string out;
    VSmartPtr<VMutableArray> types = clipboard->types();
    for (int64_t i = 0; i < types->count(); ++i)
        out += (i ? "," : "") + std::string(types->objectAtIndex(i).cast<VString>()->UTF8String());
    return out;
}

// One flavor in the dictionary form: data without the optional tags.
VSmartPtr<VMutableDictionary> entry(const std::string& data)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(bytes(data), VSTR("data"));
    return dictionary;
}

}

TEST(KTClipboardTest, TypesKeepTheirPlaceAndLoseTheirTagsWhenReplaced)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    EXPECT_TRUE(clipboard->isEmpty());
    clipboard->addType(str("public.png"), bytes("png"));
    VSmartPtr<VMutableDictionary> tagged = clipboard->addType(str("public.html"), bytes("<b>"));
    tagged->setObjectForKey(KTClipboard::generatedTagsForType(str("public.png")), VSTR("tags"));
    clipboard->addType(str("public.rtf"), nullptr);
    ASSERT_TRUE(clipboard->tagsForType(str("public.html")));
    // Adding a type again replaces its data where it stands: public.html stays second, but the
    // tags set above go with the old entry.
    clipboard->addType(str("public.html"), bytes("<i>"));
    EXPECT_EQ(typeList(clipboard.get()), "public.png,public.html,public.rtf");
    EXPECT_EQ(text(clipboard->dataForType(str("public.html"))), "<i>");
    EXPECT_FALSE(clipboard->tagsForType(str("public.html")));
    EXPECT_FALSE(clipboard->dataForType(str("public.rtf")));
    // Three bytes of "png" and three of "<i>" make six; public.rtf has no data and adds nothing.
    EXPECT_EQ(clipboard->totalDataLength(), 6u);
    // Both types with data hold three bytes, so this also fixes the tie: the earlier type wins.
    EXPECT_STREQ(clipboard->largestType()->UTF8String(), "public.png");
    clipboard->removeType(str("public.png"));
    EXPECT_EQ(typeList(clipboard.get()), "public.html,public.rtf");
    clipboard->clearDataForType(str("public.html"));
    // Clearing leaves empty data, not missing data. The type stays in the list, unlike after
    // removeType.
    EXPECT_EQ(clipboard->dataForType(str("public.html"))->length(), 0u);
    clipboard->removeAll();
    EXPECT_TRUE(clipboard->isEmpty());
    EXPECT_FALSE(clipboard->largestType());
}

TEST(KTClipboardTest, PlainTextInItsThreeEncodings)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    ASSERT_EQ(clipboard->setString(str("A\xc3\xa9")), 0);
    EXPECT_EQ(typeList(clipboard.get()), "public.utf8-plain-text,public.utf16-external-plain-text,public.utf16-plain-text");
    // The external form is big-endian, so U+0041 and U+00E9 give 0041 00e9; the plain form below
    // holds the same units little-endian, 4100 e900. Neither starts with a byte order mark.
    EXPECT_EQ(clipboard->dataForType(str("public.utf16-external-plain-text"))->hexString()->UTF8String(),
        std::string("004100e9"));
    EXPECT_EQ(clipboard->dataForType(str("public.utf16-plain-text"))->hexString()->UTF8String(), std::string("4100e900"));
    EXPECT_STREQ(clipboard->string()->UTF8String(), "A\xc3\xa9");
    EXPECT_TRUE(clipboard->hasText());

    // A null string succeeds and still lists the three text types, but without text to read back,
    // so string() is null rather than empty.
    ASSERT_EQ(clipboard->setString(nullptr), 0);
    EXPECT_EQ(clipboard->types()->count(), 3);
    EXPECT_FALSE(clipboard->string());

    struct Case {
        const char* hex;
        const char* expected;
    };
    // How the external form is read: fffe switches to little-endian and is dropped; without a mark
    // the units are big-endian; feff is kept as a character, which is ef bb bf in UTF-8. The last
    // literal is split because an unbroken \xbfA would be read as one hexadecimal escape.
    const Case cases[] = { { "fffe4100", "A" }, { "0041", "A" }, { "feff0041", "\xef\xbb\xbf" "A" } };
    for (const Case& item : cases) {
        VSmartPtr<KTClipboard> external = newObject<KTClipboard>();
        external->addType(str("public.utf16-external-plain-text"), VData::dataWithHexCString(item.hex));
        VSmartPtr<VString> got = external->string();
        if (item.expected) {
            ASSERT_TRUE(got) << item.hex;
            EXPECT_STREQ(got->UTF8String(), item.expected) << item.hex;
        } else {
            EXPECT_FALSE(got) << item.hex;
        }
    }
    EXPECT_TRUE(KTClipboard::isTextType(str("public.utf16-plain-text")));
    EXPECT_FALSE(KTClipboard::isTextType(str("public.rtf")));
}

TEST(KTClipboardTest, TheDictionaryFormTurnsFileURLsIntoOneFileList)
{
    std::string first = writeTestFile("a b", "first file");
    std::string second = writeTestFile("c", "second");
    ASSERT_FALSE(first.empty());
    VSmartPtr<VMutableArray> files = VMutableArray::array();
    // The path ends in the three characters "a b"; they are swapped for "a%20b" to give the
    // escaped form a file URL needs. The second entry is a bare path without a scheme, and both
    // forms must be accepted.
    std::string escaped = first.substr(0, first.size() - 3) + "a%20b";
    files->addObject(entry("file://" + escaped));
    files->addObject(entry(second));
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(files, VSTR("public.file-url"));
    dictionary->setObjectForKey(entry("hello"), VSTR("public.utf8-plain-text"));

    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->initWithDictionary(dictionary.cast<VDictionary>(), true);
    // The two file entries become one type, which comes after the text.
    EXPECT_EQ(typeList(clipboard.get()), "public.utf8-plain-text,com.velmor.files");
    VSmartPtr<VArray> list = clipboard->files();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 2);
    VSmartPtr<VDictionary> one = list->objectAtIndex(0).cast<VDictionary>();
    EXPECT_STREQ(one->objectForKeyAsString(VSTR("name"))->UTF8String(), "a b");
    EXPECT_EQ(text(one->objectForKeyAs<VData>(VSTR("contents"))), "first file");
    EXPECT_STREQ(list->objectAtIndex(1).cast<VDictionary>()->objectForKeyAsString(VSTR("name"))->UTF8String(), "c");

    // Without file conversion the array is no entry; with it, an empty array
    // leaves the type without data.
    dictionary->setObjectForKey(VMutableArray::array(), VSTR("public.file-url"));
    // The same container is filled again, so the missing data below also shows that the earlier
    // file list is gone.
    clipboard->initWithDictionary(dictionary.cast<VDictionary>(), true);
    EXPECT_TRUE(clipboard->hasFiles());
    EXPECT_FALSE(clipboard->dataForType(str("com.velmor.files")));
    EXPECT_FALSE(clipboard->files());
}

TEST(KTClipboardTest, TheFileListStopsAddingContentsAtItsLimit)
{
    std::string small = writeTestFile("small", std::string(100, 's'));
    std::string large = writeTestFile("large", std::string(1000, 'l'));
    std::string after = writeTestFile("after", std::string(50, 'a'));
    VSmartPtr<VMutableArray> paths = VMutableArray::array();
    for (const std::string& path : { small, large, after, std::string("/nonexistent/file") })
        paths->addObject(str(path));
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    // With a limit of 200 bytes, "small" brings the sum to 100, "large" would make it 1100 and
    // goes without contents, and "after" still fits at 150. A file that is too large is passed
    // over and does not end the adding.
    ASSERT_EQ(clipboard->setFiles(paths.cast<VArray>(), 200), 0);
    VSmartPtr<VArray> list = clipboard->files();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 4);
    const char* names[] = { "small", "large", "after", "file" };
    // Here -1 stands for a file without contents. The large file and the nonexistent one both keep
    // their place and their name in the list.
    const long lengths[] = { 100, -1, 50, -1 };
    for (int i = 0; i < 4; ++i) {
        VSmartPtr<VDictionary> file = list->objectAtIndex(i).cast<VDictionary>();
        EXPECT_STREQ(file->objectForKeyAsString(VSTR("name"))->UTF8String(), names[i]);
        VSmartPtr<VData> contents = file->objectForKeyAs<VData>(VSTR("contents"));
        EXPECT_EQ(contents ? long(contents->length()) : -1L, lengths[i]) << names[i];
    }
    // An empty list of paths is a failure, unlike the empty array in the dictionary form, which
    // leaves the type without data.
    EXPECT_EQ(clipboard->setFiles(VMutableArray::array().cast<VArray>()), -1);
}

TEST(KTClipboardTest, WindowsHTMLBlocksAndTheirOffsets)
{
    std::string html = "<html><body>\r\nhi\r\n</body></html>";
    // Builds the header with offsets given as text. They must be ten characters long, or the
    // header is no longer 81 bytes and the offsets used below miss the HTML.
    auto block = [&](const std::string& start, const std::string& end) {
        return "Version:0.9\r\nStartHTML:" + start + "\r\nEndHTML:" + end + "\r\nStartFragment:0000000000\r\n";
    };
    // The header is 81 bytes long with ten-digit offsets.
    std::string header = block("0000000081", "0000000000");
    ASSERT_EQ(header.size(), 81u);
    // The HTML is 32 bytes long, so it ends at 81 + 32 = 113. The sum writes the last two digits,
    // 13, after "00000001", which gives the ten digits 0000000113; the check below holds the total
    // to 113, as this padding needs.
    std::string good = block("0000000081", "00000001" + std::to_string(81 + html.size() - 100)) + html;
    ASSERT_EQ(81 + html.size(), 113u);
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    ASSERT_EQ(clipboard->setWindowsHTML(bytes(good)), 0);
    // The result covers just the bytes from StartHTML to EndHTML, with a UTF-8 byte order mark put
    // in front and each CR LF turned into LF.
    EXPECT_EQ(text(clipboard->html()), "\xef\xbb\xbf<html><body>\nhi\n</body></html>");

    struct Case {
        const char* name;
        std::string block;
    };
    // Each block breaks one rule. In the last one the range 81 to 83 is valid and covers exactly
    // the two bytes ff fe, so it is the decoding that fails and not the offsets.
    const Case bad[] = {
        { "end before start", block("0000000090", "0000000080") + html },
        { "end past the block", block("0000000081", "0000099999") + html },
        { "negative start", block("-000000001", "0000000080") + html },
        { "no EndHTML", "StartHTML:1\r\nStartFragment:2\r\n" },
        { "markers out of order", "EndHTML:1\r\nStartHTML:1\r\nStartFragment:2\r\n" },
        { "text not UTF-8", block("0000000081", "0000000083") + "\xff\xfe" },
    };
    for (const Case& item : bad) {
        VSmartPtr<KTClipboard> target = newObject<KTClipboard>();
        EXPECT_EQ(target->setWindowsHTML(bytes(item.block)), -1) << item.name;
        // A rejected block must not leave an HTML type behind, not even one without data.
        EXPECT_FALSE(target->hasHTML()) << item.name;
    }
    // Offsets that are no numbers read as 0.
    VSmartPtr<KTClipboard> zero = newObject<KTClipboard>();
    // Both offsets become 0, a valid range of no bytes, so the call succeeds and the HTML is the
    // byte order mark alone. The three markers are still present and in order.
    EXPECT_EQ(zero->setWindowsHTML(bytes("StartHTML:x\r\nEndHTML:y\r\nStartFragment:")), 0);
    EXPECT_EQ(text(zero->html()), "\xef\xbb\xbf");
}

TEST(KTClipboardTest, ScrapDataRoundTripsWithGeneratedTagsAndDynamicTypes)
{
    // The three types cover the different paths through the format: one with generated tags, one
    // dynamic, and one without data.
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->addType(str("public.png"), bytes("PNGDATA"));
    clipboard->addType(str("dyn.ah62d4rv4gu8y"), bytes("x"));
    clipboard->addType(str("org.example.none"), nullptr);
    VSmartPtr<VData> scrap = clipboard->scrapData();
    // Flavor count, the type, the reserved word, four tags, the first of
    // them "com.apple.ostype" "PNGf"; the whole is checked by python3 too.
    std::string expected = std::string("00000003") + "0000000a" + "7075626c69632e706e67" + "00000000" + "00000004"
        + "00000010" + "636f6d2e6170706c652e6f7374797065" + "00000004" + "504e4766";
    std::string hex = scrap->hexString()->UTF8String();
    // Numbers are four bytes, most significant first, and a length precedes each string: 0000000a
    // for the ten bytes of "public.png", 00000010 for the sixteen of "com.apple.ostype".
    EXPECT_EQ(hex.substr(0, expected.size()), expected);

    VSmartPtr<KTClipboard> read = newObject<KTClipboard>();
    ASSERT_EQ(read->initWithScrapData(scrap), 0);
    VSmartPtr<VMutableArray> types = read->types();
    ASSERT_EQ(types->count(), 3);
    EXPECT_STREQ(types->objectAtIndex(0).cast<VString>()->UTF8String(), "public.png");
    std::string dynamic = types->objectAtIndex(1).cast<VString>()->UTF8String();
    // A dynamic type does not keep its name: the reader puts one of its own, beginning with
    // "dyn.kt-", in the same place. The data must be looked up under the new name.
    EXPECT_EQ(dynamic.rfind("dyn.kt-", 0), 0u) << dynamic;
    EXPECT_GE(dynamic.size(), 7u + 12u);
    EXPECT_EQ(text(read->dataForType(str(dynamic))), "x");
    // No tags were set on the source container; these four were generated while writing.
    EXPECT_EQ(read->tagsForType(str("public.png"))->count(), 4);
    EXPECT_FALSE(read->dataForType(str("org.example.none")));

    // A group of no flavors is followed by the next group; a length past the
    // end keeps what was read.
    VSmartPtr<VMutableData> groups = VMutableData::dataWithBytes("\0\0\0\0", 4);
    groups->appendData(scrap.get());
    // Announces one flavor whose type name is 255 bytes long, and then the data ends. The length
    // is passed explicitly because the literal contains zero bytes.
    groups->appendBytes("\0\0\0\1\0\0\0\xff", 8);
    ASSERT_EQ(read->initWithScrapData(groups), 0);
    EXPECT_EQ(read->types()->count(), 3);

    // File URLs become paths, not types.
    VSmartPtr<KTClipboard> files = newObject<KTClipboard>();
    files->addType(str("public.file-url"), bytes("file:///tmp/a%20b"));
    ASSERT_EQ(read->initWithScrapData(files->scrapData()), 0);
    // The container held three types from the previous reading, so being empty now shows that
    // reading replaces the old content and does not add to it.
    EXPECT_TRUE(read->isEmpty());
    ASSERT_EQ(read->filePaths()->count(), 1);
    EXPECT_STREQ(read->filePaths()->objectAtIndex(0).cast<VString>()->UTF8String(), "/tmp/a b");
}

TEST(KTClipboardTest, TheMessageRecordCarriesTypesAndDataOnly)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->addType(str("public.png"), nullptr);
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    ASSERT_EQ(KTClipboard::encodeToField(clipboard.get(), encoder.get(), 2), 0);
    // The outer field is number 2, and inside it the name is field 0 and the data field 1, here
    // with length 0. Lengths appear doubled: the name's ten bytes as hex 14, which is 20, and the
    // record's fourteen bytes as hex 1c, which is 28.
    EXPECT_STREQ(encoder->data()->hexString()->UTF8String(), "2c1c08147075626c69632e706e671600");

    VSmartPtr<VBinaryEncoder> empty = newObject<VBinaryEncoder>();
    // A null container still writes its field, with an empty body, so the receiver finds the field
    // there.
    ASSERT_EQ(KTClipboard::encodeToField(nullptr, empty.get(), 2), 0);
    EXPECT_STREQ(empty->data()->hexString()->UTF8String(), "2c00");

    // A type on the wire twice is kept once; empty bytes mean no data.
    VSmartPtr<VBinaryEncoder> twice = newObject<VBinaryEncoder>();
    // The record is built by hand, since a container cannot hold a type twice. The child has to be
    // complete before it is written into field 2.
    VSmartPtr<MDataEncoder> child = twice->createEncoder();
    ASSERT_EQ(child->writeString(VSTR("public.rtf"), 0), 0);
    ASSERT_EQ(child->writeBytes("ab", 2, 1), 0);
    ASSERT_EQ(child->writeString(VSTR("public.rtf"), 0), 0);
    ASSERT_EQ(child->writeBytes("cd", 2, 1), 0);
    ASSERT_EQ(child->writeString(VSTR("public.png"), 0), 0);
    ASSERT_EQ(child->writeBytes(nullptr, 0, 1), 0);
    ASSERT_EQ(twice->writeEncoder(child.get(), 2), 0);
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    ASSERT_EQ(decoder->setData(twice->data()->bytes(), twice->data()->length()), 0);
    VSmartPtr<KTClipboard> decoded = newObject<KTClipboard>();
    ASSERT_EQ(decoded->decodeFromField(decoder.get(), 2), 0);
    EXPECT_EQ(decoded->types()->count(), 2);
    // The later data wins for a repeated type.
    EXPECT_EQ(text(decoded->dataForType(str("public.rtf"))), "cd");
    EXPECT_TRUE(decoded->containsType(str("public.png")));
    EXPECT_FALSE(decoded->dataForType(str("public.png")));
    // A missing field fails with -9 and leaves the container empty.
    EXPECT_EQ(decoded->decodeFromField(decoder.get(), 3), -9);
    EXPECT_TRUE(decoded->isEmpty());
}

TEST(KTClipboardTest, TheDescriptionNamesTypesAndLengthsButNeverTheBytes)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->addType(str("public.rtf"), nullptr);
    // A container without data has no "contents" part in its description.
    EXPECT_EQ(std::string(clipboard->description()->UTF8String()).find("contents"), std::string::npos);
    ASSERT_EQ(clipboard->setString(str("hunter2-secret")), 0);
    std::string description = clipboard->description()->UTF8String();
    // The text has 14 characters, one byte each in UTF-8.
    EXPECT_NE(description.find("public.utf8-plain-text: 14 bytes"), std::string::npos) << description;
    EXPECT_EQ(description.find("hunter2"), std::string::npos) << description;
    // These are the hexadecimal digits of "hunt", so a dump of the UTF-8 bytes would be noticed as
    // well as the plain text.
    EXPECT_EQ(description.find("68756e74"), std::string::npos) << description;
}

// The clipboard's byte formats against python3's coders: the channel's
// messages (python3-protobuf varints), the scrap data (struct), the file
// list (plistlib) and the device-independent bitmap (python3-pil).
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Five steps up from a folder at this test's depth, Engine/KTP/Modules/Clipboard/test, reach the
// root that holds testing/.
const std::string kCodec = std::string(KTP_CLIPBOARD_TEST_DIR) + "/../../../../../testing/ktp/clipboard_codec.py";

// Null data and empty data both give "", so a type without data can't be told from one with zero
// bytes in the JSON.
std::string hexOf(const VData* data) { return data ? data->hexString()->UTF8String() : ""; }

// Quotes and backslashes are escaped and other bytes pass as they are. UTF-8 text stays valid, but
// a newline or other control character in the text would make invalid JSON.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Runs one command of the codec script with the input as its standard input and returns what it
// printed, final newline included. A nonzero exit marks the test failed but still returns the
// output.
std::string runCodec(const std::vector<std::string>& arguments, const std::string& input)
{
    std::string in = writeTestFile("codec-input.json", input);
    // The inline program turns a file into standard input. Its argv is -c, the input file, the
    // script, then the arguments; it opens argv[1] as stdin and drops the first two, so the script
    // sees its own path as argv[0], as in a direct run.
    std::vector<std::string> command = { testPython(), "-c",
        "import runpy, sys; sys.stdin = open(sys.argv[1]); sys.argv = sys.argv[2:]; runpy.run_path(sys.argv[0], run_name='__main__')",
        in, kCodec };
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(runTestCommand(command, &output), 0);
    return output;
}

// Gives the bare message, without the length that goes before each message on the channel.
std::string encodeHex(KTPClipboardMessage* message)
{
    VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
    EXPECT_EQ(message->encode(encoder.get()), 0);
    return hexOf(encoder->data().get());
}

// Builds an array of [type, hex] pairs rather than an object, so the order of types() is kept for
// the comparison.
std::string clipboardJSON(const KTClipboard* clipboard)
{
    std::string out = "[";
    VSmartPtr<VMutableArray> types = clipboard->types();
    for (int64_t i = 0; i < types->count(); ++i) {
        VSmartPtr<VString> type = types->objectAtIndex(i).cast<VString>();
        out += std::string(i ? "," : "") + "[" + jsonString(type->UTF8String()) + "," + jsonString(hexOf(clipboard->dataForType(type).get()))
            + "]";
    }
    return out + "]";
}

VSmartPtr<KTClipboard> sample()
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    // The accented letter takes two bytes, so the text has five characters but six bytes; a length
    // counted in characters would show up.
    EXPECT_EQ(clipboard->setString(VSTR("h\xc3\xa9llo")), 0);
    clipboard->addType(VSTR("public.png"), nullptr);
    // A length of 300 is more than the seven bits of one varint byte hold (127), so a length of
    // two bytes is covered too.
    std::string big(300, 'x');
    clipboard->addType(VSTR("public.html"), VData::dataWithBytes(big.data(), big.size()));
    return clipboard;
}

}

// Encodes each kind of message here and hands the hex to Python beside a JSON account of what it
// should hold. The decoders are then tried on fixed bytes, good and bad.
TEST(KTPClipboardCrossCheckTest, EveryMessageAgainstPythonsCoder)
{
    std::string cases = "[";
    // The size is 1 while only the opening bracket is there, so the first case gets no comma
    // before it.
    auto add = [&](const std::string& hex, const std::string& message) {
        cases += std::string(cases.size() > 1 ? "," : "") + "{\"hex\":" + jsonString(hex) + ",\"message\":" + message + "}";
    };
    VSmartPtr<VMutableDictionary> caps = VMutableDictionary::dictionary();
    caps->setBoolForKey(true, VSTR("autoSyncAvailable"));
    caps->setBoolForKey(true, VSTR("getSetAvailable"));
    caps->setBoolForKey(true, VSTR("supportsPromises"));
    caps->setBoolForKey(false, VSTR("files"));
    for (uint8_t type : { kKTPClipboardMessageClientCaps, kKTPClipboardMessageServerCaps }) {
        VSmartPtr<KTPClipboardMessageCaps> message = newObject<KTPClipboardMessageCaps>(type, caps.cast<VDictionary>());
        std::string json = "{\"type\":" + std::to_string(type) + ",\"caps\":[";
        VSmartPtr<VMutableArray> keys = caps->allKeys();
        for (int64_t i = 0; i < keys->count(); ++i) {
            VSmartPtr<VString> key = keys->objectAtIndex(i).cast<VString>();
            // Booleans are written as the numbers 1 and 0.
            json += std::string(i ? "," : "") + "[" + jsonString(key->UTF8String()) + ","
                + std::to_string(caps->objectForKeyAsNumber(key.get())->longLongValue()) + "]";
        }
        add(encodeHex(message.get()), json + "]}");
    }
    VSmartPtr<KTClipboard> clipboard = sample();
    // The transaction 4000000000 fits 32 unsigned bits but is above 2147483647, so a signed 32-bit
    // step on the way would change it.
    for (uint8_t type : { kKTPClipboardMessagePromises, kKTPClipboardMessageDataRequest, kKTPClipboardMessageData }) {
        VSmartPtr<KTPClipboardMessageWithClipboard> message
            = newObject<KTPClipboardMessageWithClipboard>(type, 4000000000u, clipboard);
        add(encodeHex(message.get()), "{\"type\":" + std::to_string(type) + ",\"transaction\":4000000000,\"clipboard\":"
                + clipboardJSON(clipboard.get()) + "}");
    }
    VSmartPtr<KTPClipboardMessageStatus> status = newObject<KTPClipboardMessageStatus>(7, 6);
    add(encodeHex(status.get()), "{\"type\":5,\"transaction\":7,\"status\":6}");
    cases += "]";
    // Two caps messages, three with a clipboard and one status make the six. The count in the
    // answer shows that the script went through the whole list.
    EXPECT_EQ(runCodec({ "messages" }, cases), "ok 6\n");

    // The worked bytes, read back through our decoders.
    VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
    // The two literals join into one hex string. The first has seven digits, so the split falls
    // inside a byte and neither half can be read alone.
    VSmartPtr<VData> worked = VData::dataWithHexCString("0006100" "22c1c08147075626c69632e706e671600");
    ASSERT_EQ(decoder->setData(worked->bytes(), worked->length()), 0);
    VSmartPtr<KTPClipboardMessageDataRequest> request = newObject<KTPClipboardMessageDataRequest>();
    ASSERT_EQ(request->decode(decoder.get()), 0);
    EXPECT_EQ(request->transaction(), 1u);
    EXPECT_STREQ(request->clipboard()->types()->objectAtIndex(0).cast<VString>()->UTF8String(), "public.png");

    // Caps with unequal counts, and records without their fields.
    struct Bad {
        const char* hex;
        int32_t expected;
        // Picks the class that decodes the bytes in the loop below: 0 for client caps, 4 for data,
        // otherwise status.
        uint8_t type;
    };
    const Bad bad[] = { { "0000" "180261", -1, 0 }, { "0004", -9, 4 }, { "00041002", -9, 4 }, { "000a1002", -9, 5 },
        { "00041002" "2802", -9, 4 } };
    for (const Bad& item : bad) {
        VSmartPtr<VData> bytes = VData::dataWithHexCString(item.hex);
        VSmartPtr<VBinaryDecoder> reader = newObject<VBinaryDecoder>();
        // Taking the bytes must succeed, since it is decode that has to refuse them. The hex in
        // the failure text tells which row it was.
        ASSERT_EQ(reader->setData(bytes->bytes(), bytes->length()), 0) << item.hex;
        VSmartPtr<KTPClipboardMessage> message;
        if (item.type == 0)
            message = newObject<KTPClipboardMessageClientCaps>();
        else if (item.type == 4)
            message = newObject<KTPClipboardMessageData>();
        else
            message = newObject<KTPClipboardMessageStatus>();
        EXPECT_EQ(message->decode(reader.get()), item.expected) << item.hex;
    }
}

// Checks three formats in turn: scrap data against a JSON description, a file list in both
// directions, and a bitmap made from the same PNG by both sides.
TEST(KTPClipboardCrossCheckTest, ScrapDataFileListsAndBitmapsAgainstPython)
{
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    clipboard->addType(VSTR("public.png"), VData::dataWithHexCString("89504e47"));
    clipboard->addType(VSTR("dyn.ah62d4rv4gu8y"), VData::dataWithHexCString("01"));
    // The dictionary that addType returns is the clipboard's own entry: the tags set on it below
    // have to appear in the scrap data.
    VSmartPtr<VMutableDictionary> own = clipboard->addType(VSTR("org.example.tagged"), nullptr);
    VSmartPtr<VMutableDictionary> tag = VMutableDictionary::dictionary();
    tag->setObjectForKey(VSTR("public.mime-type"), VSTR("tagClass"));
    tag->setObjectForKey(VSTR("application/x-example"), VSTR("tag"));
    own->setObjectForKey(VArray::arrayWithObject(tag.get()), VSTR("tags"));
    // Each type is listed as its name, its [class, tag] pairs and its hex. The first has tags that
    // were not set here, the dynamic one has none, and the third has the one added above and no
    // data.
    std::string types = "[[\"public.png\",[[\"com.apple.ostype\",\"PNGf\"],[\"com.apple.nspboard-type\",\"Apple PNG pasteboard type\"],"
                        "[\"public.filename-extension\",\"png\"],[\"public.mime-type\",\"image/png\"]],\"89504e47\"],"
                        "[\"dyn.ah62d4rv4gu8y\",[],\"01\"],[\"org.example.tagged\",[[\"public.mime-type\",\"application/x-example\"]],\"\"]]";
    EXPECT_EQ(runCodec({ "scrap" }, "{\"hex\":" + jsonString(hexOf(clipboard->scrapData().get())) + ",\"types\":" + types + "}"),
        "ok\n");

    std::string first = writeTestFile("one.txt", "first contents");
    VSmartPtr<VMutableArray> paths = VMutableArray::array();
    paths->addObject(VString::stringWithUTF8String(first.c_str()));
    paths->addObject(VSTR("/nonexistent/two"));
    VSmartPtr<KTClipboard> files = newObject<KTClipboard>();
    // A path that can't be read does not fail the call; its entry shows up below with the size -1.
    ASSERT_EQ(files->setFiles(paths.cast<VArray>()), 0);
    std::string output = runCodec({ "plist" }, "{\"hex\":" + jsonString(hexOf(files->dataForType(VSTR("com.velmor.files")).get())) + "}");
    // With a start position of 0, rfind matches at the front alone, so this is a test for a
    // prefix. "first contents" gives the 14. The assertion has to hold before the text after
    // "written " is cut out.
    ASSERT_EQ(output.rfind("one.txt 14\ntwo -1\nwritten ", 0), 0u) << output;
    std::string written = output.substr(output.find("written ") + 8);
    // Drops the newline of the script's output, which is no hex digit.
    written.pop_back();
    VSmartPtr<KTClipboard> back = newObject<KTClipboard>();
    back->addType(VSTR("com.velmor.files"), VData::dataWithHexString(VString::stringWithUTF8String(written.c_str())));
    ASSERT_TRUE(back->files());
    VSmartPtr<VDictionary> entry = back->files()->objectAtIndex(0).cast<VDictionary>();
    EXPECT_STREQ(entry->objectForKeyAsString(VSTR("name"))->UTF8String(), "from python");
    // The contents begin with a zero byte, so a reader that took them for a C string would come
    // out empty.
    EXPECT_EQ(hexOf(entry->objectForKeyAs<VData>(VSTR("contents")).get()), "0001707974686f6e");

    std::string png = hostPath("/tmp/small.png");
    // These two commands take no JSON, so they run without runCodec. The first writes the PNG that
    // both the script and the clipboard then convert.
    ASSERT_EQ(runTestCommand({ testPython(), kCodec, "makepng", png }), 0);
    std::string expected;
    ASSERT_EQ(runTestCommand({ testPython(), kCodec, "dib", png }, &expected), 0);
    // The printed hex ends with a newline, which hexOf does not give.
    expected.pop_back();
    VSmartPtr<KTClipboard> image = newObject<KTClipboard>();
    ASSERT_EQ(image->setPNG(VData::dataWithContentsOfFile(VString::stringWithUTF8String(png.c_str()))), 0);
    VSmartPtr<VData> dib = image->dib();
    ASSERT_TRUE(dib);
    EXPECT_EQ(hexOf(dib.get()), expected);
    EXPECT_TRUE(image->hasDIB());
}

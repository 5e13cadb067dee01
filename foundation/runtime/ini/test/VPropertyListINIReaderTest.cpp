#include "foundation/runtime/ini/VPropertyListINIReader.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string text(const VString* string)
{
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

VSmartPtr<VString> str(const std::string& value)
{
    return VString::stringWithCString(value.c_str());
}

std::map<std::string, std::string> pairs(const VDictionary* dictionary)
{
    std::map<std::string, std::string> out;
    VSmartPtr<VMutableArray> keys = dictionary->allKeys();
    for (int64_t i = 0; i < keys->count(); ++i) {
        VObject* key = keys->rawObjectAtIndex(i);
        out[text(vCast<VString>(key))] = text(dictionary->objectForKeyAsString(key).get());
    }
    return out;
}

VSmartPtr<VDictionary> read(const std::string& value, VPropertyListINIError* error = nullptr)
{
    return VPropertyListINIReader::propertyListFromData(VData::dataWithBytes(value.data(), value.size()), error);
}

}

TEST(VPropertyListINIReader, Registered)
{
    EXPECT_GE(VClassFactory::count<VPropertyListINIReader>(), 1);
}

TEST(VPropertyListINIReader, ReadsLines)
{
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* input;
        Map expected;
    };
    std::vector<Case> cases = {
        { "key = value\n", { { "key", "value" } } },
        { "a=b=c\n", { { "a", "b=c" } } },
        { "; comment\n\n   \nempty=\n", { { "empty", "" } } },
        { "x=1\r\ny = 2\r\n", { { "x", "1" }, { "y", "2" } } },
        { "x=1\ny = 2\n", { { "x", "1" }, { "y", "2" } } },
        { "k=1\nk=2", { { "k", "2" } } },
        { "  ;indented comment\nname=\xC3\xA9t\xC3\xA9\n", { { "name", "\xC3\xA9t\xC3\xA9" } } },
    };
    for (const Case& c : cases) {
        VSmartPtr<VDictionary> result = read(c.input);
        ASSERT_TRUE(result) << c.input;
        EXPECT_EQ(pairs(result.get()), c.expected) << c.input;
    }
}

TEST(VPropertyListINIReader, FailingLines)
{
    struct Case {
        const char* input;
        int64_t line;
        const char* text;
    };
    std::vector<Case> cases = {
        { "a=1\n[section]\nb=2\n", 2, "[section]" },
        { "=value\n", 1, "=value" },
        { "ok=1\n\n   = value  \n", 3, "= value" },
        { "word\n", 1, "word" },
    };
    for (const Case& c : cases) {
        VPropertyListINIError error;
        EXPECT_FALSE(read(c.input, &error)) << c.input;
        EXPECT_EQ(error.line, c.line) << c.input;
        EXPECT_EQ(text(error.text.get()), c.text) << c.input;
    }
    VPropertyListINIError error;
    error.line = 7;
    EXPECT_FALSE(read("", &error));
    EXPECT_EQ(error.line, -1);
    EXPECT_FALSE(error.text);
    EXPECT_FALSE(read("a=\xFF\xFE\n", &error));
    EXPECT_EQ(error.line, -1);
    EXPECT_FALSE(VPropertyListINIReader::propertyListFromFile(str("/nonexistent/file.ini")));
}

TEST(VPropertyListINIReader, WritesText)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(VNumber::numberWithBool(true), str("flag"));
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    list->addObject(str("a"));
    list->addObject(str("b"));
    dictionary->setObjectForKey(list, str("list"));
    dictionary->setObjectForKey(VMutableDictionary::dictionary(), str("nested"));
    dictionary->setObjectForKey(VDate::dateWithComponents(2, 3, 2024, 4, 5, 6, true), str("when"));
    VSmartPtr<VMutableArray> order = VMutableArray::array();
    order->addObject(str("when"));
    order->addObject(str("missing"));
    order->addObject(str("list"));

    VSmartPtr<VString> plain = VPropertyListINIReader::textForPropertyList(dictionary.get(), order.get(), nullptr,
        nullptr, false);
    // The ordered keys first, then the others; the nested dictionary is left out.
    EXPECT_EQ(text(plain.get()), "\nwhen=2024-03-02T04:05:06\nlist=a,b\nflag=true\n");

    VSmartPtr<VMutableDictionary> comments = VMutableDictionary::dictionary();
    comments->setObjectForKey(str("about\r\nthe list"), str("list"));
    VSmartPtr<VString> commented = VPropertyListINIReader::textForPropertyList(dictionary.get(), order.get(),
        str("Settings\nsecond line").get(), comments.get(), true);
    EXPECT_EQ(text(commented.get()),
        "; Settings\r\n;second line\r\n\r\nwhen=2024-03-02T04:05:06\r\n\r\n; about\r\n;the list\r\nlist=a,b\r\n"
        "\r\nflag=true\r\n");

    VSmartPtr<VMutableArray> nestedList = VMutableArray::array();
    nestedList->addObject(list);
    VSmartPtr<VMutableDictionary> unsupported = VMutableDictionary::dictionary();
    unsupported->setObjectForKey(nestedList, str("deep"));
    unsupported->setObjectForKey(str("v"), list);
    unsupported->setObjectForKey(VNumber::numberWithInt(-3), VNumber::numberWithInt(7));
    EXPECT_EQ(text(VPropertyListINIReader::textForPropertyList(unsupported.get(), nullptr, nullptr, nullptr, false)
                       .get()),
        "\n7=-3\n");
    EXPECT_FALSE(VPropertyListINIReader::textForPropertyList(str("no").get(), nullptr, nullptr, nullptr, false));
    EXPECT_NE(VPropertyListINIReader::writeToFile(str("no").get(), nullptr, nullptr, nullptr, str("/tmp/x"), false), 0);
}

// Entries that would read back as something else are left out.
TEST(VPropertyListINIReader, LeavesOutEntriesThatWouldNotReadBack)
{
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    dictionary->setObjectForKey(str("1"), str("a=b"));
    dictionary->setObjectForKey(str("2"), str(";hidden"));
    dictionary->setObjectForKey(str("3"), str("line\nbreak"));
    dictionary->setObjectForKey(str("4"), str("cr\rkey"));
    dictionary->setObjectForKey(str("x\nplanted=yes"), str("value"));
    dictionary->setObjectForKey(str("5"), str("   "));
    dictionary->setObjectForKey(str("kept"), str("good"));
    VSmartPtr<VString> written = VPropertyListINIReader::textForPropertyList(dictionary.get(), nullptr, nullptr,
        nullptr, false);
    EXPECT_EQ(text(written.get()), "\ngood=kept\n");
}

// What the writer exports, python3's configparser reads as the same pairs.
TEST(VPropertyListINIReader, ExportReadsBackHereAndInPython)
{
    std::string folder = makeTestFolder("ini-export");
    std::string path = folder + "/export.ini";
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    std::map<std::string, std::string> expected = {
        { "Server", "hub.example.invalid:443" },
        { "Empty", "" },
        { "Equation", "a=b" },
        { "Unicode", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" },
        { "Port", "5900" },
        { "MixedCase", "x;y" },
    };
    for (const auto& [key, value] : expected)
        dictionary->setObjectForKey(str(value), str(key));
    VSmartPtr<VMutableDictionary> comments = VMutableDictionary::dictionary();
    comments->setObjectForKey(str("The hub\nto use"), str("Server"));
    comments->setObjectForKey(str("Port = comment"), str("Port"));
    ASSERT_EQ(VPropertyListINIReader::writeToFile(dictionary.get(), nullptr, str("Exported settings\nv1").get(),
                  comments.get(), str(path), false),
        0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    VSmartPtr<VDictionary> back = VPropertyListINIReader::propertyListFromFile(str(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(pairs(back.get()), expected);

    std::string script = "import configparser, sys\n"
                         "p = configparser.ConfigParser(delimiters=('=',), comment_prefixes=(';',),"
                         " interpolation=None, strict=False)\n"
                         "p.optionxform = str\n"
                         "p.read_string('[d]\\n' + open(sys.argv[1], encoding='utf-8').read())\n"
                         "for k, v in sorted(p['d'].items()):\n"
                         "    sys.stdout.buffer.write((k + '\\t' + v + '\\n').encode())\n";
    std::string output;
    ASSERT_EQ(runTestCommand({ "/usr/bin/python3", "-c", script, path }, &output), 0);
    std::string wanted;
    for (const auto& [key, value] : expected)
        wanted += key + "\t" + value + "\n";
    EXPECT_EQ(output, wanted);
}

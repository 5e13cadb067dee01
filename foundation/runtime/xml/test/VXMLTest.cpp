/*
 * Checks the XML parser and emitter by feeding in small documents and comparing whole results as
 * strings. Parsed trees are flattened by a recursive outline, and event mode is observed through a
 * recording delegate that can also abort the parse. Failures are read from return codes, from the
 * parser's status and from the shared logger's memory lines. The last test exchanges files with
 * the xmllint tool, so it needs that program and a writable test folder.
 */
#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/xml/VXMLElement.h"
#include "foundation/runtime/xml/VXMLEmitter.h"
#include "foundation/runtime/xml/VXMLParser.h"
#include "foundation/system/VLogger.h"
#include "testing/main/VTestCommand.h"
#include "testing/peers/VTestCertificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A missing string becomes "(null)", so a comparison fails with readable output instead of
// dereferencing an empty pointer.
std::string text(const VSmartPtr<VString>& string)
{
    return string ? std::string(string->UTF8String()) : std::string("(null)");
}

// The length is passed explicitly, so the data does not depend on a terminating zero.
VSmartPtr<VData> bytes(const std::string& value)
{
    return VData::dataWithBytes(value.data(), value.size());
}

VSmartPtr<VString> str(const char* value)
{
    return VString::stringWithCString(value);
}

// The pointer is borrowed from the tree, so whatever holds the tree must outlive its use.
VXMLElement* child(const VXMLElement* element, int64_t index)
{
    return vCast<VXMLElement>(element->children()->rawObjectAtIndex(index));
}

// The tree in a compact form: name[attr=value,...](text){children}.
std::string outline(const VXMLElement* element)
{
    // Text and children are written separately, so the outline does not show where text stood
    // between child elements. With no attributes, text or children the result is the bare name.
    std::string out = text(element->name());
    VSmartPtr<VMutableArray> keys = element->attributes()->allKeys();
    std::vector<std::string> pairs;
    for (int64_t i = 0; i < keys->count(); ++i) {
        VObject* key = keys->rawObjectAtIndex(i);
        pairs.push_back(text(vCast<VString>(key)->copyAsString()) + "="
            + text(element->attributes()->objectForKeyAsString(key)));
    }
    // Sorting by the "key=value" string makes the outline independent of the order in which
    // allKeys lists the keys.
    std::sort(pairs.begin(), pairs.end());
    if (!pairs.empty()) {
        out += "[";
        for (size_t i = 0; i < pairs.size(); ++i)
            out += (i ? "," : "") + pairs[i];
        out += "]";
    }
    // Tests for presence, not length: an element with an empty string would show "()", one without
    // text shows nothing.
    if (element->text())
        out += "(" + text(element->text()) + ")";
    if (element->children()->count()) {
        out += "{";
        for (int64_t i = 0; i < element->children()->count(); ++i)
            out += (i ? " " : "") + outline(child(element, i));
        out += "}";
    }
    return out;
}

// Counts matching lines in the shared logger. Other code may have logged the same text earlier, so
// callers compare the count before and after an action. A missing line array counts as zero.
int64_t logLinesHolding(const std::string& wanted)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        if (line && std::string(line->UTF8String()).find(wanted) != std::string::npos)
            ++count;
    }
    return count;
}

// Turns events into strings such as "start a 1", where the number is the attribute count, so that
// a whole parse can be compared with one expected vector.
class Recorder : public VObject, public MXMLParserDelegate {
    V_OBJECT(Recorder, VObject, MXMLParserDelegate)
public:
    void didStartElement(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& attributes) override
    {
        // The event is recorded before the abort check, so the event that triggers the abort is
        // itself in the list.
        events.push_back("start " + text(name) + " " + std::to_string(attributes->count()));
        if (abortAt == events.size())
            parser->abort();
    }
    void didEndElement(const VSmartPtr<VString>& name) override { events.push_back("end " + text(name)); }
    void foundCharacters(const VSmartPtr<VString>& value) override { events.push_back("text " + text(value)); }
    void parseErrorOccurred(const VSmartPtr<VString>& message) override { events.push_back("error " + text(message)); }

    std::vector<std::string> events;
    // The number of recorded events at which to abort. It is tested only after a start event, so
    // it must be the position of one; 0 disables it because the list already holds at least one
    // entry by then. With any other value, parser must be set.
    size_t abortAt = 0;
    VXMLParser* parser = nullptr;
};

}

TEST(VXMLParser, RegisteredClasses)
{
    // Lower bounds are used, so further registrations of the same class do not break the test.
    EXPECT_GE(VClassFactory::count<VXMLParser>(), 1);
    EXPECT_GE(VClassFactory::count<VXMLElement>(), 1);
    EXPECT_GE(VClassFactory::count<VXMLDocument>(), 1);
    EXPECT_GE(VClassFactory::count<VXMLEmitter>(), 1);
}

TEST(VXMLParser, BuildsTreeOfRootWithTwoTextChildren)
{
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(bytes("<root a=\"1\"><x>one</x><y>two &amp; more</y></root>"));
    ASSERT_EQ(parser->parse(), 0);
    VSmartPtr<VXMLDocument> root = parser->rootElement();
    ASSERT_TRUE(root);
    // The entity &amp; arrives decoded as a plain "&", and the children keep document order.
    EXPECT_EQ(outline(root.get()), "root[a=1]{x(one) y(two & more)}");
    // The document must answer to the class keys of both the element and the node.
    EXPECT_TRUE(root->castTo(VXMLElement::classKey()) && root->castTo(VXMLNode::classKey()));
}

TEST(VXMLParser, CharacterDataJoinedAndWhitespaceKept)
{
    // Entities and a line break make expat deliver the text in several pieces.
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(bytes("<r><a><b>x</b>\n  <c/>\n</a><t>a&lt;b&#x1F600;c\nd</t></r>"));
    ASSERT_EQ(parser->parse(), 0);
    VXMLElement* a = child(parser->rootElement().get(), 0);
    // The pieces around the children are joined: "\n  " before c and "\n" after it. The "x"
    // belongs to b and is left out.
    EXPECT_EQ(text(a->text()), "\n  \n");
    // U+1F600 becomes the four UTF-8 bytes F0 9F 98 80. The literal is split before "c" because c
    // is a hex digit and would otherwise be read as part of the \x80 escape.
    EXPECT_EQ(text(child(parser->rootElement().get(), 1)->text()), "a<b\xF0\x9F\x98\x80" "c\nd");
    // Text directly inside the root goes to the element the document was made
    // from, not to the document.
    VSmartPtr<VXMLParser> second = VXMLParser::initWithData(bytes("<r>top<a/></r>"));
    ASSERT_EQ(second->parse(), 0);
    EXPECT_FALSE(second->rootElement()->text());
}

TEST(VXMLParser, FailuresAndAbort)
{
    // Needed before the first count, since logLinesHolding reads the lines the logger keeps in
    // memory.
    VLogger::sharedLogger()->setMemoryLogLines(200);
    VSmartPtr<VXMLParser> empty = VXMLParser::initWithData(VData::dataWithBytes("", 0));
    EXPECT_EQ(empty->parse(), -1);
    EXPECT_EQ(empty->status(), 0); // returned before any expat parser was made
    EXPECT_EQ(VXMLParser::initWithData(nullptr)->parse(), -1);

    // The closing tag that does not match stands on the second line of the input, hence "at 2".
    int64_t before = logLinesHolding("Parse error mismatched tag at 2");
    VSmartPtr<VXMLParser> bad = VXMLParser::initWithData(bytes("<a>\n<b></a>"));
    EXPECT_EQ(bad->parse(), -1);
    EXPECT_EQ(bad->status(), -1);
    EXPECT_EQ(logLinesHolding("Parse error mismatched tag at 2"), before + 1);

    VSmartPtr<Recorder> recorder = newObject<Recorder>();
    VSmartPtr<VXMLParser> events = VXMLParser::initWithData(bytes("<a><b/><c/><d/></a>"));
    recorder->parser = events.get();
    // "start a 0" is event 1 and "start b 0" is event 2, so the abort comes inside the callback
    // for b. Even the end of the empty element b must then be dropped, and the parse answers -3.
    recorder->abortAt = 2;
    EXPECT_EQ(events->parseWithDelegate(recorder.get()), -3);
    EXPECT_EQ(recorder->events, (std::vector<std::string> { "start a 0", "start b 0" }));

    VSmartPtr<Recorder> errors = newObject<Recorder>();
    VSmartPtr<VXMLParser> broken = VXMLParser::initWithData(bytes("<a x='1'>hi<b></a>"));
    EXPECT_EQ(broken->parseWithDelegate(errors.get()), -1);
    // The gathered "hi" is delivered before the next start event. The mismatch then arrives as an
    // error event, with no end events for the open elements a and b.
    EXPECT_EQ(errors->events, (std::vector<std::string> { "start a 1", "text hi", "start b 0", "error mismatched tag" }));
}

TEST(VXMLParser, BoundsNestingAndEntities)
{
    std::string deep;
    // Exactly kMaxDepth levels, the deepest nesting that must still parse.
    for (int i = 0; i < 256; ++i)
        deep += "<e>";
    for (int i = 0; i < 256; ++i)
        deep += "</e>";
    EXPECT_EQ(VXMLParser::initWithData(bytes(deep))->parse(), 0);
    // One more level makes 257, which must fail although the document is well formed.
    std::string deeper = "<e>" + deep + "</e>";
    EXPECT_EQ(VXMLParser::initWithData(bytes(deeper))->parse(), -1);
    std::string endless;
    // These tags are never closed, so the input is malformed as well as too deep. The check is
    // that input of this size still comes back with -1.
    for (int i = 0; i < 100000; ++i)
        endless += "<e>";
    EXPECT_EQ(VXMLParser::initWithData(bytes(endless))->parse(), -1);

    // Entity amplification is refused by expat's own limits.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    char previous = 'a';
    // Entity a holds 10 characters and each later one names its predecessor ten times: b expands
    // to 100 characters, and j, nine steps after a, to 10^10. The input itself stays tiny.
    for (char name = 'b'; name <= 'j'; ++name) {
        laughs += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += std::string("&") + previous + ";";
        laughs += "\">";
        previous = name;
    }
    laughs += "]><l>&j;</l>";
    EXPECT_EQ(VXMLParser::initWithData(bytes(laughs))->parse(), -1);

    // An external entity is never loaded: its reference yields no text.
    std::string folder = makeTestFolder("xml-entity");
    // The file really exists, so the entity's address leads to readable content and the check does
    // not pass merely because nothing was there.
    std::ofstream(folder + "/secret.txt") << "secret";
    std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + folder
        + "/secret.txt\">]><r>&s;</r>";
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(bytes(external));
    (void)parser->parse();
    // The return value above is ignored because the test accepts either outcome, a failed parse
    // without a root or a finished one.
    VSmartPtr<VXMLDocument> root = parser->rootElement();
    EXPECT_TRUE(!root || text(root->text()).find("secret") == std::string::npos);
}

TEST(VXMLEmitter, WritesElementsAndEscapes)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> attributes;
        const char* text;
        const char* expected;
    };
    // Text has <, > and & escaped, while attribute values escape both quotes, < and & but leave >
    // alone. Input that already looks escaped is escaped again: "&amp;" becomes "&amp;amp;". With
    // at most one attribute per case, the expected string does not depend on dictionary order.
    std::vector<Case> cases = {
        { "e", {}, nullptr, "<e></e>" },
        { "e", { { "k", "v" } }, nullptr, "<e k='v'></e>" },
        { "t", {}, "<&>", "<t>&lt;&amp;&gt;</t>" },
        { "t", {}, "&amp;", "<t>&amp;amp;</t>" },
        { "q", { { "k", "a'b\"c<d&e>f" } }, nullptr, "<q k='a&apos;b&quot;c&lt;d&amp;e>f'></q>" },
    };
    for (const Case& c : cases) {
        VSmartPtr<VXMLElement> element = VXMLElement::elementWithName(str(c.name));
        // The value comes first and the key second.
        for (const auto& [key, value] : c.attributes)
            element->attributes()->setObjectForKey(str(value), str(key));
        if (c.text)
            element->setText(str(c.text));
        EXPECT_EQ(text(element->xmlString()), c.expected);
    }

    // Children come first, then the text.
    VSmartPtr<VXMLElement> parent = VXMLElement::elementWithName(str("p"));
    // The text is set before the child is added, so the expected output shows that call order does
    // not decide the position.
    parent->setText(str("tail"));
    parent->children()->addObject(VXMLElement::elementWithName(str("c")));
    EXPECT_EQ(text(parent->xmlString()), "<p><c></c>tail</p>");
    VSmartPtr<VXMLDocument> document = VXMLDocument::documentWithElement(parent.get());
    EXPECT_EQ(text(document->xmlString()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<p><c></c>tail</p>");
    // The document shares the element's children array rather than holding a copy, so a change
    // through one is seen through the other.
    EXPECT_EQ(document->children().get(), parent->children().get());
    // The first 40 characters end just after the encoding name. ASCII output is declared as
    // iso-8859-1.
    EXPECT_EQ(text(document->xmlStringWithEncoding(kVStringEncodingASCII)).substr(0, 40),
        "<?xml version=\"1.0\" encoding=\"iso-8859-1");
    // The declared name drops the byte order: little-endian UTF-16 is "utf-16" and big-endian
    // UTF-32 is "utf-32".
    EXPECT_EQ(std::string(VXMLEmitter::encodingName(kVStringEncodingUTF16LE)), "utf-16");
    EXPECT_EQ(std::string(VXMLEmitter::encodingName(kVStringEncodingUTF32BE)), "utf-32");
    EXPECT_EQ(std::string(VXMLEmitter::encodingName(kVStringEncodingUnicode)), "utf-8");

    VSmartPtr<VXMLEmitter> emitter = VXMLEmitter::initWithEncoding(kVStringEncodingUTF8);
    // With true as the last argument the tag closes itself, whereas element writes an opening and
    // a closing tag even without content. appendRaw adds its text unescaped.
    emitter->startElement(str("a"), nullptr, true);
    emitter->element(str("b"), nullptr);
    emitter->appendRaw(str("<&>"));
    EXPECT_EQ(text(emitter->string()), "<a/><b></b><&>");
    // 4 bytes for "<a/>", 7 for "<b></b>" and 3 for "<&>".
    EXPECT_EQ(emitter->data()->length(), 14u);
    EXPECT_EQ(text(parent->description()).substr(0, 1), "p");
}

// libxml2 reads what the emitter writes, and the parser reads what libxml2
// writes.
TEST(VXMLEmitter, AgreesWithLibxml2)
{
    std::string folder = makeTestFolder("xml-libxml2");
    VSmartPtr<VXMLElement> item = VXMLElement::elementWithName(str("item"));
    item->attributes()->setObjectForKey(str("it's \"<odd>\" & \xC3\xA9"), str("title"));
    item->setText(str("1 < 2 & 3 > 2"));
    VSmartPtr<VXMLElement> rss = VXMLElement::elementWithName(str("rss"));
    rss->children()->addObject(item);
    VSmartPtr<VXMLDocument> document = VXMLDocument::documentWithElement(rss.get());
    std::string written = folder + "/written.xml";
    VSmartPtr<VData> data = document->xmlData();
    // Binary mode keeps the bytes on disk identical to the emitter's data.
    std::ofstream(written, std::ios::binary).write(reinterpret_cast<const char*>(data->bytes()), std::streamsize(data->length()));

    std::string title;
    ASSERT_EQ(runTestCommand({ "xmllint", "--xpath", "string(/rss/item/@title)", written }, &title), 0);
    // The tool ends its output with a line break that is not part of the value.
    while (!title.empty() && title.back() == '\n')
        title.pop_back();
    EXPECT_EQ(title, "it's \"<odd>\" & \xC3\xA9");
    std::string body;
    ASSERT_EQ(runTestCommand({ "xmllint", "--xpath", "string(/rss/item)", written }, &body), 0);
    while (!body.empty() && body.back() == '\n')
        body.pop_back();
    EXPECT_EQ(body, "1 < 2 & 3 > 2");

    std::string formatted;
    // Reformatting changes only the layout between elements, so the parser now reads a document
    // that the emitter did not write itself.
    ASSERT_EQ(runTestCommand({ "xmllint", "--format", written }, &formatted), 0);
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(bytes(formatted));
    ASSERT_EQ(parser->parse(), 0);
    VSmartPtr<VXMLDocument> root = parser->rootElement();
    // Whitespace added inside rss is text, not an element, so there is still exactly one child.
    ASSERT_EQ(root->children()->count(), 1);
    EXPECT_EQ(outline(child(root.get(), 0)), "item[title=it's \"<odd>\" & \xC3\xA9](1 < 2 & 3 > 2)");
}

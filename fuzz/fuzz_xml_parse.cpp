/*
 * Parses arbitrary bytes as XML twice, first into a tree and then as events, and aborts when a
 * promise of the parser is broken. A tree that parses is written out, parsed again and written
 * again, and both writings must match. The event pass runs on the same input and must end with the
 * same status.
 */
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/xml/VXMLElement.h"
#include "foundation/runtime/xml/VXMLParser.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

class Counter : public VObject, public MXMLParserDelegate {
    V_OBJECT(Counter, VObject, MXMLParserDelegate)
public:
    void didStartElement(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& attributes) override
    {
        check(name && attributes);
        // Counts the elements now open, the root included, so the bound holds for the deepest
        // start event.
        ++depth;
        check(depth <= VXMLParser::kMaxDepth);
    }
    void didEndElement(const VSmartPtr<VString>& name) override
    {
        check(name != nullptr);
        --depth;
    }
    void foundCharacters(const VSmartPtr<VString>& text) override { check(text != nullptr); }
    void parseErrorOccurred(const VSmartPtr<VString>& message) override { check(message != nullptr); }

    int32_t depth = 0;
};

}

// Arbitrary bytes as a document, in tree mode (the tree is written back and
// described, and what is written parses again into the same text) and in
// event mode (the events are balanced and stay within the nesting bound).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VSmartPtr<VData> input = VData::dataWithBytes(data, size);
    VSmartPtr<VXMLParser> parser = VXMLParser::initWithData(input);
    int32_t status = parser->parse();
    check(status == 0 || status == -1);
    if (status == 0) {
        VSmartPtr<VXMLDocument> root = parser->rootElement();
        check(root != nullptr);
        VSmartPtr<VString> written = root->xmlString();
        (void)root->description();
        VSmartPtr<VXMLParser> again = VXMLParser::initWithData(written->dataUsingEncoding(kVStringEncodingUTF8));
        check(again->parse() == 0);
        // The second writing is compared with the first, not with the input, since the writer may
        // spell the same document differently.
        check(again->rootElement()->xmlString()->isEqual(written.get()));
    }
    VSmartPtr<Counter> counter = newObject<Counter>();
    VSmartPtr<VXMLParser> events = VXMLParser::initWithData(input);
    int32_t eventStatus = events->parseWithDelegate(counter.get());
    check(eventStatus == status);
    // A failed parse may stop with elements still open, so the balance is checked only after
    // success.
    if (eventStatus == 0)
        check(counter->depth == 0);
    return 0;
}

#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class VData;
class VDictionary;
class VMutableArray;
class VMutableString;
class VString;
class VXMLDocument;
class VXMLElement;

// Receives the events of a parse in event mode, on the parsing thread, in
// document order.
class MXMLParserDelegate : public MObject {
    V_INTERFACE(MXMLParserDelegate, MObject)
public:
    virtual void didStartElement(const VSmartPtr<VString>& name, const VSmartPtr<VDictionary>& attributes) = 0;
    virtual void didEndElement(const VSmartPtr<VString>& name) = 0;
    virtual void foundCharacters(const VSmartPtr<VString>& text) = 0;
    virtual void parseErrorOccurred(const VSmartPtr<VString>& message) = 0;
};

// Parses XML bytes with expat, building a tree of VXMLElements under a
// VXMLDocument, or reporting events to a delegate. A parser object serves one
// parse: its status is never reset.
//
// The parse runs on the calling thread. The parser's recursive mutex guards
// its state and is let go while expat runs, so abort, from another thread or
// from a delegate, takes effect at the next event. Elements nested deeper
// than kMaxDepth fail the parse; no external entity is ever loaded, and
// expat's limits on entity amplification stay in force.
class VXMLParser : public VObject {
    V_OBJECT(VXMLParser, VObject)
public:
    static constexpr int32_t kMaxDepth = 256;

    VXMLParser();
    ~VXMLParser() override;

    static VSmartPtr<VXMLParser> initWithData(const VSmartPtr<VData>& data);
    // The whole file as the data; a file that cannot be read gives no data.
    static VSmartPtr<VXMLParser> initWithContentsOfFile(const VSmartPtr<VString>& path);

    // Builds the tree: 0, -1 for no data or a malformed document, -3 when
    // aborted.
    [[nodiscard]] int32_t parse();
    // The same, sending events to the delegate instead of building a tree.
    [[nodiscard]] int32_t parseWithDelegate(MXMLParserDelegate* delegate);
    void abort();

    VSmartPtr<VXMLDocument> rootElement() const;
    int32_t status() const;

private:
    struct Handlers;

    int32_t run();
    // Under the mutex: tells expat once to stop when aborted; answers whether
    // the event is to be dropped.
    bool stopIfAborted();

    mutable VMutexInlineRec m_mutex;
    bool m_aborted = false;
    bool m_stopped = false;
    bool m_tooDeep = false;
    bool m_eventMode = false;
    MXMLParserDelegate* m_delegate = nullptr;
    VSmartPtr<VXMLDocument> m_root;
    int32_t m_status = 0;
    int32_t m_depth = 0;
    VSmartPtr<VMutableArray> m_stack;
    VSmartPtr<VXMLElement> m_current;
    // The text being gathered and the element it belongs to.
    VSmartPtr<VMutableString> m_text;
    const VXMLElement* m_textElement = nullptr;
    VSmartPtr<VData> m_data;
    void* m_parser = nullptr;
};

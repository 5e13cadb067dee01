/*
 * Reads an XML document held in memory with expat, either into a tree or as calls to a delegate.
 * Both entry points set the mode and share run, which hands expat the whole data in one call; the
 * static handlers then get the parser object back through the user pointer. In tree mode a stack
 * of open elements tells each new element its parent. The mutex is released while expat runs and
 * taken by each handler, so another thread can request an abort between two callbacks.
 */
#include "foundation/runtime/xml/VXMLParser.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/runtime/xml/VXMLElement.h"
#include "foundation/text/VString.h"

#include <expat.h>

#include <cstring>

namespace {

VSmartPtr<VString> utf8Text(const char* bytes, uint64_t length)
{
    VSmartPtr<VString> text = VString::stringWithBytes(bytes, length, kVStringEncodingUTF8);
    // Bytes that give no string become an empty one, so the handlers never pass null on.
    return text ? text : VSmartPtr<VString>(VSTR(""));
}

}

struct VXMLParser::Handlers {
    static void startElement(void* user, const XML_Char* name, const XML_Char** attributes)
    {
        VXMLParser* self = static_cast<VXMLParser*>(user);
        VMutexLocker locker(self->m_mutex);
        if (self->stopIfAborted())
            return;
        // The depth counts open elements in both modes, although the stack is filled only in tree
        // mode.
        if (++self->m_depth > kMaxDepth) {
            // Writing and describing a tree recurse once per level.
            self->m_tooDeep = true;
            // XML_FALSE makes the stop final. XML_Parse then returns an error, and m_tooDeep lets
            // run report the real cause instead of expat's message for a stopped parser.
            XML_StopParser(static_cast<XML_Parser>(self->m_parser), XML_FALSE);
            return;
        }
        VSmartPtr<VXMLElement> element = VXMLElement::elementWithName(utf8Text(name, strlen(name)));
        // Expat passes names and values in turn, ended by a null: a='1' b='2' arrives as a, 1, b,
        // 2, null, and the loop runs twice.
        for (const XML_Char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
            element->attributes()->setObjectForKey(utf8Text(pair[1], strlen(pair[1])),
                utf8Text(pair[0], strlen(pair[0])));
        }
        self->m_current = element;
        if (self->m_eventMode) {
            MXMLParserDelegate* delegate = self->m_delegate;
            if (delegate)
                delegate->didStartElement(element->name(), element->attributes());
            // The delegate may have called abort, so the parser is stopped here rather than at the
            // next callback.
            self->stopIfAborted();
            return;
        }
        if (self->m_stack->count() > 0) {
            VXMLElement* parent = vCast<VXMLElement>(self->m_stack->rawObjectAtIndex(self->m_stack->count() - 1));
            parent->children()->addObject(element);
        } else {
            // The document shares the children array of the element, so children added while the
            // element is on the stack also appear in the document.
            self->m_root = VXMLDocument::documentWithElement(element.get());
        }
        self->m_stack->addObject(element);
    }

    static void endElement(void* user, const XML_Char* name)
    {
        VXMLParser* self = static_cast<VXMLParser*>(user);
        VMutexLocker locker(self->m_mutex);
        if (self->stopIfAborted())
            return;
        --self->m_depth;
        if (self->m_eventMode) {
            if (self->m_delegate)
                self->m_delegate->didEndElement(utf8Text(name, strlen(name)));
            self->stopIfAborted();
            return;
        }
        if (self->m_stack->count() > 0)
            self->m_stack->removeLastObject();
        // Text after a child belongs to the parent again, so the parent becomes current. After the
        // outermost element the stack is empty and m_current stays as it is.
        if (self->m_stack->count() > 0)
            self->m_current = VSmartPtr<VXMLElement>(
                vCast<VXMLElement>(self->m_stack->rawObjectAtIndex(self->m_stack->count() - 1)));
    }

    static void characterData(void* user, const XML_Char* bytes, int length)
    {
        VXMLParser* self = static_cast<VXMLParser*>(user);
        VMutexLocker locker(self->m_mutex);
        if (self->stopIfAborted())
            return;
        VSmartPtr<VString> text = utf8Text(bytes, uint64_t(length > 0 ? length : 0));
        if (self->m_eventMode) {
            if (self->m_delegate)
                self->m_delegate->foundCharacters(text);
            self->stopIfAborted();
            return;
        }
        VXMLElement* current = self->m_current.get();
        if (!current)
            return;
        // Expat hands long texts over in many pieces: they are gathered in
        // one growing string per element rather than copied at each piece.
        if (self->m_textElement != current) {
            // Also reached on coming back from a child: in <p>x<b>y</b>z</p> the text of p is "x"
            // when "z" arrives, so it is copied into a new string that grows to "xz".
            VSmartPtr<VString> previous = current->text();
            self->m_text = previous ? previous->mutableCopyAsMutableString() : VMutableString::string();
            self->m_textElement = current;
            // Set once per switch of element: the element holds the same string object, so later
            // appends show in it directly.
            current->setText(self->m_text);
        }
        self->m_text->appendString(text);
    }
};

VXMLParser::VXMLParser()
    : m_stack(VMutableArray::array())
{
}

VXMLParser::~VXMLParser()
{
    if (m_parser)
        XML_ParserFree(static_cast<XML_Parser>(m_parser));
}

VSmartPtr<VXMLParser> VXMLParser::initWithData(const VSmartPtr<VData>& data)
{
    VSmartPtr<VXMLParser> parser = newObject<VXMLParser>();
    parser->m_data = data;
    return parser;
}

VSmartPtr<VXMLParser> VXMLParser::initWithContentsOfFile(const VSmartPtr<VString>& path)
{
    return initWithData(VData::dataWithContentsOfFile(path));
}

bool VXMLParser::stopIfAborted()
{
    if (!m_aborted)
        return false;
    // Expat can still make a callback after it was stopped, for example the end tag of an empty
    // element. m_stopped keeps the stop to one call, while the result still tells each handler to
    // return.
    if (!m_stopped && m_parser) {
        XML_StopParser(static_cast<XML_Parser>(m_parser), XML_FALSE);
        m_stopped = true;
    }
    return true;
}

int32_t VXMLParser::parse()
{
    VMutexLocker locker(m_mutex);
    m_eventMode = false;
    m_delegate = nullptr;
    return run();
}

int32_t VXMLParser::parseWithDelegate(MXMLParserDelegate* delegate)
{
    VMutexLocker locker(m_mutex);
    m_delegate = delegate;
    m_eventMode = true;
    return run();
}

int32_t VXMLParser::run()
{
    if (!m_data || m_data->length() == 0)
        return -1;
    // XML_Parse takes the length as an int, so anything above 2147483647 bytes is refused before
    // the conversion.
    if (m_data->length() > uint64_t(INT32_MAX)) {
        logMessage("VXMLParser", this, 3, "Parse error %s at %d", "document too large", 0);
        m_status = -1;
        return m_status;
    }
    if (m_parser)
        XML_ParserFree(static_cast<XML_Parser>(m_parser));
    // With no encoding given, expat finds it from the byte order mark or the declaration.
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return -1;
    m_parser = parser;
    m_depth = 0;
    m_tooDeep = false;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Handlers::startElement, &Handlers::endElement);
    XML_SetCharacterDataHandler(parser, &Handlers::characterData);
    // External entities and the external DTD subset are never read.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // The mutex is open and callbacks run during XML_Parse, so the parser and the data are each
    // held by a reference of their own until it returns.
    VSmartPtr<VXMLParser> protectedThis(this);
    VSmartPtr<VData> data = m_data;
    m_mutex.unlock();
    XML_Status result = XML_Parse(parser, reinterpret_cast<const char*>(data->bytes()), int(data->length()), XML_TRUE);
    m_mutex.lock();

    // Tested first because an abort also makes XML_Parse return an error, which would otherwise be
    // reported as a parse error.
    if (m_aborted) {
        m_status = -3;
    } else if (m_tooDeep || result != XML_STATUS_OK) {
        const char* message = m_tooDeep ? "elements nested too deeply" : XML_ErrorString(XML_GetErrorCode(parser));
        if (!message)
            message = "unknown error";
        // The message and the line are taken from the expat parser, so both must be read before it
        // is freed below.
        int32_t line = int32_t(XML_GetCurrentLineNumber(parser));
        if (m_eventMode) {
            if (m_delegate)
                m_delegate->parseErrorOccurred(VString::stringWithCString(message));
        } else {
            logMessage("VXMLParser", this, 3, "Parse error %s at %d", message, line);
        }
        m_status = -1;
    }
    XML_ParserFree(parser);
    // Cleared so that the destructor does not free the parser a second time.
    m_parser = nullptr;
    m_stack->removeAllObjects();
    m_current = nullptr;
    m_text = nullptr;
    // A plain pointer used only for comparison; left set, it could match a new element created at
    // the same address in a later run.
    m_textElement = nullptr;
    return m_status;
}

void VXMLParser::abort()
{
    VMutexLocker locker(m_mutex);
    // Only sets the flag. The next handler sees it and stops expat from inside a callback, on the
    // thread that is parsing, and run then returns -3.
    m_aborted = true;
}

VSmartPtr<VXMLDocument> VXMLParser::rootElement() const
{
    VMutexLocker locker(m_mutex);
    // Set only by a run that builds a tree; parseWithDelegate leaves it as it was.
    return m_root;
}

int32_t VXMLParser::status() const
{
    VMutexLocker locker(m_mutex);
    return m_status;
}

V_REGISTER_CLASS(VXMLParser)

/*
 * Turns one hub condition into a metadata query and answers with the files it matches. The
 * constructor loads the tables below into dictionaries, queryText looks the hub's words up in them
 * and fills in the operator's format, and run creates, observes and executes the query. Control
 * then returns to the caller, and the finish notification later collects the results, stops
 * observing and sends the record. If there is no text, no query or no successful start, run sends
 * an empty list itself. The task's lock covers run, cancel and the notification.
 */
#include "agent/tasks/KTATaskFileMetadataSearch.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"
#include "host/CoreFoundation/VHostLocalNotificationCenter.h"
#include "host/CoreServices/VHostMetadataQuery.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* kModule = "KTATaskFileMetadataSearch";

// Decides which parameters queryText reads for an operator and how it writes them. The values are
// stored as numbers in m_kinds and switched on there.
enum ValueKind : int32_t {
    kKindInteger = 0,
    kKindText = 1,
    kKindDate = 2,
    kKindDateRange = 3,
    kKindOfItem = 4,
};

// One hub operator. The directives in format must agree in number and order with the arguments
// queryText builds for kind, because filledFormat matches them by position alone.
struct OperatorEntry {
    const char* name;
    const char* format;
    ValueKind kind;
};

// The text formats supply the quotes and wildcards around the value: "contains" on "name" with the
// value abc gives kMDItemFSName == "*abc*".
const OperatorEntry kOperators[] = {
    { "numeric_is", "%s == %lld", kKindInteger },
    { "is_less_than", "%s < %lld", kKindInteger },
    { "is_greater_than", "%s > %lld", kKindInteger },
    { "contains", "%s == \"*%s*\"", kKindText },
    { "wildcard", "%s == \"%s\"", kKindText },
    { "starts_with", "%s == \"%s*\"", kKindText },
    { "ends_with", "%s == \"*%s\"", kKindText },
    { "string_is", "%s == \"%s\"", kKindText },
    { "date_is", "%s == %f", kKindDate },
    { "is_before", "%s < %f", kKindDate },
    { "is_after", "%s > %f", kKindDate },
    { "is_between", "%s > %f && %s < %f", kKindDateRange },
    { "application", "%s == \"Application\"", kKindOfItem },
    { "font", "%s == \"*font\"", kKindOfItem },
    { "package", "%s == \"Package\"", kKindOfItem },
    { "receipt", "%s == \"Receipt\"", kKindOfItem },
    { "folder", "%s == \"Folder\"", kKindOfItem },
    { "file", "%s == \"Document\"", kKindOfItem },
    { "bundle", "%s == \"Bundle\"", kKindOfItem },
    { "alias", "%s == \"Alias\"", kKindOfItem },
    { "link", "%s == \"Link\"", kKindOfItem },
};

// Several hub names may share one metadata attribute: "extension" is tested against the whole file
// name, just as "name" is.
const std::pair<const char*, const char*> kAttributes[] = {
    { "name", "kMDItemFSName" },
    { "extension", "kMDItemFSName" },
    { "date_modified", "kMDItemContentModificationDate" },
    { "date_created", "kMDItemContentCreationDate" },
    { "size", "kMDItemFSSize" },
    { "kind", "kMDItemKind" },
    { "version_number", "kMDItemVersion" },
    { "version_string", "kMDItemVersion" },
    { "owner", "kMDItemFSOwnerUserID" },
    { "group", "kMDItemFSOwnerGroupID" },
};

VSmartPtr<VString> str(const char* text)
{
    return VString::stringWithUTF8String(text);
}

// A null text, or one without UTF-8 bytes, becomes an empty string, because building a std::string
// from a null pointer is undefined.
std::string utf8(const VString* text)
{
    const char* bytes = text ? text->UTF8String() : nullptr;
    return bytes ? std::string(bytes) : std::string();
}

// The format with each of its directives ("%s", "%lld", "%f") replaced by
// the next argument, which the caller has already written out.
std::string filledFormat(const std::string& format, const std::vector<std::string>& arguments)
{
    // Only the format is scanned, so a percent sign inside an argument is copied as it is and
    // cannot use up a directive: the value 5% in "starts_with" ends up as "5%*".
    std::string text;
    size_t next = 0;
    for (size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            text.push_back(format[at]);
            continue;
        }
        for (const char* directive : { "%lld", "%s", "%f" }) {
            size_t length = std::char_traits<char>::length(directive);
            if (format.compare(at, length, directive) == 0) {
                if (next < arguments.size())
                    text += arguments[next++];
                // The loop's own increment skips one more character: for "%lld", of length 4, this
                // adds 3 and the loop adds 1.
                at += length - 1;
                break;
            }
        }
    }
    return text;
}

// Converting to a number and back means that just digits and a sign can enter the unquoted part of
// the query, whatever text the hub sent.
std::string writtenInteger(const VString* value)
{
    return std::to_string(static_cast<long long>(value->longLongValue()));
}

std::string writtenReal(const VString* value)
{
    double number = value->doubleValue();
    // Infinity and NaN would be printed as words, which are no number in a query, so 0 stands in
    // for them.
    if (!std::isfinite(number))
        number = 0.0;
    // The largest double needs 309 digits before the point; with sign, point, six decimals and
    // terminator that makes 318 bytes, so nothing is cut off.
    char buffer[400];
    snprintf(buffer, sizeof buffer, "%f", number);
    return buffer;
}

}

KTATaskFileMetadataSearch::KTATaskFileMetadataSearch()
{
    VSmartPtr<VMutableDictionary> attributes = VMutableDictionary::dictionary();
    for (const auto& [hub, metadata] : kAttributes)
        attributes->setObjectForKey(str(metadata), str(hub));
    VSmartPtr<VMutableDictionary> formats = VMutableDictionary::dictionary();
    VSmartPtr<VMutableDictionary> kinds = VMutableDictionary::dictionary();
    // Both dictionaries are filled from the same row, so an operator has either a format and a
    // kind or neither.
    for (const OperatorEntry& entry : kOperators) {
        formats->setObjectForKey(str(entry.format), str(entry.name));
        kinds->setObjectForKey(VNumber::numberWithInt(entry.kind), str(entry.name));
    }
    m_attributes = attributes;
    m_formats = formats;
    m_kinds = kinds;
}

KTATaskFileMetadataSearch::~KTATaskFileMetadataSearch()
{
    // The observer's callback holds a bare pointer to this task, so it has to be gone before the
    // object is.
    stopObserving();
    if (m_query)
        m_query->stop();
    m_query.reset();
}

std::string KTATaskFileMetadataSearch::escapedText(const std::string& value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// Looks up attribute and operator, lets the operator's kind choose the arguments, then fills the
// format. The attribute "size" with "is_greater_than" and "1000" gives kMDItemFSSize > 1000.
VSmartPtr<VString> KTATaskFileMetadataSearch::queryText(const VDictionary* parameters)
{
    if (!parameters)
        return nullptr;
    VSmartPtr<VString> attribute = parameters->objectForKeyAsString(VSTR("query[attribute]"));
    VSmartPtr<VString> type = parameters->objectForKeyAsString(VSTR("query[type]"));
    if (!attribute || !type)
        return nullptr;
    VSmartPtr<VString> metadata = m_attributes->objectForKeyAsString(attribute.get());
    VSmartPtr<VString> format = m_formats->objectForKeyAsString(type.get());
    VSmartPtr<VNumber> kind = m_kinds->objectForKeyAsNumber(type.get());
    // The hub's attribute and operator serve just as keys: an unknown one gives null, and what
    // enters the query comes from the tables.
    if (!metadata || !format || !kind)
        return nullptr;
    std::string name = utf8(metadata.get());
    VSmartPtr<VString> value = parameters->objectForKeyAsString(VSTR("query[string]"));
    std::vector<std::string> arguments;
    switch (kind->intValue()) {
    case kKindInteger:
        if (!value)
            return nullptr;
        arguments = { name, writtenInteger(value.get()) };
        break;
    case kKindText:
        if (!value)
            return nullptr;
        arguments = { name, escapedText(utf8(value.get())) };
        break;
    case kKindDate:
        if (!value)
            return nullptr;
        arguments = { name, writtenReal(value.get()) };
        break;
    case kKindDateRange: {
        VSmartPtr<VString> from = parameters->objectForKeyAsString(VSTR("query[from]"));
        VSmartPtr<VString> to = parameters->objectForKeyAsString(VSTR("query[to]"));
        if (!from || !to)
            return nullptr;
        // The attribute stands twice because the range is two comparisons, and both ends are
        // excluded: 10 to 20 gives "> 10.000000" and "< 20.000000".
        arguments = { name, writtenReal(from.get()), name, writtenReal(to.get()) };
        break;
    }
    // The format already contains the value, so "query[string]" may be missing here.
    case kKindOfItem:
        arguments = { name };
        break;
    default:
        return nullptr;
    }
    return str(filledFormat(utf8(format.get()), arguments).c_str());
}

void KTATaskFileMetadataSearch::start(const VSmartPtr<VDictionary>& parameters, double)
{
    run(parameters);
}

void KTATaskFileMetadataSearch::run(const VSmartPtr<VDictionary>& parameters)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    // m_query stays set until the task is destroyed, so once a query exists a later start returns
    // here without sending anything.
    if (m_query)
        return;
    VSmartPtr<VString> text = queryText(parameters.get());
    if (text) {
        logMessage(kModule, this, 3, "Run metadata query: %s", text->UTF8String());
        m_query = VHostMDQuery::create(utf8(text.get()));
    }
    if (m_query) {
        m_query->setMaxCount(kMaxResults);
        // Observing begins before execute, so that a notification sent as soon as the query runs
        // is not missed.
        m_observing = true;
        VHostLocalNotificationCenter::localCenter().addObserver(this,
            [this](const std::string& name, const void*, const void*) { onQueryNotification(name); }, std::string(),
            m_query.get());
        // From here the notification owns the answer; going on would send a second finished
        // record.
        if (m_query->execute())
            return;
        stopObserving();
    }
    sendFiles(VMutableArray::array());
}

void KTATaskFileMetadataSearch::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    if (m_query)
        m_query->stop();
}

// May be called repeatedly: after a finished query the destructor's call finds the flag cleared
// and returns at once.
void KTATaskFileMetadataSearch::stopObserving()
{
    if (!m_observing)
        return;
    m_observing = false;
    VHostLocalNotificationCenter::localCenter().removeEveryObserver(this);
}

void KTATaskFileMetadataSearch::onQueryNotification(const std::string& name)
{
    if (name != kMDQueryDidFinishNotification)
        return;
    // Holds a reference for the whole callback, so the task and its lock outlive the locker below
    // even if another owner lets go while the answer is sent.
    VSmartPtr<KTATask> protectedThis(this);
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    VSmartPtr<VMutableArray> files = VMutableArray::array();
    size_t count = m_query ? m_query->resultCount() : 0;
    for (size_t index = 0; index < count; ++index) {
        VHostMDItemRef item = m_query->resultAtIndex(index);
        int64_t size = 0;
        // The size is required: an item without one is skipped, while a missing name or path just
        // leaves out its key. The list can therefore be shorter than the result count.
        if (!item || !item->integerAttribute(kMDItemFSSize, &size))
            continue;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        // A name that is not UTF-8 cannot be read as a text; the entry goes
        // without it.
        std::string text;
        VSmartPtr<VString> name = item->textAttribute(kMDItemFSName, &text) ? str(text.c_str()) : nullptr;
        if (name)
            entry->setObjectForKey(name, VSTR("name"));
        // The buffer still holds the name at this point; taking null on failure keeps that name
        // from being sent as the path.
        VSmartPtr<VString> path = item->textAttribute(kMDItemPath, &text) ? str(text.c_str()) : nullptr;
        if (path)
            entry->setObjectForKey(path, VSTR("path"));
        entry->setObjectForKey(VNumber::numberWithLongLong(size), VSTR("size"));
        files->addObject(entry.get());
    }
    // Removed before the answer goes out, so that no later notification can cause a second one.
    stopObserving();
    sendFiles(files);
}

// Marks the record as finished, so each path through the task must reach it at most once.
void KTATaskFileMetadataSearch::sendFiles(const VSmartPtr<VArray>& files)
{
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    result->setObjectForKey(files, VSTR("files"));
    fireResult(result, true);
}

V_REGISTER_IMPLEMENTATION(KTATaskFileMetadataSearch, KTATask, 1)

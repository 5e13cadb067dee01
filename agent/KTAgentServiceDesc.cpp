/*
 * Compares service records, prints them and converts them to plain dictionaries and back.
 * arrayFromServices and servicesFromArray are a pair over the same three keys, so a key renamed in
 * only one of them would make its value read back as null, 0 or offline. Both build new arrays and
 * leave their input unchanged.
 */
#include "agent/KTAgentServiceDesc.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"

KTAgentServiceDesc::KTAgentServiceDesc(const VSmartPtr<VString>& type, int32_t port, bool online)
    : m_type(type)
    , m_port(port)
    , m_online(online)
{
}

KTAgentServiceDesc::~KTAgentServiceDesc() = default;

// The cast comes first because its null result, as for an object of another class, must end the
// chain before a member is read.
bool KTAgentServiceDesc::isEqual(const VObject* other) const
{
    const KTAgentServiceDesc* service = vCast<KTAgentServiceDesc>(other);
    return service && service->m_online == m_online && service->m_port == m_port
        && VObject::isEqualObjects(m_type.get(), service->m_type.get());
}

VSmartPtr<VString> KTAgentServiceDesc::description() const
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendFormat(VSTR("%N"), m_type.get());
    text->appendCharacter(':');
    text->appendInt(m_port);
    text->appendUTF8CString(m_online ? " online" : " offline");
    return text;
}

VSmartPtr<VArray> KTAgentServiceDesc::arrayFromServices(const VArray* services)
{
    VSmartPtr<VMutableArray> dictionaries = VMutableArray::array();
    for (int64_t index = 0; services && index < services->count(); ++index) {
        const KTAgentServiceDesc* service = vCast<KTAgentServiceDesc>(services->rawObjectAtIndex(index));
        // A skipped element leaves no gap, so positions can shift: a service, a string and a
        // service give two dictionaries.
        if (!service)
            continue;
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        dictionary->setObjectForKey(service->m_type, VSTR("serviceType"));
        dictionary->setObjectForKey(VNumber::numberWithInt(service->m_port), VSTR("servicePort"));
        dictionary->setObjectForKey(VNumber::numberWithBool(service->m_online), VSTR("serviceIsOnline"));
        dictionaries->addObject(dictionary);
    }
    return dictionaries;
}

VSmartPtr<VArray> KTAgentServiceDesc::servicesFromArray(const VArray* dictionaries)
{
    if (!dictionaries)
        return nullptr;
    VSmartPtr<VMutableArray> services = VMutableArray::array();
    for (int64_t index = 0; index < dictionaries->count(); ++index) {
        const VDictionary* dictionary = vCast<VDictionary>(dictionaries->rawObjectAtIndex(index));
        VSmartPtr<VString> type;
        VSmartPtr<VNumber> port, online;
        // An element that is no dictionary is not skipped here. It leaves all three pointers null
        // and becomes a service without a type, on port 0 and offline, so each result keeps the
        // index of its input element.
        if (dictionary) {
            type = dictionary->objectForKeyAsString(VSTR("serviceType"));
            port = dictionary->objectForKeyAsNumber(VSTR("servicePort"));
            online = dictionary->objectForKeyAsNumber(VSTR("serviceIsOnline"));
        }
        services->addObject(newObject<KTAgentServiceDesc>(type, port ? port->intValue() : 0,
            online ? online->boolValue() : false));
    }
    return services;
}

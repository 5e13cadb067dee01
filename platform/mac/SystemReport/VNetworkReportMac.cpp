/*
 * Builds one dictionary per configured network service and fills it in two rounds. The first round
 * reads the dynamic store by service ID and by the interface name found there; the second merges
 * facts gathered once for the whole machine, link facts from the I/O registry and byte counters
 * from sysctl, both keyed by interface name. The interface name is therefore the joining key, and
 * a service without one is not reported. The primary mark comes last, from the store's global IPv4
 * entry. A source that yields nothing leaves its keys out and does not stop the report.
 */
#include "platform/mac/SystemReport/VNetworkReportMac.h"

#include "host/BSD/VHostSysctl.h"
#include "host/SystemConfiguration/VHostNetworkConfiguration.h"
#include "platform/mac/SystemReport/VSystemReportAreasPrivate.h"

#include <cstring>
#include <vector>

using namespace VSystemReportAreas;

namespace {

// A dynamic-store value that is a dictionary, as foundation objects.
VSmartPtr<VDictionary> storeDictionary(VHostNetworkConfiguration* configuration, const std::string& key)
{
    // A missing key and a value of another kind both give null, so callers need one check only.
    VHostIOValue value;
    if (!configuration->copyValue(key, &value) || value.kind() != VHostIOValue::Kind::Dictionary)
        return nullptr;
    return objectFromCFType(value).cast<VDictionary>();
}

// Returns the interface name and, through setup, the dictionary it came from, so that
// networkServiceBasics can read the type from it without a second lookup. The name is empty when
// the store has no such dictionary or it has no device name; setup is overwritten in either case.
std::string interfaceNameOf(VHostNetworkConfiguration* configuration, const std::string& serviceID,
    VSmartPtr<VDictionary>* setup)
{
    *setup = storeDictionary(configuration, "Setup:/Network/Service/" + serviceID + "/Interface");
    VSmartPtr<VString> name = *setup ? (*setup)->objectForKeyAsString(VSTR("DeviceName")) : nullptr;
    return name ? std::string(name->UTF8String()) : std::string();
}

void copyKey(VMutableDictionary* service, const VDictionary* source, const char* sourceKey, const char* target)
{
    // The raw value is taken whatever its type; copyArray asks for an array instead. A null
    // source, from a failed store lookup, adds nothing.
    if (source)
        setObject(service, VSmartPtr<VObject>(source->rawObjectForKey(VSystemReportAreas::key(sourceKey).get())), target);
}

void copyArray(VMutableDictionary* service, const VDictionary* source, const char* sourceKey, const char* target)
{
    if (source)
        setObject(service, source->objectForKeyAsArray(VSystemReportAreas::key(sourceKey).get()), target);
}

}

const char* VNetworkReportMac::connectionStatusText(uint64_t linkStatus)
{
    // Bit 0 says whether the status is valid and bit 1 whether the link is active, so bit 0 has to
    // be tested first: 3 gives "Active", 1 gives "Inactive", and 2 gives "Invalid" although its
    // active bit is set.
    if (!(linkStatus & 1))
        return "Invalid";
    return linkStatus & 2 ? "Active" : "Inactive";
}

VSmartPtr<VMutableDictionary> VNetworkReportMac::networkServiceBasics(VHostNetworkConfiguration* configuration,
    const std::string& serviceID, const std::string& name, const std::string& hardwareAddress)
{
    VSmartPtr<VMutableDictionary> service = VMutableDictionary::dictionary();
    // Starts as false for every service; report() turns it to true for the primary one at the end.
    setBool(service.get(), false, "kVSystemReportNetworkAdapterIsPrimary");
    setText(service.get(), name, "kVSystemReportNetworkAdapterServiceName");
    setText(service.get(), hardwareAddress, "kVSystemReportNetworkAdapterMACAddress");
    // Without a uid the half-filled dictionary is dropped and an empty one returned. report()
    // takes a count of 0 as the sign to skip the service.
    VSmartPtr<VString> uid = serviceID.empty() ? nullptr : reportUIDForString(stringOf(serviceID).get());
    if (!uid)
        return VMutableDictionary::dictionary();
    setObject(service.get(), uid, "uid");
    VSmartPtr<VDictionary> setup;
    std::string interfaceName = interfaceNameOf(configuration, serviceID, &setup);
    setText(service.get(), interfaceName, "kVSystemReportNetworkAdapterInterfaceName");
    if (setup) {
        VSmartPtr<VString> type = setup->objectForKeyAsString(VSTR("Type"));
        VSmartPtr<VString> subType = setup->objectForKeyAsString(VSTR("SubType"));
        // The subtype is shown only beside a type: "PPP" with "PPPoE" becomes "PPP (PPPoE)", and a
        // type alone is stored as it is.
        if (type && subType)
            setObject(service.get(), VString::stringWithCStringFormat("%s (%s)", type->UTF8String(), subType->UTF8String()),
                "kVSystemReportNetworkAdapterType");
        else if (type)
            setObject(service.get(), type, "kVSystemReportNetworkAdapterType");
    }
    // The link state is stored per interface, so it can be looked up only once the name is known.
    // A missing link dictionary or number counts as not active, while a service without an
    // interface gets no active key here.
    if (!interfaceName.empty()) {
        VSmartPtr<VDictionary> link = storeDictionary(configuration, "State:/Network/Interface/" + interfaceName + "/Link");
        VSmartPtr<VNumber> active = link ? link->objectForKeyAsNumber(VSTR("Active")) : nullptr;
        setBool(service.get(), active && active->boolValue(), "kVSystemReportNetworkAdapterIsActive");
    }
    return service;
}

// Adds the addresses to a dictionary that networkServiceBasics has made. Router and DNS values are
// found by service ID, the address lists by interface name, which is why the name is looked up
// again here.
void VNetworkReportMac::networkServiceAddresses(VHostNetworkConfiguration* configuration,
    const std::string& serviceID, VMutableDictionary* service)
{
    VSmartPtr<VDictionary> setup;
    std::string interfaceName = interfaceNameOf(configuration, serviceID, &setup);
    VSmartPtr<VDictionary> ipv4 = storeDictionary(configuration, "State:/Network/Service/" + serviceID + "/IPv4");
    copyKey(service, ipv4.get(), "Router", "kVSystemReportNetworkAdapterRouterAddress");
    VSmartPtr<VDictionary> dns = storeDictionary(configuration, "State:/Network/Service/" + serviceID + "/DNS");
    copyKey(service, dns.get(), "DomainName", "kVSystemReportNetworkAdapterDomain");
    copyArray(service, dns.get(), "ServerAddresses", "kVSystemReportNetworkAdapterDNSServers");
    // The remaining path is built from the interface name and would name no interface if it were
    // empty. The router and DNS values stored above are kept.
    if (interfaceName.empty())
        return;
    VSmartPtr<VDictionary> addresses
        = storeDictionary(configuration, "State:/Network/Interface/" + interfaceName + "/IPv4");
    copyArray(service, addresses.get(), "Addresses", "kVSystemReportNetworkAdapterIPAddresses");
    copyArray(service, addresses.get(), "SubnetMasks", "kVSystemReportNetworkAdapterSubnetMasks");
    copyArray(service, addresses.get(), "BroadcastAddresses", "kVSystemReportNetworkAdapterBroadcastAddresses");
}

// Collects the facts for every network interface in the registry, whether or not a service uses
// it; report() picks out the ones it needs by name.
VSmartPtr<VMutableDictionary> VNetworkReportMac::interfaceLinkInfo()
{
    VSmartPtr<VMutableDictionary> byName = VMutableDictionary::dictionary();
    VSmartPtr<VIORegistryEntry> root = VIORegistryEntry::rootEntry();
    if (!root)
        return byName;
    VSmartPtr<VMutableArray> interfaces = root->findEntries(VSTR("IOService"), VSTR("IONetworkInterface"));
    for (int64_t i = 0; i < interfaces->count(); ++i) {
        VIORegistryEntry* interface = vCast<VIORegistryEntry>(interfaces->rawObjectAtIndex(i));
        VSmartPtr<VString> name = interface ? interface->name() : nullptr;
        if (!name)
            continue;
        VSmartPtr<VMutableDictionary> link = VMutableDictionary::dictionary();
        // Speed, model and status are properties of the controller, the parent of the interface in
        // the service plane. An interface without a parent still gets an entry, but an empty one
        // that adds nothing when merged.
        if (VSmartPtr<VIORegistryEntry> controller = interface->parentInPlane(VSTR("IOService"))) {
            setObject(link.get(), controller->numberProperty(VSTR("IOLinkSpeed")), "kVSystemReportNetworkAdapterSpeed");
            setObject(link.get(), controller->stringProperty(VSTR("IOModel")), "kVSystemReportNetworkAdapterName");
            if (VSmartPtr<VNumber> status = controller->numberProperty(VSTR("IOLinkStatus")))
                setObject(link.get(), key(connectionStatusText(status->unsignedLongLongValue())),
                    "kVSystemReportNetworkAdapterConnectionStatus");
        }
        byName->setObjectForKey(link, name);
    }
    return byName;
}

VSmartPtr<VMutableDictionary> VNetworkReportMac::trafficCountersFromMessages(const uint8_t* buffer, uint64_t length)
{
    using namespace VHostSysctl;
    VSmartPtr<VMutableDictionary> byName = VMutableDictionary::dictionary();
    uint64_t at = 0;
    // The loop needs 4 readable bytes before it looks at a message header, so a shorter tail ends
    // the walk. A null buffer gives an empty result.
    while (buffer && at + 4 <= length) {
        // The length is stored low byte first: bytes 0xA0 and 0x00 give 160.
        uint16_t messageLength = uint16_t(buffer[at] | buffer[at + 1] << 8);
        // A length of 0 would keep the walk on the same message for ever, and one beyond the
        // remaining bytes would lead to reads past the buffer. The subtraction cannot wrap,
        // because the loop condition keeps at below length.
        if (messageLength == 0 || messageLength > length - at)
            break;
        const uint8_t* message = buffer + at;
        // Advances before the checks below, so that each continue goes on with the next message.
        at += messageLength;
        if (message[kIfMsgTypeOffset] != kRTM_IFINFO2
            || messageLength < kIfMsgHeader2Size + kSockaddrDLDataOffset)
            continue;
        const uint8_t* link = message + kIfMsgHeader2Size;
        uint64_t nameLength = link[kSockaddrDLNameLengthOffset];
        // The name length comes from the message itself, so header, link address and name together
        // must fit into the message before the name is read.
        if (kIfMsgHeader2Size + kSockaddrDLDataOffset + nameLength > messageLength)
            continue;
        VSmartPtr<VString> name
            = VString::stringWithBytes(link + kSockaddrDLDataOffset, nameLength, kVStringEncodingUTF8);
        if (!name)
            continue;
        VSmartPtr<VMutableDictionary> counters = VMutableDictionary::dictionary();
        setObject(counters.get(),
            VNumber::numberWithUnsignedLongLong(littleEndian64(message + kIfMsgDataOffset + kIfDataInputBytesOffset)),
            "kVSystemReportNetworkAdapterBytesIn");
        setObject(counters.get(),
            VNumber::numberWithUnsignedLongLong(littleEndian64(message + kIfMsgDataOffset + kIfDataOutputBytesOffset)),
            "kVSystemReportNetworkAdapterBytesOut");
        byName->setObjectForKey(counters, name);
    }
    return byName;
}

VSmartPtr<VMutableDictionary> VNetworkReportMac::interfaceTrafficCounters()
{
    // The zeros in the third, fourth and last place put no limit on protocol, address family or
    // interface, so one call lists them all.
    int name[6] = {VHostSysctl::kCTL_NET, VHostSysctl::kPF_ROUTE, 0, 0, VHostSysctl::kNET_RT_IFLIST2, 0};
    size_t length = 0;
    // The first call has no buffer and only asks for the size; the second fills a buffer of that
    // size. A failure of either gives an empty dictionary, and the services are then reported
    // without counters.
    if (VHostSysctl::sysctl(name, 6, nullptr, &length) != 0 || length == 0)
        return VMutableDictionary::dictionary();
    std::vector<uint8_t> buffer(length);
    if (VHostSysctl::sysctl(name, 6, buffer.data(), &length) != 0)
        return VMutableDictionary::dictionary();
    // The second call may change length, so the smaller of the two sizes bounds the walk.
    return trafficCountersFromMessages(buffer.data(), std::min<uint64_t>(length, buffer.size()));
}

VSmartPtr<VObject> VNetworkReportMac::report()
{
    VSmartPtr<VMutableArray> result = VMutableArray::array();
    std::shared_ptr<VHostNetworkConfiguration> configuration = VHostNetworkConfiguration::open(kClientName);
    if (!configuration)
        return result;
    VSmartPtr<VMutableDictionary> byInterface = VMutableDictionary::dictionary();
    for (const VHostNetworkService& entry : configuration->services()) {
        VSmartPtr<VMutableDictionary> service
            = networkServiceBasics(configuration.get(), entry.serviceID, entry.name, entry.hardwareAddress);
        if (service->count() == 0)
            continue;
        networkServiceAddresses(configuration.get(), entry.serviceID, service.get());
        VSmartPtr<VString> interfaceName
            = service->objectForKeyAsString(VSTR("kVSystemReportNetworkAdapterInterfaceName"));
        if (!interfaceName)
            continue;
        result->addObject(service.get());
        // The same dictionary goes into the result and into this index, so what is merged through
        // the index shows up in the reported entry. When two services share an interface, the
        // index keeps the later one.
        byInterface->setObjectForKey(service, interfaceName);
    }
    // Both sources are keyed by interface name and merged alike. Facts of an interface that no
    // reported service uses are dropped.
    for (VSmartPtr<VMutableDictionary> facts : {interfaceLinkInfo(), interfaceTrafficCounters()}) {
        VSmartPtr<VMutableArray> names = facts->allKeys();
        for (int64_t i = 0; i < names->count(); ++i) {
            VObject* name = names->rawObjectAtIndex(i);
            VMutableDictionary* service = vCast<VMutableDictionary>(byInterface->rawObjectForKey(name));
            const VDictionary* values = vCast<VDictionary>(facts->rawObjectForKey(name));
            if (service && values)
                service->addEntriesFromDictionary(values);
        }
    }
    VHostIOValue global;
    // The primary interface is known by name only, so it is found through the same index. Without
    // this store value no service is marked.
    if (configuration->copyValue("State:/Network/Global/IPv4", &global)) {
        const VHostIOValue* primary = global.find("PrimaryInterface");
        if (primary && primary->kind() == VHostIOValue::Kind::String) {
            if (VMutableDictionary* service
                = vCast<VMutableDictionary>(byInterface->rawObjectForKey(stringOf(primary->stringValue()).get())))
                setBool(service, true, "kVSystemReportNetworkAdapterIsPrimary");
        }
    }
    return result;
}

namespace {
[[maybe_unused]] const bool gRegistered = registerArea<VNetworkReportMac>(VNetworkReport::kClassName);
}

#include "service/discovery/VNetScannerServer.h"

#include "foundation/net/VSocketAddress.h"
#include "service/discovery/VNetScannerService.h"

namespace {

VNetScannerService* probeAt(const VArray* services, int64_t index)
{
    return vCast<VNetScannerService>(services->rawObjectAtIndex(index));
}

}

VNetScannerServer::VNetScannerServer(const VSmartPtr<VString>& addressText)
    : m_services(VMutableArray::array())
{
    VSmartPtr<VSocketAddress> address = addressText ? VSocketAddress::createWithString(addressText) : nullptr;
    if (address)
        setAddress(address);
    else
        m_name = addressText;
}

VNetScannerServer::VNetScannerServer(const VSmartPtr<VSocketAddress>& address)
    : m_services(VMutableArray::array())
{
    setAddress(address);
}

VNetScannerServer::VNetScannerServer(const VArray* addresses)
    : m_services(VMutableArray::array())
{
    setAddresses(addresses);
}

VNetScannerServer::~VNetScannerServer() = default;

VSmartPtr<VString> VNetScannerServer::name()
{
    VMutexLocker locker(m_mutex);
    return m_name;
}

void VNetScannerServer::setName(const VSmartPtr<VString>& name)
{
    VMutexLocker locker(m_mutex);
    m_name = name;
}

void VNetScannerServer::addService(const VSmartPtr<VNetScannerService>& service)
{
    VMutexLocker locker(m_mutex);
    if (service)
        m_services->addObject(service.get());
}

void VNetScannerServer::addServices(const VArray* services)
{
    VMutexLocker locker(m_mutex);
    if (services)
        m_services->addObjectsFromArray(services);
}

bool VNetScannerServer::addOrMergeService(const VSmartPtr<VNetScannerService>& service, bool replace)
{
    if (!service)
        return false;
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_services->count(); ++i) {
        VNetScannerService* existing = probeAt(m_services.get(), i);
        if (!existing || existing->kind() != service->kind() || existing->port() != service->port())
            continue;
        VNetScannerServiceRFB* rfb = vCast<VNetScannerServiceRFB>(existing);
        if ((rfb && rfb->majorVersion() == 0) || replace) {
            m_services->removeObjectAtIndex(i);
            m_services->addObject(service.get());
            return true;
        }
        return false;
    }
    m_services->addObject(service.get());
    return true;
}

VSmartPtr<VNetScannerService> VNetScannerServer::serviceWithKind(int32_t kind)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_services->count(); ++i) {
        VNetScannerService* probe = probeAt(m_services.get(), i);
        if (probe && probe->kind() == kind)
            return VSmartPtr<VNetScannerService>(probe);
    }
    return nullptr;
}

VSmartPtr<VNetScannerService> VNetScannerServer::serviceWithKindAndPort(int32_t kind, int32_t port)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_services->count(); ++i) {
        VNetScannerService* probe = probeAt(m_services.get(), i);
        if (probe && probe->kind() == kind && probe->port() == port)
            return VSmartPtr<VNetScannerService>(probe);
    }
    return nullptr;
}

void VNetScannerServer::removeServiceWithKind(int32_t kind)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_services->count(); ++i) {
        VNetScannerService* probe = probeAt(m_services.get(), i);
        if (probe && probe->kind() == kind) {
            m_services->removeObjectAtIndex(i);
            return;
        }
    }
}

void VNetScannerServer::removeService(const VSmartPtr<VNetScannerService>& service)
{
    VMutexLocker locker(m_mutex);
    if (service)
        m_services->removeObject(service.get());
}

VSmartPtr<VNetScannerService> VNetScannerServer::serviceWithDiscoveryData()
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_services->count(); ++i) {
        VNetScannerService* probe = probeAt(m_services.get(), i);
        if (probe && probe->hasDiscoveryData())
            return VSmartPtr<VNetScannerService>(probe);
    }
    return nullptr;
}

VSmartPtr<VArray> VNetScannerServer::addresses()
{
    VMutexLocker locker(m_mutex);
    return m_addresses;
}

VSmartPtr<VSocketAddress> VNetScannerServer::firstAddress()
{
    VMutexLocker locker(m_mutex);
    if (!m_addresses || m_addresses->count() == 0)
        return nullptr;
    return VSmartPtr<VSocketAddress>(vCast<VSocketAddress>(m_addresses->rawObjectAtIndex(0)));
}

void VNetScannerServer::setAddress(const VSmartPtr<VSocketAddress>& address)
{
    if (m_addresses)
        m_addresses->removeAllObjects();
    else
        m_addresses = VMutableArray::array();
    if (address)
        m_addresses->addObject(address.get());
}

void VNetScannerServer::setAddresses(const VArray* addresses)
{
    m_addresses = addresses ? VMutableArray::arrayWithArray(addresses) : nullptr;
}

bool VNetScannerServer::resolved()
{
    VMutexLocker locker(m_mutex);
    return m_resolved;
}

void VNetScannerServer::setResolved()
{
    VMutexLocker locker(m_mutex);
    m_resolved = true;
}

bool VNetScannerServer::probeReady()
{
    VMutexLocker locker(m_mutex);
    return m_probeReady;
}

void VNetScannerServer::setProbeReady()
{
    VMutexLocker locker(m_mutex);
    m_probeReady = true;
}

bool VNetScannerServer::resolutionPending()
{
    VMutexLocker locker(m_mutex);
    return m_resolutionPending;
}

void VNetScannerServer::setResolutionPending(bool pending)
{
    VMutexLocker locker(m_mutex);
    m_resolutionPending = pending;
}

int32_t VNetScannerServer::attemptCount()
{
    VMutexLocker locker(m_mutex);
    return m_attemptCount;
}

double VNetScannerServer::lastAttemptTime()
{
    VMutexLocker locker(m_mutex);
    return m_lastAttemptTime;
}

void VNetScannerServer::incrementAttempts()
{
    VMutexLocker locker(m_mutex);
    ++m_attemptCount;
    m_lastAttemptTime = VNetScannerService::now();
}

int32_t VNetScannerServer::visitCount()
{
    VMutexLocker locker(m_mutex);
    return m_visitCount;
}

void VNetScannerServer::incrementVisits()
{
    VMutexLocker locker(m_mutex);
    ++m_visitCount;
}

VSmartPtr<VObject> VNetScannerServer::attachment()
{
    VMutexLocker locker(m_mutex);
    return m_attachment;
}

void VNetScannerServer::setAttachment(const VSmartPtr<VObject>& attachment)
{
    VMutexLocker locker(m_mutex);
    m_attachment = attachment;
}

bool VNetScannerServer::marked()
{
    VMutexLocker locker(m_mutex);
    return m_marked;
}

void VNetScannerServer::setMarked(bool marked)
{
    VMutexLocker locker(m_mutex);
    m_marked = marked;
}

VSmartPtr<VString> VNetScannerServer::displayName()
{
    VMutexLocker locker(m_mutex);
    if (m_name)
        return m_name;
    if (m_addresses && m_addresses->count() > 0) {
        if (VSocketAddress* address = vCast<VSocketAddress>(m_addresses->rawObjectAtIndex(0)))
            return address->stringValue();
    }
    return nullptr;
}

VSmartPtr<VString> VNetScannerServer::description() const
{
    VMutexLocker locker(m_mutex);
    VSmartPtr<VMutableString> text = VMutableString::stringWithCString("VNetScannerServer ");
    if (m_name)
        text->appendFormat(VSTR("%N"), m_name.get());
    if (m_addresses && m_addresses->count() > 0)
        text->appendFormat(VSTR("[a %N]"), m_addresses.get());
    for (int64_t i = 0; i < m_services->count(); ++i) {
        VObject* probe = m_services->rawObjectAtIndex(i);
        text->appendFormat(VSTR(" SVC %N;"), probe->description().get());
    }
    return text;
}


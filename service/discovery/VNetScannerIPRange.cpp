/*
 * Keeps the host list for scanners that probe given hosts, and finds a host by its first address.
 */
#include "service/discovery/VNetScannerIPRange.h"

#include "foundation/net/VSocketAddress.h"
#include "service/discovery/VNetScannerServer.h"

VNetScannerIPRange::VNetScannerIPRange() : m_servers(VArray::array()) { }

VNetScannerIPRange::~VNetScannerIPRange() = default;

void VNetScannerIPRange::setServers(const VArray* servers)
{
    // Copied, so later changes to the caller's array do not reach the scan; null becomes an empty
    // array, which lets the loops use m_servers unchecked.
    m_servers = servers ? VArray::arrayWithArray(servers) : VArray::array();
}

bool VNetScannerIPRange::isAvailable() { return true; }

VSmartPtr<VNetScannerServer> VNetScannerIPRange::serverForAddress(const VSmartPtr<VSocketAddress>& address)
{
    VMutexLocker locker(m_mutex);
    for (int64_t i = 0; i < m_servers->count(); ++i) {
        VNetScannerServer* server = vCast<VNetScannerServer>(m_servers->rawObjectAtIndex(i));
        if (server && VObject::isEqualObjects(server->firstAddress().get(), address.get()))
            return VSmartPtr<VNetScannerServer>(server);
    }
    return nullptr;
}

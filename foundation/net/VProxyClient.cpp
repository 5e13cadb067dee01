/*
 * Finds a handshake client for a proxy by asking a new instance of each registered class in turn;
 * the lowest index that accepts wins, and the rejected instances are dropped.
 */
#include "foundation/net/VProxyClient.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/text/VString.h"

VSmartPtr<VProxyClient> VProxyClient::createForProxy(const VSmartPtr<VProxyInfo>& proxy)
{
    if (!proxy)
        return nullptr;
    int32_t count = VClassFactory::count<VProxyClient>();
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VProxyClient> client = VClassFactory::create<VProxyClient>(i);
        if (client && client->supportsProxy(proxy))
            return client;
    }
    return nullptr;
}

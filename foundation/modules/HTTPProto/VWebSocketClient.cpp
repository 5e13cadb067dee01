/*
 * Creates the web-socket client through the class registry, hiding the concrete class.
 */
#include "foundation/modules/HTTPProto/VWebSocketClient.h"

#include "foundation/base/VClassFactory.h"

VSmartPtr<VWebSocketClient> VWebSocketClient::create()
{
    return VClassFactory::create<VWebSocketClient>();
}

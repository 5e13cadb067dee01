/*
 * Registers the class of waiting authentication requests with the class factory.
 */
#include "service/server/KTAgentServerAuthRequest.h"

#include "foundation/base/VClassFactory.h"

V_REGISTER_CLASS(KTAgentServerAuthRequest)

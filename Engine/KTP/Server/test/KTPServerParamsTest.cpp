/*
 * Checks what a newly made set of server parameters answers before anything is stored in it, and
 * that objects stored later come back as the very same objects. One test uses one instance
 * throughout, so the defaults have to be read before the setters run.
 */
#include "Engine/KTP/Server/KTPServerParams.h"

#include "foundation/containers/VNumber.h"

#include <gtest/gtest.h>

namespace {

TEST(KTPServerParamsTest, DefaultsAndTheLazyInjector)
{
    VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
    VSmartPtr<VArray> methods = params->authMethods();
    ASSERT_TRUE(methods);
    // The count is asserted, not just expected, so that index 0 exists when it is read below.
    ASSERT_EQ(methods->count(), 1);
    EXPECT_EQ(methods->objectAtIndex(0).cast<VNumber>()->intValue(), 0);
    EXPECT_TRUE(params->remoteControlAllowed());
    EXPECT_TRUE(params->fileTransferAllowed());
    EXPECT_TRUE(params->usesSharedDisplayManager());
    EXPECT_FALSE(params->authRequired());
    EXPECT_FALSE(params->authRequiredForRemoteControl());
    EXPECT_FALSE(params->immediateMultichannel());
    EXPECT_FALSE(params->isDirectMode());
    EXPECT_FALSE(params->observeMode());
    EXPECT_FALSE(params->disableHardwareH264());
    EXPECT_FALSE(params->targetMachineID());
    EXPECT_FALSE(params->key());

    // No injector is registered yet: two calls agree on none; one that is
    // stored is handed out again.
    EXPECT_EQ(params->systemEventInjection().get(), params->systemEventInjection().get());
    // A plain VObject is enough here, because only pointers are compared.
    VSmartPtr<VObject> injector = newObject<VObject>();
    params->setSystemEventInjection(injector);
    EXPECT_EQ(params->systemEventInjection().get(), injector.get());
    EXPECT_EQ(params->systemEventInjection().get(), params->systemEventInjection().get());

    VSmartPtr<VObject> manager = newObject<VObject>();
    params->setDisplayManager(manager);
    EXPECT_EQ(params->displayManager().get(), manager.get());
    params->setTargetMachineID(VSTR("machine"));
    // Compared by value, so the check holds whether the string is kept or copied.
    EXPECT_TRUE(VObject::isEqualObjects(params->targetMachineID().get(), VSTR("machine")));
}

}

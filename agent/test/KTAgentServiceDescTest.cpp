/*
 * Checks that a service description, made of a type, a port and an online flag, works as a plain
 * value and survives the way into dictionaries and back. One helper builds services from literals,
 * and results are compared through isEqual. The conversion tests therefore rest on the equality
 * that the first test pins.
 */
#include "agent/KTAgentServiceDesc.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"

#include <gtest/gtest.h>

namespace {

// A null type is passed on as a null string, because a service read from a dictionary without the
// type key has no type either.
VSmartPtr<KTAgentServiceDesc> service(const char* type, int32_t port, bool online)
{
    return newObject<KTAgentServiceDesc>(type ? VString::stringWithUTF8String(type) : nullptr, port, online);
}

}

TEST(KTAgentServiceDesc, EqualityAndDescription)
{
    EXPECT_STREQ(service("vnc", 5900, true)->description()->UTF8String(), "vnc:5900 online");
    EXPECT_STREQ(service("rdp", 3389, false)->description()->UTF8String(), "rdp:3389 offline");
    EXPECT_TRUE(service("vnc", 5900, true)->isEqual(service("vnc", 5900, true).get()));
    EXPECT_FALSE(service("vnc", 5900, true)->isEqual(service("vnc", 5900, false).get()));
    EXPECT_FALSE(service("vnc", 5900, true)->isEqual(service("vnc", 5901, true).get()));
    EXPECT_FALSE(service("vnc", 5900, true)->isEqual(service("rdp", 5900, true).get()));
    // With the type missing on one side the pair is unequal; missing on both sides, as in the next
    // line, it is equal.
    EXPECT_FALSE(service("vnc", 5900, true)->isEqual(service(nullptr, 5900, true).get()));
    EXPECT_TRUE(service(nullptr, 0, false)->isEqual(service(nullptr, 0, false).get()));
    EXPECT_FALSE(service("vnc", 5900, true)->isEqual(VSTR("vnc")));
    // leakReference hands the reference to the raw pointer, so the test has to give it back with
    // release after the cast.
    VObject* object = service("ssh", 22, true).leakReference();
    EXPECT_TRUE(vCast<KTAgentServiceDesc>(object));
    object->release();
}

TEST(KTAgentServiceDesc, DictionaryForm)
{
    VSmartPtr<VMutableArray> services = VMutableArray::array();
    services->addObject(service("vnc", 5900, true));
    // The string is skipped, so three entries give two dictionaries and the service at index 2
    // comes back at index 1.
    services->addObject(VSTR("not a service"));
    services->addObject(service("rdp", 3389, false));
    VSmartPtr<VArray> dictionaries = KTAgentServiceDesc::arrayFromServices(services.get());
    ASSERT_EQ(dictionaries->count(), 2);
    const VDictionary* first = vCast<VDictionary>(dictionaries->rawObjectAtIndex(0));
    EXPECT_EQ(first->count(), 3);
    EXPECT_STREQ(first->objectForKeyAsString(VSTR("serviceType"))->UTF8String(), "vnc");
    EXPECT_TRUE(first->objectForKeyAsNumber(VSTR("servicePort"))->isEqual(VNumber::numberWithInt(5900).get()));
    EXPECT_TRUE(first->objectForKeyAsNumber(VSTR("serviceIsOnline"))->isEqual(VNumber::trueValue().get()));

    VSmartPtr<VArray> back = KTAgentServiceDesc::servicesFromArray(dictionaries.get());
    ASSERT_EQ(back->count(), 2);
    EXPECT_TRUE(back->rawObjectAtIndex(0)->isEqual(services->rawObjectAtIndex(0)));
    EXPECT_TRUE(back->rawObjectAtIndex(1)->isEqual(services->rawObjectAtIndex(2)));

    // Null input differs by direction: towards dictionaries it gives an empty array, towards
    // services it gives null.
    EXPECT_EQ(KTAgentServiceDesc::arrayFromServices(nullptr)->count(), 0);
    EXPECT_FALSE(KTAgentServiceDesc::servicesFromArray(nullptr));
}

TEST(KTAgentServiceDesc, MissingKeys)
{
    // Each missing key has its own fallback: offline, port 0 or a null type. Even an empty
    // dictionary yields a service, so none of the three is dropped.
    VSmartPtr<VMutableArray> dictionaries = VMutableArray::array();
    VSmartPtr<VMutableDictionary> noOnline = VMutableDictionary::dictionary();
    noOnline->setObjectForKey(VSTR("vnc"), VSTR("serviceType"));
    noOnline->setObjectForKey(VNumber::numberWithInt(5900), VSTR("servicePort"));
    VSmartPtr<VMutableDictionary> noPort = VMutableDictionary::dictionary();
    noPort->setObjectForKey(VSTR("rdp"), VSTR("serviceType"));
    noPort->setObjectForKey(VNumber::trueValue(), VSTR("serviceIsOnline"));
    dictionaries->addObject(noOnline);
    dictionaries->addObject(noPort);
    dictionaries->addObject(VMutableDictionary::dictionary());
    VSmartPtr<VArray> services = KTAgentServiceDesc::servicesFromArray(dictionaries.get());
    ASSERT_EQ(services->count(), 3);
    EXPECT_TRUE(services->rawObjectAtIndex(0)->isEqual(service("vnc", 5900, false).get()));
    EXPECT_TRUE(services->rawObjectAtIndex(1)->isEqual(service("rdp", 0, true).get()));
    EXPECT_TRUE(services->rawObjectAtIndex(2)->isEqual(service(nullptr, 0, false).get()));
}

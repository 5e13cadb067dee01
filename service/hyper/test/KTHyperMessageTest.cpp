/*
 * Checks that a hyper message converts to and from one flat dictionary, where the keys "type" and
 * "message" sit beside the payload keys instead of around them. The tests write requests and
 * responses out, read dictionaries of good and bad shape back in, and look at the text made for
 * logs. Null fields, a missing header key and a header value that is not text are covered as well.
 */
#include "service/hyper/KTHyperMessage.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Null text becomes "(null)", so a missing value shows up as a failed comparison with readable
// output and not as a null dereference.
std::string utf8(const VSmartPtr<VString>& text)
{
    return text ? std::string(text->UTF8String()) : std::string("(null)");
}

}

TEST(KTHyperMessage, FlatDictionaryBothWays)
{
    VSmartPtr<VMutableDictionary> fields = VMutableDictionary::dictionary();
    fields->setObjectForKey(VSTR("tok"), VSTR("token"));
    fields->setIntegerForKey(7, VSTR("nat"));
    VSmartPtr<VMutableDictionary> written = KTHyperMessage::request(VSTR("clientinfo"), fields)->toDictionary();
    // Two payload keys plus the two header keys "type" and "message".
    EXPECT_EQ(written->count(), 4);
    EXPECT_EQ(utf8(written->objectForKeyAsString(VSTR("type"))), "request");
    EXPECT_EQ(utf8(written->objectForKeyAsString(VSTR("message"))), "clientinfo");
    EXPECT_EQ(written->integerForKey(VSTR("nat")), 7);

    VSmartPtr<VMutableDictionary> response = KTHyperMessage::response(VSTR("starttunnel"), nullptr)->toDictionary();
    // Null fields are allowed and leave just the two header keys.
    EXPECT_EQ(response->count(), 2);
    EXPECT_EQ(utf8(response->objectForKeyAsString(VSTR("type"))), "response");

    // Payload keys overwrite the header.
    VSmartPtr<VMutableDictionary> overriding = VMutableDictionary::dictionary();
    overriding->setObjectForKey(VSTR("response"), VSTR("type"));
    overriding->setObjectForKey(VSTR("other"), VSTR("message"));
    VSmartPtr<VMutableDictionary> replaced = KTHyperMessage::request(VSTR("p2p"), overriding)->toDictionary();
    EXPECT_EQ(utf8(replaced->objectForKeyAsString(VSTR("type"))), "response");
    EXPECT_EQ(utf8(replaced->objectForKeyAsString(VSTR("message"))), "other");
}

TEST(KTHyperMessage, ReceivedDictionaries)
{
    struct Case {
        VSmartPtr<VObject> type;
        VSmartPtr<VObject> name;
        bool accepted;
        bool isRequest;
    };
    // Both header values must be text, or no message is made. Only the exact, case-sensitive
    // "request" makes a request: "Request" and "notification" are accepted but answer false to
    // isRequest().
    const Case cases[] = {
        { VSTR("request"), VSTR("peerinfo"), true, true },
        { VSTR("response"), VSTR("peerinfo"), true, false },
        { VSTR("notification"), VSTR("peerinfo"), true, false },
        { VSTR("Request"), VSTR("peerinfo"), true, false },
        { nullptr, VSTR("peerinfo"), false, false },
        { VNumber::numberWithInt(1), VSTR("peerinfo"), false, false },
        { VSTR("request"), nullptr, false, false },
        { VSTR("request"), VNumber::numberWithInt(2), false, false },
    };
    for (const Case& c : cases) {
        VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
        dictionary->setValueForKey(c.type, VSTR("type"));
        dictionary->setValueForKey(c.name, VSTR("message"));
        dictionary->setIntegerForKey(5, VSTR("external_port"));
        VSmartPtr<KTHyperMessage> message = KTHyperMessage::fromDictionary(dictionary.get());
        ASSERT_EQ(bool(message), c.accepted) << utf8(dictionary->description());
        // A refused row has no message to look into, so the checks below are for accepted rows.
        if (!message)
            continue;
        EXPECT_EQ(message->isRequest(), c.isRequest);
        EXPECT_EQ(utf8(message->name()), "peerinfo");
        // The payload is the whole dictionary, header included.
        EXPECT_TRUE(message->fields()->isEqual(dictionary.get()));
    }
    EXPECT_FALSE(KTHyperMessage::fromDictionary(nullptr));
}

TEST(KTHyperMessage, DescriptionHidesTheToken)
{
    EXPECT_EQ(utf8(KTHyperMessage::request(VSTR("starttunnel"), nullptr)->description()), "KTHyperMessage starttunnel");
    VSmartPtr<VMutableDictionary> fields = VMutableDictionary::dictionary();
    fields->setObjectForKey(VSTR("s3cret-token-value"), VSTR("token"));
    fields->setObjectForKey(VSTR("M-1"), VSTR("machineuid"));
    VSmartPtr<KTHyperMessage> message = KTHyperMessage::request(VSTR("clientinfo"), fields);
    std::string text = utf8(message->description());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("KTHyperMessage clientinfo {", 0), 0u) << text;
    EXPECT_NE(text.find("M-1"), std::string::npos);
    // Looks for the first six characters of the token, so a description that cut the token short
    // but still showed its start would fail too.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    // The message itself still carries it.
    EXPECT_EQ(utf8(message->toDictionary()->objectForKeyAsString(VSTR("token"))), "s3cret-token-value");
}

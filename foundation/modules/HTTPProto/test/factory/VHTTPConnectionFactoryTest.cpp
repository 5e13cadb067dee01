/*
 * Checks which implementation VHTTPConnection::connectionWithRequest picks and which options it
 * sets on it. choose makes one connection and reduces it to a Choice, and textOf turns that into
 * the words the tables compare. The first table holds only while the generic implementation is the
 * sole one registered, so the system one is registered after it. The second table then varies the
 * current proxy settings, which are shared state, along with the options.
 */
#include "foundation/modules/HTTPProto/VHTTPConnection.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/modules/HTTPProto/VHTTPConnectionGeneric.h"
#include "foundation/net/VProxySettings.h"
#include "foundation/net/VProxySettingsApple.h"
#include "foundation/net/VProxySettingsCustom.h"
#include "foundation/text/VURL.h"

#include <gtest/gtest.h>

namespace {

// Stands for an implementation over the operating system's own HTTP stack:
// it only answers isSystem and remembers what the factory set.
class VTestSystemConnection : public VHTTPConnection {
    V_OBJECT(VTestSystemConnection, VHTTPConnection)
public:
    VTestSystemConnection() = default;

    bool isSystem() const override { return true; }
    void setRequest(const VSmartPtr<VHTTPRequest>& value) override { request = value; }
    void setKeepAlive(bool value) override { keepAlive = value; }
    void setUsesProxy(bool value) override { usesProxy = value; }
    void setVerifiesServerCertificate(bool value) override { verifies = value; }

    // Public so that choose can read back what the setters stored. The flags start as false, so a
    // setter that is not called shows up as a missing word in the text.
    VSmartPtr<VHTTPRequest> request;
    bool keepAlive = false;
    bool usesProxy = false;
    bool verifies = false;
};

struct Choice {
    const char* kind;
    bool keepAlive;
    bool usesProxy;
    bool verifies;
};

// Tries both known classes in turn. A connection of another class gives "other" and a null one
// gives "none", so either shows up as a text mismatch.
Choice choose(const VSmartPtr<VHTTPRequest>& request, uint32_t options)
{
    VSmartPtr<VHTTPConnection> connection = VHTTPConnection::connectionWithRequest(request, options);
    if (VHTTPConnectionGeneric* generic = vCast<VHTTPConnectionGeneric>(connection.get())) {
        // Compares pointers: the connection must hold the very request object it was made for.
        EXPECT_EQ(generic->request().get(), request.get());
        return { "generic", generic->keepAlive(), generic->usesProxy(), generic->verifiesServerCertificate() };
    }
    if (VTestSystemConnection* system = vCast<VTestSystemConnection>(connection.get())) {
        EXPECT_EQ(system->request.get(), request.get());
        return { "system", system->keepAlive, system->usesProxy, system->verifies };
    }
    return { connection ? "other" : "none", false, false, false };
}

std::string textOf(const Choice& choice)
{
    return std::string(choice.kind) + (choice.keepAlive ? " keep-alive" : "") + (choice.usesProxy ? " proxy" : "")
        + (choice.verifies ? " verify" : "");
}

}

TEST(VHTTPConnectionFactory, ChoosesByKindAndSetsTheOptions)
{
    VSmartPtr<VHTTPRequest> request = VHTTPRequest::requestWithURL(
        VURL::URLWithString(VString::stringWithCString("http://127.0.0.1:1/")), nullptr);
    VProxySettings::setCurrentSettings(nullptr);

    // Only the generic implementation: it is taken whatever kind is wanted.
    ASSERT_EQ(VClassFactory::sharedFactory()->countImplementations(true, VHTTPConnection::kClassName), 1);
    // Each low bit turns one thing off: 1 keep-alive, 2 the proxy, 4 the certificate check. So 7
    // leaves the bare word, and 0xfffffff8, with those three bits clear, behaves like 0.
    struct Case {
        uint32_t options;
        const char* expected;
    } alone[] = {
        { 0, "generic keep-alive proxy verify" },
        { 2, "generic keep-alive verify" },
        { 7, "generic" },
        { 1, "generic proxy verify" },
        { 4, "generic keep-alive proxy" },
        { 0xfffffff8u, "generic keep-alive proxy verify" },
    };
    for (const Case& c : alone)
        EXPECT_EQ(textOf(choose(request, c.options)), c.expected) << c.options;

    VClassFactory::sharedFactory()->registerImplementation(VTestSystemConnection::kClassName,
        VHTTPConnection::kClassName, []() -> VObject* { return new VTestSystemConnection; }, 1);
    ASSERT_EQ(VClassFactory::sharedFactory()->countImplementations(true, VHTTPConnection::kClassName), 2);

    // With both registered, bit 2 or custom settings lead to the generic implementation, and the
    // other rows get the system one. Options 5 is 1 + 4, which leaves only "proxy".
    struct Override {
        const char* settings;
        uint32_t options;
        const char* expected;
    } both[] = {
        { "none", 0, "system keep-alive proxy verify" },
        { "none", 5, "system proxy" },
        { "none", 2, "generic keep-alive verify" },
        { "none", 7, "generic" },
        { "custom", 0, "generic keep-alive proxy verify" },
        { "custom", 7, "generic" },
        { "system", 0, "system keep-alive proxy verify" },
        { "system", 2, "generic keep-alive verify" },
    };
    // Each row sets the current settings before it asks, so no row depends on the one before.
    for (const Override& c : both) {
        std::string settings = c.settings;
        if (settings == "custom")
            VProxySettings::setCurrentSettings(VProxySettingsCustom::init());
        else if (settings == "system")
            VProxySettings::setCurrentSettings(newObject<VProxySettingsApple>());
        else
            VProxySettings::setCurrentSettings(nullptr);
        EXPECT_EQ(textOf(choose(request, c.options)), c.expected) << c.settings << " " << c.options;
    }
    // Puts the shared settings back to null, so that the last row's do not reach later tests.
    VProxySettings::setCurrentSettings(nullptr);
}

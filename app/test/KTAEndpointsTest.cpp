/*
 * Checks three endpoint classes that turn a bundle identifier into the path of a Unix socket.
 * Paths are compared as the text of the endpoint's description, so nothing needs to be listening
 * on them. The daemon's path lies under /var/run, while both user-server roles use a folder below
 * HOME, which their test points into the test root for its own duration. The last test asks the
 * objects for their class names and casts them by class key.
 */
#include "agent/client/KTAgentDaemonEndpoint.h"
#include "agent/client/KTUserServerEndpoint.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

VSmartPtr<VString> str(const std::string& text) { return VString::stringWithUTF8String(text.c_str()); }

// Turns a null string, or one without UTF-8 bytes, into "(null)", so a mismatch is reported as
// text and std::string is never built from a null pointer.
std::string text(const VString* string) { return string && string->UTF8String() ? string->UTF8String() : "(null)"; }

std::string endpointText(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    return endpoint ? text(endpoint->description().get()) : "(null)";
}

TEST(KTAEndpointsTest, DaemonSocketFollowsTheBundleIdentifier)
{
    // The rows show the rule: "com.velmor.ktagentmac" is taken out wherever it occurs and the rest
    // lands before ".sock". So the beta identifier leaves ".beta", the doubled one leaves a single
    // dot and hence two dots in the path, and "org.example.other" is added whole. The tidewell
    // identifier gets a file name of its own.
    struct Case {
        const char* bundleID;
        const char* path;
    } cases[] = {
        { "com.velmor.ktagentmac", "/var/run/ktagentservice.sock" },
        { "com.velmor.ktagentmac.beta", "/var/run/ktagentservice.beta.sock" },
        { "org.example.other", "/var/run/ktagentserviceorg.example.other.sock" },
        { "com.bremlin.tidewell.agentmac", "/var/run/twdservice.sock" },
        { "com.velmor.ktagentmac.com.velmor.ktagentmac", "/var/run/ktagentservice..sock" },
    };
    for (const Case& item : cases) {
        VSmartPtr<KTAgentDaemonEndpointMac> endpoint = newObject<KTAgentDaemonEndpointMac>(str(item.bundleID));
        EXPECT_EQ(endpointText(endpoint->endpoint()), hostPath(item.path)) << item.bundleID;
    }
}

TEST(KTAEndpointsTest, BothRolesShareTheSupportFolder)
{
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    std::string home = VHostSettings::root() + "/endpoints-home";
    setenv("HOME", home.c_str(), 1);
    std::string folder = home + "/Library/Application Support/com.velmor.ktagentmac.endpoints";
    VSmartPtr<VString> bundleID = str("com.velmor.ktagentmac.endpoints");
    VSmartPtr<KTUserServerEndpointRCMac> rc = newObject<KTUserServerEndpointRCMac>(bundleID);
    VSmartPtr<KTUserServerEndpointGUIMac> gui = newObject<KTUserServerEndpointGUIMac>(bundleID);
    EXPECT_EQ(endpointText(rc->endpoint()), folder + "/agent_rc.sock");
    struct stat info {};
    // The test never makes this folder itself, so the endpoint object must have left it on disk by
    // now.
    EXPECT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(endpointText(gui->endpoint()), folder + "/agent_gui.sock");
    // Each call works the path out afresh.
    EXPECT_EQ(endpointText(gui->endpoint()), folder + "/agent_gui.sock");
    // The checks above are EXPECT, not ASSERT, so a failed one still reaches this restoring line.
    setenv("HOME", savedHome.c_str(), 1);
}

TEST(KTAEndpointsTest, EachClassAnswersItsOwnNameAndItsInterface)
{
    VSmartPtr<VObject> rc = newObject<KTUserServerEndpointRCMac>();
    VSmartPtr<VObject> gui = newObject<KTUserServerEndpointGUIMac>();
    VSmartPtr<VObject> daemon = newObject<KTAgentDaemonEndpointMac>();
    struct Case {
        VObject* object;
        const char* className;
        VClassKey answers[2];
        VClassKey refuses[2];
    } cases[] = {
        { rc.get(), "KTUserServerEndpointRCMac", { KTUserServerEndpointRCMac::classKey(), KTUserServerEndpoint::classKey() },
            { KTUserServerEndpointGUIMac::classKey(), KTAgentDaemonEndpoint::classKey() } },
        { gui.get(), "KTUserServerEndpointGUIMac",
            { KTUserServerEndpointGUIMac::classKey(), KTUserServerEndpoint::classKey() },
            { KTUserServerEndpointRCMac::classKey(), KTAgentDaemonEndpoint::classKey() } },
        { daemon.get(), "KTAgentDaemonEndpointMac",
            { KTAgentDaemonEndpointMac::classKey(), KTAgentDaemonEndpoint::classKey() },
            { KTUserServerEndpoint::classKey(), KTUserServerEndpointRCMac::classKey() } },
    };
    for (const Case& item : cases) {
        EXPECT_STREQ(item.object->className(), item.className);
        // A matching key must give back the object's own address and a foreign one null. The two
        // user-server roles share an interface key but refuse each other's class key.
        for (VClassKey key : item.answers)
            EXPECT_EQ(item.object->castTo(key), static_cast<void*>(item.object)) << item.className << " " << key;
        for (VClassKey key : item.refuses)
            EXPECT_EQ(item.object->castTo(key), nullptr) << item.className << " " << key;
        // Other names go to the root object.
        EXPECT_EQ(item.object->castTo(VObject::classKey()), static_cast<void*>(item.object));
    }
}

}

/*
 * Checks the dialog that asks the local user to allow or deny a remote viewer, both its wording
 * and its effect on a live server. One test builds dialogs from hand-made credentials with no
 * server and reads their labels. The other runs two servers on a loop thread, each joined by a
 * loopback socket to a viewer driven from the test thread. The viewer's handshake makes the server
 * emit credentials, Host captures them, and a dialog built on that server and those credentials is
 * clicked. The outcome is then read at three places: the viewer's result record, the server's
 * state and the delegate's list.
 */
#include "Engine/KTP/Server/KTPServer.h"
#include "Engine/KTP/Server/KTPServerAuthCredentials.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "app/KTAAskAuthDialogController.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "testing/ktp/VTestKTPCoder.h"
#include "testing/ktp/VTestKTPViewer.h"
#include "testing/main/VTestWait.h"
#include "testing/net/VTestLoopThread.h"
#include "testing/net/VTestSockets.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace ktptest;

namespace {

// Keeps the controllers in the order they finished, so a test can check both how often the
// callback ran and which dialog made it. The pointers are not owned and serve only for comparing
// addresses.
class RecordingDelegate : public KTAAskAuthDialogDelegate {
public:
    void askAuthDialogControllerDidFinish(KTAAskAuthDialogController* controller) override
    {
        finished.push_back(controller);
    }
    std::vector<KTAAskAuthDialogController*> finished;
};

// A null info is passed straight on, which the "no dictionary" case relies on.
VSmartPtr<KTPServerAuthCredentials> credentialsOf(int32_t type, const VSmartPtr<VDictionary>& info)
{
    VSmartPtr<KTPServerAuthCredentials> credentials = newObject<KTPServerAuthCredentials>(type, 0);
    credentials->setUserInfo(info);
    return credentials;
}

// Mind the swap: this helper takes key then value, while dictionaryWithObject takes the value
// first.
VSmartPtr<VDictionary> infoWith(const char* key, const char* value)
{
    return VDictionary::dictionaryWithObject(
        VString::stringWithUTF8String(value), VSmartPtr<VString>(VString::stringWithUTF8String(key)));
}

// The protocol host of one connection: the credentials a viewer presented.
class Host : public VObject {
    V_OBJECT(Host, VObject)
public:
    void authRequested(VSmartPtr<KTPServer>, VSmartPtr<KTPServerAuthCredentials> credentials)
    {
        // The server works on the loop's thread while the test thread polls last(), so both sides
        // take the lock before touching the vector.
        std::lock_guard<std::mutex> lock(mutex);
        presented.push_back(credentials);
    }
    VSmartPtr<KTPServerAuthCredentials> last()
    {
        // Null means no request has arrived yet; open() polls for that to change. The smart
        // pointer is copied while the lock is held.
        std::lock_guard<std::mutex> lock(mutex);
        return presented.empty() ? nullptr : presented.back();
    }
    std::mutex mutex;
    std::vector<VSmartPtr<KTPServerAuthCredentials>> presented;
};

// A protocol server on a loopback pair whose viewer asked, with an old
// client's ask-the-user method, to observe the screen.
struct Session {
    // Declared first, hence destroyed last, after the viewer and the server reference that use its
    // descriptors.
    VTestSocketPair sockets;
    VSmartPtr<Host> host = newObject<Host>();
    VSmartPtr<KTPServer> server;
    std::unique_ptr<Viewer> viewer;
    VSmartPtr<KTPServerAuthCredentials> credentials;

    // Runs the handshake up to the point where the server waits for the user's answer. It returns
    // false at the first step that fails, and credentials is set only on success.
    bool open(VTestLoopThread& loop, const char* email)
    {
        VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
        VSmartPtr<VMutableArray> methods = VMutableArray::array();
        // The one method offered. The viewer picks the same value with the "02" body below, and it
        // comes back as the type of the credentials.
        methods->addObject(VNumber::numberWithInt(2).get());
        params->setAuthMethods(methods);
        params->setUserInfo(infoWith("email", email));
        sockets = makeLoopbackTCPPair();
        if (!sockets)
            return false;
        server = newObject<KTPServer>(loop.loop(), VSocketInputStream::create(sockets.connected),
            VSocketOutputStream::create(sockets.connected), nullptr, params, KTPServer::kModeService);
        // Connected before start(), so a request cannot be emitted while nobody listens.
        server->authRequested.addMemberListener(host.get(), &Host::authRequested);
        server->start();
        viewer = std::make_unique<Viewer>(sockets.accepted->descriptor());
        if (!viewer->hello(1, 2, 0) || !viewer->sendRecord(11, concat({ varint(1), Bytes { 'e' } })))
            return false;
        Record methodsRecord;
        if (!viewer->receiveRecord(&methodsRecord) || methodsRecord.type != 12)
            return false;
        if (!viewer->sendRecord(13, fromHex("02")))
            return false;
        // The request is raised on the loop thread some time after the viewer's choice is sent, so
        // it has to be waited for.
        if (!waitUntil([&] { return bool(host->last()); }))
            return false;
        credentials = host->last();
        return true;
    }

    // The result record the viewer got: its result code.
    bool result(int32_t* code)
    {
        Record record;
        // Records of other types that arrive before the result are read and dropped; a failed
        // receive ends the loop.
        for (;;) {
            if (!viewer->receiveRecord(&record))
                return false;
            if (record.type == 16)
                break;
        }
        // The code is four bytes, lowest first. For example, FB FF FF FF becomes 0xFFFFFFFB, which
        // is -5 as a signed value.
        if (record.body.size() < 4)
            return false;
        *code = int32_t(uint32_t(record.body[0]) | uint32_t(record.body[1]) << 8 | uint32_t(record.body[2]) << 16
            | uint32_t(record.body[3]) << 24);
        return true;
    }

    ~Session()
    {
        // server is still null if open() failed before creating it. Tests declare the loop before
        // their sessions, so this stop runs while the loop still exists.
        if (server)
            server->stop();
    }
};

}

class KTAAskAuthDialogTest : public testing::Test {
protected:
    // The application object is shared by the whole process, so it is reset to keep one test's
    // state out of the next.
    void TearDown() override { NSApplication::sharedApplication()->resetForTesting(); }

    // A fixture member, so it outlives the controllers that tests create as locals and that hold
    // its address.
    RecordingDelegate delegate;
};

TEST_F(KTAAskAuthDialogTest, TextsByPartyAndType)
{
    // An email stands alone as the party's name, while a machineuid follows "Remote user". With
    // neither, the message says just "Remote user" and the claim is empty. Type 5 leaves all three
    // texts empty even though an email is present.
    struct Case {
        const char* name;
        int32_t type;
        VSmartPtr<VDictionary> info;
        const char* title;
        const char* message;
        const char* claim;
    } cases[] = {
        { "email", 2, infoWith("email", "ann@example.com"), "Share Screen Request",
            "ann@example.com would like to observe your screen.", "The remote party claims to be ann@example.com." },
        { "machine only", 3, infoWith("machineuid", "M-42"), "Share Screen Request",
            "Remote user M-42 would like to share your screen.", "The remote party claims to be M-42." },
        { "neither", 8, infoWith("other", "x"), "File Transfer Request", "Remote user would like to do file transfer.",
            "" },
        { "no dictionary", 2, nullptr, "Share Screen Request", "Remote user would like to observe your screen.", "" },
        { "unknown type", 5, infoWith("email", "ann@example.com"), "", "", "" },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The server can be null here because no button is clicked and only the texts are read.
        KTAAskAuthDialogController dialog(&delegate, nullptr, credentialsOf(test.type, test.info));
        NSWindow* window = dialog.window();
        ASSERT_TRUE(window);
        EXPECT_FALSE(window->hasCloseBox());
        EXPECT_EQ(window->outlet<NSTextField>("m_titleLabel")->stringValue(), test.title);
        EXPECT_EQ(window->outlet<NSTextField>("m_messageLabel")->stringValue(), test.message);
        EXPECT_EQ(window->outlet<NSTextField>("m_claimLabel")->stringValue(), test.claim);
        EXPECT_EQ(window->outlet<NSButton>("m_allowButton")->title(), "Allow");
        EXPECT_EQ(window->outlet<NSButton>("m_denyButton")->title(), "Deny");
    }
}

// Two sessions are open at once so that an answer reaching the wrong server would show up in the
// other one's state.
TEST_F(KTAAskAuthDialogTest, AllowAuthenticatesDenyRefusesEachDialogItsOwnServer)
{
    VTestLoopThread loop;
    Session first;
    Session second;
    ASSERT_TRUE(first.open(loop, "ann@example.com"));
    ASSERT_TRUE(second.open(loop, "bob@example.com"));
    ASSERT_EQ(first.credentials->type(), 2);

    KTAAskAuthDialogController allow(&delegate, first.server, first.credentials);
    KTAAskAuthDialogController deny(&delegate, second.server, second.credentials);
    allow.showWindow();
    deny.showWindow();
    EXPECT_EQ(allow.window()->outlet<NSTextField>("m_messageLabel")->stringValue(),
        "ann@example.com would like to observe your screen.");
    EXPECT_EQ(deny.window()->outlet<NSTextField>("m_messageLabel")->stringValue(),
        "bob@example.com would like to observe your screen.");

    EXPECT_TRUE(allow.window()->outlet<NSButton>("m_allowButton")->click());
    // Starts at a value that neither answer produces, so the 0 below must have come from the
    // record.
    int32_t code = 1;
    // Reading the record blocks until the loop thread has answered, so it comes before the checks
    // on the server.
    ASSERT_TRUE(first.result(&code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(first.server->isAuthenticated());
    EXPECT_FALSE(allow.window()->isVisible());
    ASSERT_EQ(delegate.finished.size(), 1u);
    EXPECT_EQ(delegate.finished[0], &allow);
    // The other one still waits.
    EXPECT_TRUE(deny.window()->isVisible());
    EXPECT_FALSE(second.server->isAuthenticated());

    EXPECT_TRUE(deny.window()->outlet<NSButton>("m_denyButton")->click());
    ASSERT_TRUE(second.result(&code));
    EXPECT_EQ(code, -5);
    EXPECT_FALSE(second.server->isAuthenticated());
    ASSERT_EQ(delegate.finished.size(), 2u);
    EXPECT_EQ(delegate.finished[1], &deny);
    // Each dialog answers once.
    allow.denyAction(nullptr);
    // A second report from the dialog already allowed would make this 3.
    EXPECT_EQ(delegate.finished.size(), 2u);
}

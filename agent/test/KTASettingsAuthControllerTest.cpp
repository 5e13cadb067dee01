#include "agent/KTASettingsAuthController.h"
#include "agent/KTASettingsAuthControllerMac.h"

#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "testing/agent/VTestRecordingAgent.h"
#include "agent/KTAgentState.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAlert.h"
#include "host/Foundation/VHostMainThread.h"
#include "host/Security/Authorization/VHostAuthorization.h"
#include "testing/main/VTestCommand.h"
#include "host/OpenDirectory/VHostOpenDirectory.h"
#include "testing/main/VTestUser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A controller whose administrator prompt and password window are scripted:
// each answers the next queued result (0 grant, negative deny or cancel) and
// counts how often it was asked. Extension succeeds while a grant is held.
class ScriptedController : public KTASettingsAuthController {
    V_OBJECT(ScriptedController, KTASettingsAuthController)
public:
    std::vector<int32_t> adminAnswers;
    std::vector<int32_t> passwordAnswers;
    int adminPrompts = 0;
    int extensions = 0;
    int passwordPrompts = 0;
    bool held = false;

    VResult requestAdminAuthorization() override
    {
        ++adminPrompts;
        int32_t answer = adminAnswers.empty() ? -60006 : adminAnswers.front();
        if (!adminAnswers.empty())
            adminAnswers.erase(adminAnswers.begin());
        held = answer == 0;
        return held ? 0 : -1;
    }
    VResult extendAdminAuthorization() override
    {
        ++extensions;
        return held ? 0 : -1;
    }
    VResult requestPassword(const VSmartPtr<VObject>&) override
    {
        ++passwordPrompts;
        int32_t answer = passwordAnswers.empty() ? -1 : passwordAnswers.front();
        if (!passwordAnswers.empty())
            passwordAnswers.erase(passwordAnswers.begin());
        return answer;
    }
};

struct Harness {
    VSmartPtr<ScriptedController> controller = newObject<ScriptedController>();
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    std::vector<std::function<void()>> timers;
    std::vector<double> delays;
    std::vector<int32_t> results;
    std::vector<bool> lockChanges;

    Harness()
    {
        controller->setAgent(VSmartPtr<MKTAgent>(agent.get()));
        controller->setSchedulerForTesting([this](std::function<void()> task, double delay) {
            timers.push_back(std::move(task));
            delays.push_back(delay);
        });
        controller->addResultObserver([this](int32_t result) { results.push_back(result); });
        controller->addLockObserver([this](bool locked) { lockChanges.push_back(locked); });
    }

    void setType(const char* type)
    {
        VSmartPtr<KTAgentSettings> settings = agent->settings();
        settings->setValueForKey(type ? VString::stringWithUTF8String(type) : nullptr, kKTAgentKey_settings_password_type);
        agent->setSettings(settings);
    }

    void fireTimers()
    {
        std::vector<std::function<void()>> due;
        due.swap(timers);
        for (auto& task : due)
            task();
    }
};

std::string text(const VString* string)
{
    return string ? std::string(string->UTF8String()) : std::string();
}

}

// The lock types of the setting's texts; a mistyped kind asks for an
// administrator instead of leaving the lock open.
TEST(KTASettingsAuthController, AuthTypes)
{
    struct Case {
        const char* text;
        int32_t type;
    };
    const Case cases[] = { { nullptr, 1 }, { "none", 0 }, { "admin", 1 }, { "password", 2 }, { "disabled", 3 },
        { "Password", 1 }, { "NONE", 1 }, { "", 1 }, { "whatever", 1 } };
    for (const Case& entry : cases) {
        EXPECT_EQ(KTASettingsAuthController::authTypeForText(
                      entry.text ? VString::stringWithUTF8String(entry.text).get() : nullptr),
            entry.text ? entry.type : 0)
            << (entry.text ? entry.text : "(none)");
        Harness harness;
        if (entry.text)
            harness.setType(entry.text);
        // No value falls back to the default kind, "admin".
        EXPECT_EQ(harness.controller->authType(), entry.type) << (entry.text ? entry.text : "(default)");
    }
    VSmartPtr<ScriptedController> alone = newObject<ScriptedController>();
    EXPECT_EQ(alone->authType(), 0);
    EXPECT_FALSE(alone->checkPassword(VSTR("x")));
    EXPECT_EQ(alone->applyAuthType(2, VSTR("x")).code(), -1);
}

// Admin: the first request asks, a second within 60 s only extends the held
// authorization; the lock closes 60 s after the first opening whatever came
// in between.
TEST(KTASettingsAuthController, AdminAsksOnceAndRelocksAfterSixtySeconds)
{
    Harness harness;
    harness.setType("admin");
    harness.controller->adminAnswers = { 0 };
    EXPECT_TRUE(harness.controller->isLocked());
    EXPECT_EQ(harness.controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_FALSE(harness.controller->isLocked());
    EXPECT_EQ(harness.controller->adminPrompts, 1);
    ASSERT_EQ(harness.delays, std::vector<double> { 60.0 });

    EXPECT_EQ(harness.controller->requestAuthorization(nullptr).code(), 0);
    harness.controller->requestAuthorizationAsync(nullptr);
    EXPECT_EQ(harness.controller->adminPrompts, 1);
    EXPECT_EQ(harness.controller->extensions, 2);
    EXPECT_EQ(harness.results, std::vector<int32_t> { 0 });
    // One timer only: it is not restarted.
    EXPECT_EQ(harness.timers.size(), 1u);
    harness.fireTimers();
    EXPECT_TRUE(harness.controller->isLocked());
    EXPECT_EQ(harness.lockChanges, (std::vector<bool> { false, true }));

    // Locked again: the asynchronous form does not prompt, it reports -1.
    harness.controller->requestAuthorizationAsync(nullptr);
    EXPECT_EQ(harness.results, (std::vector<int32_t> { 0, -1 }));
    EXPECT_EQ(harness.controller->adminPrompts, 1);

    // A denied or cancelled prompt keeps the lock closed.
    harness.controller->adminAnswers = { -60005 };
    EXPECT_EQ(harness.controller->requestAuthorization(nullptr).code(), -1);
    EXPECT_TRUE(harness.controller->isLocked());
    EXPECT_TRUE(harness.timers.empty());
}

// Password: the window is asked while locked; a failure or cancel is the
// caller's negative result and keeps the lock closed.
TEST(KTASettingsAuthController, PasswordAndNoneAndDisabled)
{
    Harness harness;
    harness.setType("password");
    harness.controller->passwordAnswers = { -1, 0 };
    EXPECT_EQ(harness.controller->requestAuthorization(nullptr).code(), -1);
    EXPECT_TRUE(harness.controller->isLocked());
    EXPECT_EQ(harness.controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_FALSE(harness.controller->isLocked());
    EXPECT_EQ(harness.controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_EQ(harness.controller->passwordPrompts, 2);

    Harness none;
    none.setType("none");
    EXPECT_EQ(none.controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_TRUE(none.controller->isLocked());
    none.controller->requestAuthorizationAsync(nullptr);
    EXPECT_EQ(none.results, std::vector<int32_t> { 0 });

    // Disabled: the asynchronous form reports -1 and stays locked.
    Harness disabled;
    disabled.setType("disabled");
    disabled.controller->requestAuthorizationAsync(nullptr);
    EXPECT_EQ(disabled.results, std::vector<int32_t> { -1 });
    EXPECT_TRUE(disabled.controller->isLocked());
    EXPECT_TRUE(disabled.timers.empty());
}

// The settings hash against python3's hashlib and openssl's kdf, for ASCII
// and non-ASCII passwords; checkPassword and applyAuthType on the agent.
TEST(KTASettingsAuthController, PasswordHashAndApply)
{
    const std::vector<std::string> passwords = { "secret", "p\xC3\xA4ss w\xE2\x82\xAC" "rd \xF0\x9F\x94\x91" };
    std::string script = "import hashlib,sys\n"
                         "for p in sys.argv[1:]:\n"
                         "    print(hashlib.pbkdf2_hmac('sha256', p.encode(), b'quirkbrownfx', 5000, 32).hex())\n";
    std::vector<std::string> arguments = { testPython(), "-c", script };
    arguments.insert(arguments.end(), passwords.begin(), passwords.end());
    std::string output;
    ASSERT_EQ(runTestCommand(arguments, &output), 0);
    for (const std::string& password : passwords) {
        std::string expected = output.substr(0, output.find('\n'));
        output.erase(0, output.find('\n') + 1);
        VSmartPtr<VString> hash = KTASettingsAuthController::passwordHash(VString::stringWithUTF8String(password.c_str()).get());
        EXPECT_EQ(text(hash.get()), expected);
        EXPECT_EQ(expected.size(), 64u);
        std::string openssl;
        ASSERT_EQ(runTestCommand({ "openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                     "pass:" + password, "-kdfopt", "salt:quirkbrownfx", "-kdfopt", "iter:5000",
                                     "PBKDF2" },
                      &openssl),
            0);
        std::string hex;
        for (char c : openssl) {
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += char(tolower(c));
        }
        EXPECT_EQ(hex, expected);
    }

    Harness harness;
    EXPECT_FALSE(harness.controller->checkPassword(VSTR("secret")));
    EXPECT_FALSE(KTASettingsAuthController::isAcceptablePassword(2, VSTR("")));
    EXPECT_FALSE(KTASettingsAuthController::isAcceptablePassword(2, nullptr));
    EXPECT_TRUE(KTASettingsAuthController::isAcceptablePassword(1, nullptr));
    EXPECT_TRUE(KTASettingsAuthController::isAcceptablePassword(2, VSTR("x")));

    // An empty password for type 2 fails and changes nothing.
    size_t before = harness.agent->callsNamed("setSettings").size();
    EXPECT_EQ(harness.controller->applyAuthType(2, VSTR("")).code(), -1);
    EXPECT_EQ(harness.agent->callsNamed("setSettings").size(), before);
    EXPECT_TRUE(harness.controller->isLocked());

    ASSERT_EQ(harness.controller->applyAuthType(2, VSTR("secret")).code(), 0);
    VSmartPtr<KTAgentSettings> settings = harness.agent->settings();
    EXPECT_EQ(text(settings->stringForKey(kKTAgentKey_settings_password_type).get()), "password");
    EXPECT_EQ(text(settings->stringForKey(kKTAgentKey_settings_password_hash).get()),
        text(KTASettingsAuthController::passwordHash(VSTR("secret")).get()));
    EXPECT_TRUE(harness.controller->checkPassword(VSTR("secret")));
    EXPECT_FALSE(harness.controller->checkPassword(VSTR("Secret")));
    EXPECT_EQ(harness.controller->authType(), 2);

    const std::pair<int32_t, const char*> kinds[] = { { 1, "admin" }, { 3, "disabled" }, { 0, "none" }, { 7, "none" } };
    for (const auto& kind : kinds) {
        ASSERT_EQ(harness.controller->applyAuthType(kind.first, nullptr).code(), 0);
        settings = harness.agent->settings();
        EXPECT_EQ(text(settings->stringForKey(kKTAgentKey_settings_password_type).get()), kind.second);
        EXPECT_FALSE(harness.controller->checkPassword(VSTR("secret")));
    }
    // Applying closes an open lock.
    harness.controller->adminAnswers = { 0 };
    ASSERT_EQ(harness.controller->applyAuthType(1, nullptr).code(), 0);
    ASSERT_EQ(harness.controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_FALSE(harness.controller->isLocked());
    ASSERT_EQ(harness.controller->applyAuthType(1, nullptr).code(), 0);
    EXPECT_TRUE(harness.controller->isLocked());
}

// An agent that is not root's is not sent the lock's hash: any password
// opens the lock here and is kept to go with the settings, for the service
// to judge; while open only that password is taken; closing forgets it. The
// change of the lock itself still carries the password that opened it.
TEST(KTASettingsAuthController, WithoutTheHashThePasswordGoesToTheService)
{
    Harness harness;
    harness.setType("password");
    ASSERT_FALSE(harness.controller->holdsPasswordHash());
    EXPECT_FALSE(harness.controller->acceptsPassword(VSTR("")));
    EXPECT_TRUE(harness.controller->acceptsPassword(VSTR("typed")));
    harness.controller->rememberPassword(VString::stringWithUTF8String("typed"));
    harness.controller->setLocked(false);
    EXPECT_TRUE(harness.controller->acceptsPassword(VSTR("typed")));
    EXPECT_FALSE(harness.controller->acceptsPassword(VSTR("other")));
    EXPECT_EQ(text(harness.controller->unlockPassword().get()), "typed");
    VSmartPtr<VString> sent;
    harness.agent->setObserver([&](const VTestRecordingAgent::Call& call) {
        if (call.name == "setSettings")
            sent = harness.controller->unlockPassword();
    });
    ASSERT_EQ(harness.controller->applyAuthType(2, VSTR("new one")).code(), 0);
    harness.agent->setObserver(nullptr);
    EXPECT_EQ(text(sent.get()), "typed");
    EXPECT_TRUE(harness.controller->isLocked());
    EXPECT_FALSE(harness.controller->unlockPassword());
    // With the hash held, the hash decides.
    EXPECT_TRUE(harness.controller->holdsPasswordHash());
    EXPECT_FALSE(harness.controller->acceptsPassword(VSTR("typed")));
    EXPECT_TRUE(harness.controller->acceptsPassword(VSTR("new one")));
}

// The registry's controller: the administrator kind over the system's
// authorization (asked once, then extended while held), the password kind
// asked until it checks or is cancelled.
TEST(KTASettingsAuthControllerMac, AdminAndPasswordOverTheSystem)
{
    // The administrator is an account of a process of the test's own, under
    // the directory and PAM wrappers.
    if (!VTestWrappedUsers::active()) {
        EXPECT_TRUE(VTestWrappedUsers::runCurrentTestWrapped(VHostOpenDirectory::pamService()));
        return;
    }
    VSmartPtr<KTASettingsAuthController> shared = KTASettingsAuthController::shared();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(vCast<KTASettingsAuthControllerMac>(shared.get()));
    EXPECT_EQ(shared.get(), KTASettingsAuthController::shared().get());

    VSmartPtr<KTASettingsAuthControllerMac> controller = newObject<KTASettingsAuthControllerMac>();
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    controller->setAgent(VSmartPtr<MKTAgent>(agent.get()));
    controller->setSchedulerForTesting([](std::function<void()>, double) { });

    // The password kind: a wrong password shakes the window and lets the
    // user try again; the right one ends the session; Cancel gives -1.
    ASSERT_EQ(controller->applyAuthType(2, VSTR("s3cret")).code(), 0);
    VSmartPtr<KTASettingsAuthController> sharedController = KTASettingsAuthController::shared();
    sharedController->setAgent(VSmartPtr<MKTAgent>(agent.get()));
    NSApplication* application = NSApplication::sharedApplication();
    application->setLocalizedNameForTesting("Kantoro Agent");
    bool shookAndRecovered = false;
    application->setModalResponderForTesting([&](NSWindow* window) {
        EXPECT_EQ(window->title(), "Kantoro Agent Password");
        EXPECT_EQ(window->outlet<NSTextField>("m_messageField")->stringValue(), "Please enter password:");
        NSSecureTextField* field = window->outlet<NSSecureTextField>("m_passwordField");
        NSButton* ok = window->outlet<NSButton>("m_okButton");
        ASSERT_TRUE(field && ok);
        EXPECT_EQ(ok->title(), "Enter");
        EXPECT_EQ(window->outlet<NSButton>("m_cancelButton")->title(), "Cancel");
        ASSERT_TRUE(field->typeText("wrong"));
        ASSERT_TRUE(ok->click());
        EXPECT_FALSE(field->isEnabled());
        ASSERT_EQ(window->animations().size(), 1u);
        const NSFrameOriginAnimation& shake = window->animations()[0];
        EXPECT_EQ(shake.duration, 0.5);
        ASSERT_EQ(shake.path.size(), 10u);
        CGFloat swing = window->frame().size.width * CGFloat(0.01f);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(shake.path[size_t(1 + 2 * i)].x, window->frame().origin.x - swing);
            EXPECT_EQ(shake.path[size_t(2 + 2 * i)].x, window->frame().origin.x + swing);
        }
        EXPECT_EQ(shake.path.front().x, shake.path.back().x);
        // Due after the shake has ended.
        VHostMainThread::performAfterDelay([&, window, field, ok] {
            shookAndRecovered = field->isEnabled() && window->firstResponder() == field && window->animations().empty();
            field->typeText("s3cret");
            ok->click();
        }, 0.6);
    });
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_TRUE(shookAndRecovered);
    EXPECT_FALSE(controller->isLocked());

    ASSERT_EQ(controller->applyAuthType(2, VSTR("s3cret")).code(), 0);
    application->setModalResponderForTesting([](NSWindow* window) {
        EXPECT_TRUE(window->outlet<NSButton>("m_cancelButton")->click());
    });
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), -1);
    EXPECT_TRUE(controller->isLocked());

    // Without the service the field and Enter are disabled.
    agent->setState(kKTAgentStateNoService, false);
    application->setModalResponderForTesting([&](NSWindow* window) {
        EXPECT_FALSE(window->outlet<NSSecureTextField>("m_passwordField")->isEnabled());
        EXPECT_FALSE(window->outlet<NSButton>("m_okButton")->isEnabled());
        agent->setState(kKTAgentStateConnected, true);
        agent->fireStateUpdated();
        EXPECT_TRUE(window->outlet<NSButton>("m_okButton")->isEnabled());
        window->outlet<NSButton>("m_cancelButton")->click();
    });
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), -1);
    application->setModalResponderForTesting(nullptr);
    sharedController->setAgent(nullptr);

    // Disabled: the application's alert.
    std::vector<std::string> shown;
    VHostAlertPanel::setResponderForTesting([&](VHostAlert& alert) {
        shown = { alert.messageText, alert.informativeText };
        return 0;
    });
    KTASettingsAuthControllerMac::showChangesDisabledAlert();
    EXPECT_EQ(shown, (std::vector<std::string> { "Kantoro Agent", "Configuration changes are disabled." }));

    // The administrator kind: cancelled, nothing is held.
    ASSERT_EQ(controller->applyAuthType(1, nullptr).code(), 0);
    VHostAlertPanel::setResponderForTesting([](VHostAlert&) { return 1; });
    int before = VHostAuthorization::promptCount();
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), -1);
    EXPECT_FALSE(controller->holdsAuthorization());
    EXPECT_EQ(VHostAuthorization::promptCount(), before + 1);
    EXPECT_EQ(controller->extendAdminAuthorization().code(), -1);

    VTestUser admin("sa", "Adm1n-Pass", true);
    ASSERT_TRUE(admin.made());
    VHostAlertPanel::setResponderForTesting([&](VHostAlert& alert) {
        alert.fields.at(0).value = admin.name();
        alert.fields.at(1).value = admin.password();
        return 0;
    });
    before = VHostAuthorization::promptCount();
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_TRUE(controller->holdsAuthorization());
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_EQ(VHostAuthorization::promptCount(), before + 1);
    VHostAlertPanel::setResponderForTesting(nullptr);
    // While the lock is open the authorization goes with settings to the
    // service in the form it checks itself; once it closes, nothing does.
    VSmartPtr<VString> name;
    VSmartPtr<VString> password;
    ASSERT_TRUE(controller->adminAuthorizationForService(&name, &password));
    EXPECT_EQ(text(name.get()), admin.name());
    EXPECT_EQ(text(password.get()), admin.password());
    EXPECT_EQ(VHostAuthorization::checkExternalForm(admin.name(), admin.password()), kVHostAuthorizationSuccess);
    EXPECT_EQ(VHostAuthorization::checkExternalForm(admin.name(), "wrong"), kVHostAuthorizationDenied);
    controller->setLocked(true);
    EXPECT_FALSE(controller->adminAuthorizationForService(&name, &password));
    EXPECT_FALSE(controller->holdsAuthorization());
}

// An agent that is not root's holds no hash to check the prompt's password
// against: Enter asks the service through the agent and waits with the field
// disabled. The service's "wrong" shakes the window and opens nothing; its
// "right" opens the lock with that password to go with the settings; an
// answer that comes after Cancel opens nothing.
TEST(KTASettingsAuthControllerMac, WithoutTheHashThePromptAsksTheService)
{
    VSmartPtr<KTASettingsAuthController> controller = KTASettingsAuthController::shared();
    ASSERT_TRUE(controller);
    VSmartPtr<VTestRecordingAgent> agent = newObject<VTestRecordingAgent>();
    agent->setState(kKTAgentStateConnected, true);
    controller->setAgent(VSmartPtr<MKTAgent>(agent.get()));
    controller->setSchedulerForTesting([](std::function<void()>, double) { });
    controller->setLocked(true);
    VSmartPtr<KTAgentSettings> settings = agent->settings();
    settings->setValueForKey(VSTR("password"), kKTAgentKey_settings_password_type);
    agent->setSettings(settings);
    ASSERT_FALSE(controller->holdsPasswordHash());
    auto asked = [&] {
        std::vector<std::string> passwords;
        for (const auto& call : agent->callsNamed("checkSettingsPasswordRequest"))
            passwords.push_back(text(vCast<VString>(call.first.get())));
        return passwords;
    };

    NSApplication* application = NSApplication::sharedApplication();
    bool waited = false;
    bool shook = false;
    application->setModalResponderForTesting([&](NSWindow* window) {
        NSSecureTextField* field = window->outlet<NSSecureTextField>("m_passwordField");
        NSButton* ok = window->outlet<NSButton>("m_okButton");
        ASSERT_TRUE(field && ok);
        ASSERT_TRUE(field->typeText("guess"));
        ASSERT_TRUE(ok->click());
        waited = !field->isEnabled() && window->animations().empty() && window->isVisible();
        EXPECT_EQ(asked(), std::vector<std::string> { "guess" });
        agent->fireSettingsPasswordReply(-1);
        shook = window->animations().size() == 1 && window->isVisible();
        // Due after the shake has ended.
        VHostMainThread::performAfterDelay([&, field, ok] {
            field->setStringValue("");
            field->typeText("Open-Sesame");
            ok->click();
            agent->fireSettingsPasswordReply(0);
        }, 0.6);
    });
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(shook);
    EXPECT_EQ(asked(), (std::vector<std::string> { "guess", "Open-Sesame" }));
    EXPECT_FALSE(controller->isLocked());
    EXPECT_EQ(text(controller->unlockPassword().get()), "Open-Sesame");

    controller->setLocked(true);
    application->setModalResponderForTesting([&](NSWindow* window) {
        window->outlet<NSSecureTextField>("m_passwordField")->typeText("late");
        window->outlet<NSButton>("m_okButton")->click();
        window->outlet<NSButton>("m_cancelButton")->click();
        agent->fireSettingsPasswordReply(0);
    });
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), -1);
    EXPECT_TRUE(controller->isLocked());
    EXPECT_FALSE(controller->unlockPassword());

    // A service that goes away while it checks never answers: once the agent
    // has it again, Enter asks anew.
    application->setModalResponderForTesting([&](NSWindow* window) {
        window->outlet<NSSecureTextField>("m_passwordField")->typeText("Open-Sesame");
        NSButton* ok = window->outlet<NSButton>("m_okButton");
        ok->click();
        agent->setState(kKTAgentStateNoService, false);
        agent->fireStateUpdated();
        agent->setState(kKTAgentStateConnected, true);
        agent->fireStateUpdated();
        ok->click();
        agent->fireSettingsPasswordReply(0);
    });
    EXPECT_EQ(controller->requestAuthorization(nullptr).code(), 0);
    EXPECT_EQ(asked(), (std::vector<std::string> { "guess", "Open-Sesame", "late", "Open-Sesame", "Open-Sesame" }));
    controller->setLocked(true);
    application->setModalResponderForTesting(nullptr);
    controller->setAgent(nullptr);
}

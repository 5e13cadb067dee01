/*
 * Measures what one validation pass of the sheet costs beyond the two library calls beside it.
 * Sheet sets up the agent, the shared settings lock and the editor in that order, and undoes this
 * when a run ends. One benchmark fills the three password fields once and then repeats
 * validateControls; the other repeats the bare calls on the same texts, so the gap between their
 * times is the sheet's own share.
 */
#include "agent/KTASettingsAuthController.h"
#include "agent/KTAgentDefaultsAgent.h"
#include "agent/KTAgentSettings.h"
#include "agent/KTAgentSettingsKeys.h"
#include "app/KTAMasterPasswordEditor.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "testing/agent/VTestRecordingAgent.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zxcvbn.h>

#include <cstring>
#include <string>

// One keystroke in the settings password sheet while a password is set: the
// old password hashed (PBKDF2-HMAC-SHA256, 5,000 rounds) and the new one
// rated by zxcvbn, through the sheet's own path, beside PKCS5_PBKDF2_HMAC and
// ZxcvbnMatch called directly on the same texts. Passwords of 8 to 64
// characters.

namespace {

// The salt the settings lock derives its hash with.
constexpr const char kSalt[] = "quirkbrownfx";

// Repeats the 46-character pool until the length is reached; the -1 leaves out the terminating
// NUL. Lengths 8, 16 and 32 are prefixes of the pool, and 64 is the whole pool plus its first 18
// characters.
std::string passwordOf(int64_t length)
{
    static const char kPool[] = "Tr0ub4dor&3-correct.horse:battery*staple!x8#Lq";
    std::string text;
    for (int64_t i = 0; i < length; ++i)
        text += kPool[size_t(i) % (sizeof kPool - 1)];
    return text;
}

struct Sheet {
    Sheet()
    {
        agent = newObject<VTestRecordingAgent>();
        VSmartPtr<KTAgentSettings> settings = newObject<KTAgentSettings>(newObject<KTAgentDefaultsAgent>());
        settings->setValueForKey(VString::stringWithUTF8String("password"), kKTAgentKey_settings_password_type);
        // Hashed from the same text that is later typed into the old password field, so that the
        // two can match.
        settings->setValueForKey(KTASettingsAuthController::passwordHash(VString::stringWithUTF8String("old secret").get()),
            kKTAgentKey_settings_password_hash);
        agent->setSettings(settings);
        agent->setState(kKTAgentStateConnected, true);
        lock = KTASettingsAuthController::shared();
        lock->setAgent(agent);
        editor = newObject<KTAMasterPasswordEditor>();
        editor->initWithAgent(agent.get());
    }
    ~Sheet()
    {
        // The lock is shared and outlives this sheet, so the agent is taken out of it; the editor
        // goes first, while the lock still has its agent.
        editor = nullptr;
        lock->setAgent(nullptr);
    }
    NSSecureTextField* field(const char* outlet) { return editor->window()->outlet<NSSecureTextField>(outlet); }

    VSmartPtr<VTestRecordingAgent> agent;
    VSmartPtr<KTASettingsAuthController> lock;
    VSmartPtr<KTAMasterPasswordEditor> editor;
};

void keystrokeOurs(benchmark::State& state)
{
    Sheet sheet;
    std::string password = passwordOf(state.range(0));
    sheet.field("m_oldPasswordField")->setStringValue("old secret");
    sheet.field("m_newPassword1Field")->setStringValue(password);
    sheet.field("m_newPassword2Field")->setStringValue(password);
    for (auto _ : state)
        sheet.editor->validateControls();
    // Checked once, after the timing, so that a rejected password shows up as an error and not as
    // a result.
    if (!sheet.editor->window()->outlet<NSButton>("m_okButton")->isEnabled())
        state.SkipWithError("the sheet did not accept the password");
}

void keystrokeDirect(benchmark::State& state)
{
    std::string password = passwordOf(state.range(0));
    const char* old = "old secret";
    unsigned char key[32];
    for (auto _ : state) {
        // Both lengths leave out the NUL. A 32-byte key is one SHA-256 block, so the 5,000 rounds
        // run once.
        PKCS5_PBKDF2_HMAC(old, int(strlen(old)), reinterpret_cast<const unsigned char*>(kSalt), int(sizeof kSalt - 1),
            5000, EVP_sha256(), int(sizeof key), key);
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(ZxcvbnMatch(password.c_str(), nullptr, nullptr));
    }
}

}

BENCHMARK(keystrokeOurs)->Name("PasswordKeystroke:ours")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(keystrokeDirect)
    ->Name("PasswordKeystroke:PKCS5_PBKDF2_HMAC+ZxcvbnMatch")
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

// The automatic access code: its renewal check and its generation.
#include "service/agent/KTAgent.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/runtime/crypto/VRandomStream.h"
#include "service/hub/KTGSConnection.h"
#include "service/hub/KTGSMessage.h"

#include <cstring>
#include <string>

namespace {
const char* const kModule = "KTAgent";
constexpr size_t kLetterCount = 56;
// A byte at or above these bounds would favour the first characters of the
// alphabet (256 is no multiple of 56 or 10): it is drawn again.
constexpr unsigned kLetterByteLimit = 224;
constexpr unsigned kDigitByteLimit = 250;
// Bytes drawn at most for one character before the code is given up.
constexpr int kMaximumDraws = 64;
}

VSmartPtr<VString> KTAgent::generateAccessCode(int32_t length)
{
    if (!m_randomSource)
        m_randomSource = VRandomStream::create();
    VInputStream* source = vCast<VInputStream>(m_randomSource.get());
    if (!source || length < 0) {
        logMessage(kModule, this, 1, "no random source for the access code");
        return nullptr;
    }
    static_assert(sizeof("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghikmnpqrstuvwxyz") - 1 == kLetterCount);
    std::string code;
    for (int32_t position = 1; position <= length; ++position) {
        bool letter = position <= 2;
        unsigned limit = letter ? kLetterByteLimit : kDigitByteLimit;
        bool drawn = false;
        for (int draw = 0; draw < kMaximumDraws && !drawn; ++draw) {
            uint8_t byte = 0;
            uint64_t count = 0;
            if (source->readFully(&byte, 1, &count) < 0 || count != 1) {
                logMessage(kModule, this, 1, "the random source failed, no access code");
                return nullptr;
            }
            if (byte >= limit)
                continue;
            code.push_back(letter ? kAccessCodeLetters[byte % kLetterCount] : char('0' + byte % 10));
            drawn = true;
        }
        if (!drawn) {
            logMessage(kModule, this, 1, "the random source gives no usable byte, no access code");
            return nullptr;
        }
    }
    return VString::stringWithUTF8String(code.c_str());
}

void KTAgent::onAccessCodeTimer()
{
    KTAgentAccessCodeSettings record;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        if (!m_settings)
            return;
        record.m_mode = m_settings->accessCodeMode();
        record.m_expirationTimeout = m_settings->accessCodeExpirationTimeout();
        record.m_accessCode = m_settings->accessCode();
        record.m_lastUpdateTS = m_settings->accessCodeLastUpdateTS();
    }
    if (record.m_mode != 0)
        return;
    double time = now();
    double age = time - record.m_lastUpdateTS;
    // A code from the future (the clock was set back) stays until the clock
    // catches up, unless it lies more than a lifetime ahead.
    bool expired = record.m_expirationTimeout >= 1
        && (age > record.m_expirationTimeout || -age > record.m_expirationTimeout);
    bool present = record.m_accessCode && record.m_accessCode->length() > 0;
    if (present && !expired)
        return;
    logMessage(kModule, this, 3, "access code expired, updating");
    VSmartPtr<VString> code = generateAccessCode(kAccessCodeLength);
    if (!code)
        return;
    record.m_accessCode = code;
    record.m_lastUpdateTS = time;
    VSmartPtr<KTAgentSettings> settings;
    VSmartPtr<MKTAgentServerDesktop> server;
    {
        VTMutexLocker<VMutexInlineRec> locker(m_mutex);
        m_settings->setAccessCodeSettings(record);
        settings = m_settings;
        server = m_agentServer;
    }
    if (server)
        server->setSettings(settings, true, false);
    raiseStateUpdated();
}

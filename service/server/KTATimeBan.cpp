#include "service/server/KTATimeBan.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/threads/VTime.h"

namespace {
const char* const kModule = "KTATimeBan";
}

KTATimeBan::KTATimeBan()
    : m_clock([] { return monotonicMicroseconds().m_timeMCS; })
{
}

KTATimeBan::~KTATimeBan() = default;

std::string KTATimeBan::banKeyForParty(const VString* party)
{
    if (!party || party->length() == 0)
        return std::string();
    const char* text = party->UTF8String();
    std::string key = text ? text : "";
    if (key.rfind("tcp://", 0) == 0 || key.rfind("vudp://", 0) == 0) {
        size_t colon = key.rfind(':');
        size_t schemeEnd = key.find("://") + 3;
        if (colon != std::string::npos && colon >= schemeEnd)
            key.erase(colon);
    }
    return key;
}

void KTATimeBan::countFailure(const VString* party)
{
    countFailureForKey(banKeyForParty(party));
}

bool KTATimeBan::isBanned(const VString* party, int64_t* timeLeft)
{
    return isBannedKey(banKeyForParty(party), timeLeft);
}

void KTATimeBan::clearBan(const VString* party)
{
    clearBanForKey(banKeyForParty(party));
}

void KTATimeBan::countFailureForKey(const std::string& key)
{
    if (key.empty())
        return;
    int64_t now = m_clock();
    dropIdleRecords(now);
    auto found = m_records.find(key);
    if (found != m_records.end()) {
        ++found->second->failedAttempts;
        found->second->lastFailure = now;
        updateBan(found->second.get(), key);
        return;
    }
    if (m_records.size() >= kMaxRecords)
        evictOne(now);
    VSmartPtr<KTATimeBanInfo> record = newObject<KTATimeBanInfo>();
    record->lastFailure = now;
    updateBan(record.get(), key);
    m_records.emplace(key, record);
}

bool KTATimeBan::isBannedKey(const std::string& key, int64_t* timeLeft)
{
    if (key.empty())
        return false;
    auto found = m_records.find(key);
    if (found == m_records.end())
        return false;
    int64_t now = m_clock();
    if (now >= found->second->bannedUntil)
        return false;
    if (timeLeft)
        *timeLeft = found->second->bannedUntil - now;
    return true;
}

void KTATimeBan::clearBanForKey(const std::string& key)
{
    if (key.empty())
        return;
    logMessage(kModule, this, 3, "clearing ban from %s", key.c_str());
    m_records.erase(key);
}

VSmartPtr<KTATimeBanInfo> KTATimeBan::recordForKey(const std::string& key) const
{
    auto found = m_records.find(key);
    return found == m_records.end() ? VSmartPtr<KTATimeBanInfo>() : found->second;
}

void KTATimeBan::updateBan(KTATimeBanInfo* record, const std::string& key)
{
    if (record->failedAttempts < kFailuresBeforeBan) {
        logMessage(kModule, this, 3, "Failed %d attempt, preparing to ban id %s",
            static_cast<int>(record->failedAttempts), key.c_str());
        return;
    }
    record->banLength = record->banLength == 0 ? kFirstBanMicros : record->banLength * 2;
    if (record->banLength > kMaxBanMicros)
        record->banLength = kMaxBanMicros;
    record->bannedUntil = m_clock() + record->banLength;
    logMessage(kModule, this, 3, "Banning id %s for %d seconds", key.c_str(),
        static_cast<int>(record->banLength / 1000000));
}

void KTATimeBan::dropIdleRecords(int64_t now)
{
    // A sweep at most once a minute keeps a flood of failures linear.
    if (m_lastSweep != 0 && now - m_lastSweep < 60000000 && m_records.size() < kMaxRecords)
        return;
    m_lastSweep = now;
    for (auto it = m_records.begin(); it != m_records.end();) {
        const KTATimeBanInfo* record = it->second.get();
        if (now >= record->bannedUntil && now - record->lastFailure >= kIdleDropMicros)
            it = m_records.erase(it);
        else
            ++it;
    }
}

void KTATimeBan::evictOne(int64_t now)
{
    auto victim = m_records.end();
    bool victimBanned = true;
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        const KTATimeBanInfo* record = it->second.get();
        bool banned = now < record->bannedUntil;
        if (victim == m_records.end()) {
            victim = it;
            victimBanned = banned;
            continue;
        }
        const KTATimeBanInfo* current = victim->second.get();
        if (!banned && victimBanned) {
            victim = it;
            victimBanned = false;
        } else if (!banned && !victimBanned) {
            if (record->lastFailure < current->lastFailure)
                victim = it;
        } else if (banned && victimBanned) {
            if (record->bannedUntil < current->bannedUntil)
                victim = it;
        }
    }
    if (victim != m_records.end())
        m_records.erase(victim);
}

V_REGISTER_CLASS(KTATimeBanInfo)
V_REGISTER_CLASS(KTATimeBan)

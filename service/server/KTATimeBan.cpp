/*
 * Turns a party id into a ban key and keeps one failure record per key, from which bans are worked
 * out. The party methods are thin wrappers that build the key and call their ForKey counterparts.
 * Records are created in countFailureForKey, which first sweeps out idle ones and makes room if
 * the table is full. Checking a ban changes nothing, so an expired ban leaves its count and length
 * behind for the next failure to build on.
 */
#include "service/server/KTATimeBan.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/threads/VTime.h"

#include <cstring>

namespace {
const char* const kModule = "KTATimeBan";
}

KTATimeBan::KTATimeBan()
    : m_clock([] { return monotonicMicroseconds().m_timeMCS; })
{
}

KTATimeBan::~KTATimeBan() = default;

std::string KTATimeBan::banKeyForAddress(const VSocketAddress* address)
{
    if (!address)
        return std::string();
    uint32_t mapped = 0;
    VSmartPtr<VSocketAddress> key;
    // Mapped addresses are also of the IPv6 kind, so they are tested before the /64 case. Their
    // first eight bytes are all zero, and the /64 rule would put them all under one key.
    if (address->kind() == VSocketAddress::kKindIPv4)
        key = VSocketAddress::createIPv4(address->ipv4Address());
    else if (address->kind() == VSocketAddress::kKindIPv6 && address->getMappedIPv4(&mapped) >= 0)
        key = VSocketAddress::createIPv4(mapped);
    else if (address->kind() == VSocketAddress::kKindIPv6) {
        uint8_t prefix[16] = {};
        // Keeps the first eight bytes and leaves the rest zero, so 2001:db8:1:2::5 and
        // 2001:db8:1:2::9 give the same key.
        std::memcpy(prefix, address->ipv6Address(), 8);
        key = VSocketAddress::createIPv6(prefix);
    }
    VSmartPtr<VString> keyText = key ? key->stringValue() : VSmartPtr<VString>();
    const char* utf8 = keyText ? keyText->UTF8String() : nullptr;
    if (!utf8)
        return std::string();
    return key->kind() == VSocketAddress::kKindIPv6 ? std::string(utf8) + "/64" : std::string(utf8);
}

std::string KTATimeBan::banKeyForParty(const VString* party)
{
    if (!party || party->length() == 0)
        return std::string();
    const char* text = party->UTF8String();
    std::string key = text ? text : "";
    size_t hostStart = std::string::npos;
    for (const char* scheme : {"tcp://", "vudp://", "ws://"}) {
        if (key.rfind(scheme, 0) == 0)
            hostStart = std::strlen(scheme);
    }
    // Without one of the three schemes the id is no direct address and serves as the key
    // unchanged.
    if (hostStart == std::string::npos)
        return key;
    std::string host = key.substr(hostStart);
    if (!host.empty() && host[0] == '[') {
        // For "[::1]:5900" the bracket closes at index 4, so three characters from index 1 give
        // "::1". If the closing bracket is absent, the rest of the text is taken.
        size_t close = host.find(']');
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        // The port follows the last colon; an IPv6 literal without brackets
        // is followed by one too, as the direct listener writes it.
        size_t colon = host.rfind(':');
        if (colon != std::string::npos)
            host.erase(colon);
    }
    VSmartPtr<VSocketAddress> address = VSocketAddress::createWithString(VString::stringWithUTF8String(host.c_str()));
    // Text that yields no address key, such as a host name, is used as it stands.
    std::string addressKey = banKeyForAddress(address.get());
    return addressKey.empty() ? host : addressKey;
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
    // Sweeping comes before the lookup, so a party whose record has just been dropped as idle
    // starts again at one failure.
    dropIdleRecords(now);
    auto found = m_records.find(key);
    if (found != m_records.end()) {
        ++found->second->failedAttempts;
        found->second->lastFailure = now;
        updateBan(found->second.get(), key);
        return;
    }
    // Room is made before the insertion, which keeps the table at kMaxRecords or below.
    if (m_records.size() >= kMaxRecords)
        evictOne(now);
    // A new record already starts with one failed attempt, so the count is not raised here.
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
    // A ban ends at the very microsecond of bannedUntil. timeLeft is written only while the ban
    // holds, so callers must not read it after a false result.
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
    // Drops the count and the ban length together, so the next failure is a first one again.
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
    // Failures six to ten ban for 2, 4, 8, 16 and 32 s. The eleventh would give 64 s and is cut to
    // 60, as are later ones. Storing the capped value also stops repeated doubling from
    // overflowing.
    record->banLength = record->banLength == 0 ? kFirstBanMicros : record->banLength * 2;
    if (record->banLength > kMaxBanMicros)
        record->banLength = kMaxBanMicros;
    // The new ban runs from now and replaces what was left of the old one, rather than adding to
    // it.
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

// Picks one record in a single pass. Unbanned records go before banned ones, so a running ban is
// given up only when all records are banned. Among unbanned ones the oldest last failure loses:
// with failures at 10 s and 40 s, the one at 10 s goes. Among banned ones it is the ban that ends
// soonest.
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

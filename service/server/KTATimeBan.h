#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class VSocketAddress;

// Counts failed authentications per connecting party and bans a party that
// keeps failing, for 2 s at the sixth failure and twice as long at each
// further one, at most 60 s. A party is known by its ban key (banKeyForParty):
// a direct party's address without its source port or transport, so that new
// connections from one machine share one record whether they come over TCP,
// VUDP or a web socket, else the party id itself. An IPv6 address counts by
// its /64, the smallest block a site is handed, since one machine may pick a
// new interface identifier at will; an IPv4-mapped IPv6 address counts as the
// IPv4 address it carries. A record keeps
// the time of its last failure; one that is not banned and has been idle for
// an hour is dropped, and at most kMaxRecords are kept, so failing parties
// cannot grow the table without end. No lock of its own: the agent server uses
// it under its mutex. Times come from a monotonic clock in microseconds, which
// tests may replace.
class KTATimeBanInfo : public VObject {
    V_OBJECT(KTATimeBanInfo, VObject)
public:
    int64_t failedAttempts = 1;
    int64_t bannedUntil = 0;
    int64_t banLength = 0;
    int64_t lastFailure = 0;
};

class KTATimeBan : public VObject {
    V_OBJECT(KTATimeBan, VObject)
public:
    using Clock = std::function<int64_t()>;

    static constexpr int64_t kFirstBanMicros = 2000000;
    static constexpr int64_t kMaxBanMicros = 60000000;
    static constexpr int64_t kIdleDropMicros = 3600LL * 1000000;
    static constexpr int64_t kFailuresBeforeBan = 6;
    static constexpr size_t kMaxRecords = 4096;

    KTATimeBan();
    ~KTATimeBan() override;

    // The key under which a party's bans, spacing and successes are kept:
    // for "tcp://", "vudp://" and "ws://" ids the key of their address (a
    // host name as it stands), without transport or ":port"; else the id.
    // Null or empty ids give an empty key, which is never recorded.
    static std::string banKeyForParty(const VString* party);
    // "a.b.c.d" for IPv4 and IPv4-mapped IPv6; for other IPv6 its /64,
    // written in full ("2001:0db8:0000:...:0000/64"); empty for other kinds.
    static std::string banKeyForAddress(const VSocketAddress* address);

    void countFailure(const VString* party);
    bool isBanned(const VString* party, int64_t* timeLeft = nullptr);
    void clearBan(const VString* party);

    void countFailureForKey(const std::string& key);
    bool isBannedKey(const std::string& key, int64_t* timeLeft = nullptr);
    void clearBanForKey(const std::string& key);

    size_t recordCount() const { return m_records.size(); }
    VSmartPtr<KTATimeBanInfo> recordForKey(const std::string& key) const;
    void setClockForTesting(Clock clock) { m_clock = std::move(clock); }

private:
    void updateBan(KTATimeBanInfo* record, const std::string& key);
    void dropIdleRecords(int64_t now);
    void evictOne(int64_t now);

    Clock m_clock;
    std::map<std::string, VSmartPtr<KTATimeBanInfo>> m_records;
    int64_t m_lastSweep = 0;
};

#pragma once

#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VArray;
class VDictionary;
class VMutableDictionary;
class VNumber;
class VObject;
class VString;

// The packets between the chat model and the hub's chat service. A packet is
// one dictionary: "tag" ("message", "presence" or "iq"), "chatuid" (the
// dialog; never in "iq") and "content", an array of elements whose form the
// tag decides. Every value is a property-list value; uids are integers, dates
// are dates. The builders make the packets this computer sends; the readers
// take the values of received ones without trusting their types.
class KTChatPackets {
public:
    // The size of one sent message and the most of one text that is sent, in
    // UTF-16 units.
    static constexpr uint64_t kPieceLength = 4000;
    static constexpr uint64_t kTextLimit = 128000;
    // Messages asked for by one history request.
    static constexpr int32_t kHistoryCount = 30;

    // Status of a message record.
    static constexpr int32_t kStatusSent = 0;
    static constexpr int32_t kStatusDelivered = 1;
    static constexpr int32_t kStatusRead = 2;
    static constexpr int32_t kStatusPending = 3;

    // {"tag": tag, "chatuid": chat uid (left out when null), "content": content}.
    static VSmartPtr<VDictionary> packet(VString* tag, const VSmartPtr<VString>& chatUid, const VSmartPtr<VArray>& content);
    // A presence packet of one element.
    static VSmartPtr<VDictionary> presence(const VSmartPtr<VString>& chatUid, const VSmartPtr<VDictionary>& element);
    // An "iq" packet of one query element.
    static VSmartPtr<VDictionary> query(const VSmartPtr<VDictionary>& element);
    // {"query": name}.
    static VSmartPtr<VDictionary> queryElement(VString* name);

    // The number under key, or null when it is absent or not a number.
    static VSmartPtr<VNumber> numberForKey(const VDictionary* dictionary, VString* key);
    // The string under key, or null when it is absent or not a string.
    static VSmartPtr<VString> stringForKey(const VDictionary* dictionary, VString* key);
    // Uids compare as numbers: as doubles when either is a real, otherwise
    // as 64-bit integers. -1, 0 or 1.
    static int32_t compareUids(const VNumber* a, const VNumber* b);
};

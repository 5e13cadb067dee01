/*
 * Builds outgoing packets and reads single values out of received ones. presence() and query()
 * wrap their one element in an array and pass it to packet(), which lays out the outer dictionary.
 * The readers answer null for a null dictionary, so calls can be chained without a check in
 * between.
 */
#include "agent/chat/KTChatPackets.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

VSmartPtr<VDictionary> KTChatPackets::packet(VString* tag, const VSmartPtr<VString>& chatUid,
    const VSmartPtr<VArray>& content)
{
    VSmartPtr<VMutableDictionary> packet = VMutableDictionary::dictionary();
    packet->setObjectForKey(tag, VSTR("tag"));
    if (chatUid)
        packet->setObjectForKey(chatUid, VSTR("chatuid"));
    // Null content becomes an empty array, so "content" is present either way.
    packet->setObjectForKey(content ? content : VArray::array(), VSTR("content"));
    return packet;
}

VSmartPtr<VDictionary> KTChatPackets::presence(const VSmartPtr<VString>& chatUid, const VSmartPtr<VDictionary>& element)
{
    return packet(VSTR("presence"), chatUid, VArray::arrayWithSmartPtr(element));
}

VSmartPtr<VDictionary> KTChatPackets::query(const VSmartPtr<VDictionary>& element)
{
    return packet(VSTR("iq"), nullptr, VArray::arrayWithSmartPtr(element));
}

VSmartPtr<VDictionary> KTChatPackets::queryElement(VString* name)
{
    return VDictionary::dictionaryWithObject(name, VSTR("query"));
}

VSmartPtr<VNumber> KTChatPackets::numberForKey(const VDictionary* dictionary, VString* key)
{
    return dictionary ? dictionary->objectForKeyAs<VNumber>(key) : nullptr;
}

VSmartPtr<VString> KTChatPackets::stringForKey(const VDictionary* dictionary, VString* key)
{
    return dictionary ? dictionary->objectForKeyAs<VString>(key) : nullptr;
}

int32_t KTChatPackets::compareUids(const VNumber* a, const VNumber* b)
{
    // Two integers stay out of this branch because a double holds integers exactly only up to
    // 2^53: 2^60 and 2^60 + 1 would come out equal.
    if (a->isReal() || b->isReal()) {
        double x = a->doubleValue();
        double y = b->doubleValue();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int64_t x = a->longLongValue();
    int64_t y = b->longLongValue();
    return x < y ? -1 : x > y ? 1 : 0;
}

/*
 * Writes and reads the clipboard channel's messages as numbered fields. The shared encode writes
 * the type as field 0 and hands over to the subclass's encodeFields, while the decode overrides
 * read the fields from 1 upwards. Field 0 is not read here, so whoever decodes has to know the
 * type beforehand and create the matching class.
 */
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/text/VString.h"

VResult KTPClipboardMessage::encode(MDataEncoder* encoder)
{
    VResult result = encoder->writeUInt8(m_type, 0);
    if (result < 0)
        return result;
    return encodeFields(encoder);
}

VResult KTPClipboardMessage::decode(MDataDecoder*) { return kVResultNotImplemented; }

// A null argument becomes an empty dictionary, so encodeFields can use m_caps unchecked.
KTPClipboardMessageCaps::KTPClipboardMessageCaps(uint8_t type, const VSmartPtr<VDictionary>& caps)
    : KTPClipboardMessage(type)
    , m_caps(caps ? caps : VDictionary::dictionary())
{
}

// Names and values go out in pairs and are matched by position: two capabilities give the fields
// 0, 1, 2, 1, 2.
VResult KTPClipboardMessageCaps::encodeFields(MDataEncoder* encoder)
{
    VSmartPtr<VMutableArray> keys = m_caps->allKeys();
    for (int64_t i = 0; i < keys->count(); ++i) {
        VSmartPtr<VString> key = keys->objectAtIndex(i).cast<VString>();
        if (!key)
            return kVResultFail;
        VResult result = encoder->writeString(key.get(), 1);
        if (result < 0)
            return result;
        result = encoder->writeObject(m_caps->objectForKey(key.get()).get(), 2);
        if (result < 0)
            return result;
    }
    return kVResultOK;
}

VResult KTPClipboardMessageCaps::decode(MDataDecoder* decoder)
{
    // With 3 names and 2 values the pairs could not be matched, so the message is rejected; none
    // of either gives an empty dictionary.
    int32_t count = decoder->occurrenceCount(1);
    if (count != decoder->occurrenceCount(2))
        return kVResultFail;
    VSmartPtr<VMutableDictionary> caps = VMutableDictionary::dictionary();
    for (int32_t i = 0; i < count; ++i) {
        VSmartPtr<VString> name;
        VSmartPtr<VObject> value;
        VResult result = decoder->readString(name, 1, i);
        if (result < 0)
            return result;
        result = decoder->readObject(value, 2, i);
        if (result < 0)
            return result;
        caps->setObjectForKey(value, name);
    }
    // Assigned after the last read, so a failure part way keeps the earlier dictionary.
    m_caps = caps;
    return kVResultOK;
}

KTPClipboardMessageWithClipboard::KTPClipboardMessageWithClipboard(uint8_t type, uint32_t transaction,
    const VSmartPtr<KTClipboard>& clipboard)
    : KTPClipboardMessage(type)
    , m_transaction(transaction)
    , m_clipboard(clipboard)
{
}

VResult KTPClipboardMessageWithClipboard::encodeFields(MDataEncoder* encoder)
{
    VResult result = encoder->writeUInt32(m_transaction, 1);
    if (result < 0)
        return result;
    return KTClipboard::encodeToField(m_clipboard.get(), encoder, 2);
}

VResult KTPClipboardMessageWithClipboard::decode(MDataDecoder* decoder)
{
    // A new object rather than a cleared one: anyone still holding the former clipboard sees no
    // change.
    m_clipboard = newObject<KTClipboard>();
    VResult result = decoder->readUInt32(&m_transaction, 1, 0);
    if (result < 0)
        return result;
    return m_clipboard->decodeFromField(decoder, 2);
}

VResult KTPClipboardMessageStatus::encodeFields(MDataEncoder* encoder)
{
    VResult result = encoder->writeUInt32(m_transaction, 1);
    if (result < 0)
        return result;
    return encoder->writeUInt8(m_status, 2);
}

VResult KTPClipboardMessageStatus::decode(MDataDecoder* decoder)
{
    // Reads go straight into the members, so a failed status read can leave the new transaction
    // beside the old status.
    VResult result = decoder->readUInt32(&m_transaction, 1, 0);
    if (result < 0)
        return result;
    return decoder->readUInt8(&m_status, 2, 0);
}

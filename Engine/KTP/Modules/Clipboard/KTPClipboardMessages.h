#pragma once

#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/modules/BinaryCoder/MDataCoding.h"
#include "foundation/text/VString.h"

#include <cstdint>



// The messages of the "CLIPBOARD" channel, each one record of the tagged
// binary coding whose field 0 is the message type (unsigned 8-bit). The
// viewer is the channel's client, the agent application its server.
//
//   0 ClientCaps (viewer), 1 ServerCaps (host): field 1 the capability names
//     (text, repeated), field 2 their values (repeated, by the object writer).
//   2 Promises, 3 DataRequest, 4 Data (both ways): field 1 the transaction
//     number (unsigned 32-bit), field 2 the clipboard record.
//   5 Status (host): field 1 the transaction, field 2 the code (unsigned
//     8-bit): 0 done, 1 a pushed clipboard could not be put, 2 promises
//     refused or given up, 6 the requested clipboard could not be made.
enum : uint8_t {
    kKTPClipboardMessageClientCaps = 0,
    kKTPClipboardMessageServerCaps = 1,
    kKTPClipboardMessagePromises = 2,
    kKTPClipboardMessageDataRequest = 3,
    kKTPClipboardMessageData = 4,
    kKTPClipboardMessageStatus = 5,
};

enum : uint8_t {
    kKTPClipboardStatusDone = 0,
    kKTPClipboardStatusSetFailed = 1,
    kKTPClipboardStatusPromisesRefused = 2,
    kKTPClipboardStatusNoClipboard = 6,
};

class KTPClipboardMessage : public VObject, public MDataCoding {
    V_OBJECT(KTPClipboardMessage, VObject, MDataCoding)
public:
    explicit KTPClipboardMessage(uint8_t type) : m_type(type) { }
    uint8_t type() const { return m_type; }

    // Field 0, then the message's own fields; the first failing write's result.
    VResult encode(MDataEncoder* encoder) override;
    VResult decode(MDataDecoder* decoder) override;

protected:
    virtual VResult encodeFields(MDataEncoder* encoder) = 0;

private:
    uint8_t m_type;
};

// The capability dictionary of the two caps messages.
class KTPClipboardMessageCaps : public KTPClipboardMessage {
    V_OBJECT(KTPClipboardMessageCaps, KTPClipboardMessage)
public:
    explicit KTPClipboardMessageCaps(uint8_t type, const VSmartPtr<VDictionary>& caps = nullptr);
    const VSmartPtr<VDictionary>& caps() const { return m_caps; }
    // -1 when the name and value counts differ; else the first failing read.
    VResult decode(MDataDecoder* decoder) override;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;

private:
    VSmartPtr<VDictionary> m_caps;
};

class KTPClipboardMessageClientCaps : public KTPClipboardMessageCaps {
    V_OBJECT(KTPClipboardMessageClientCaps, KTPClipboardMessageCaps)
public:
    explicit KTPClipboardMessageClientCaps(const VSmartPtr<VDictionary>& caps = nullptr)
        : KTPClipboardMessageCaps(kKTPClipboardMessageClientCaps, caps)
    {
    }
};

class KTPClipboardMessageServerCaps : public KTPClipboardMessageCaps {
    V_OBJECT(KTPClipboardMessageServerCaps, KTPClipboardMessageCaps)
public:
    explicit KTPClipboardMessageServerCaps(const VSmartPtr<VDictionary>& caps = nullptr)
        : KTPClipboardMessageCaps(kKTPClipboardMessageServerCaps, caps)
    {
    }
};

// A transaction number with a clipboard record.
class KTPClipboardMessageWithClipboard : public KTPClipboardMessage {
    V_OBJECT(KTPClipboardMessageWithClipboard, KTPClipboardMessage)
public:
    KTPClipboardMessageWithClipboard(uint8_t type, uint32_t transaction, const VSmartPtr<KTClipboard>& clipboard);
    uint32_t transaction() const { return m_transaction; }
    const VSmartPtr<KTClipboard>& clipboard() const { return m_clipboard; }
    // Both fields are required; a failed decoding leaves an empty clipboard.
    VResult decode(MDataDecoder* decoder) override;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;

private:
    uint32_t m_transaction;
    VSmartPtr<KTClipboard> m_clipboard;
};

class KTPClipboardMessagePromises : public KTPClipboardMessageWithClipboard {
    V_OBJECT(KTPClipboardMessagePromises, KTPClipboardMessageWithClipboard)
public:
    explicit KTPClipboardMessagePromises(uint32_t transaction = 0, const VSmartPtr<KTClipboard>& clipboard = nullptr)
        : KTPClipboardMessageWithClipboard(kKTPClipboardMessagePromises, transaction, clipboard)
    {
    }
};

class KTPClipboardMessageDataRequest : public KTPClipboardMessageWithClipboard {
    V_OBJECT(KTPClipboardMessageDataRequest, KTPClipboardMessageWithClipboard)
public:
    explicit KTPClipboardMessageDataRequest(uint32_t transaction = 0, const VSmartPtr<KTClipboard>& clipboard = nullptr)
        : KTPClipboardMessageWithClipboard(kKTPClipboardMessageDataRequest, transaction, clipboard)
    {
    }
};

class KTPClipboardMessageData : public KTPClipboardMessageWithClipboard {
    V_OBJECT(KTPClipboardMessageData, KTPClipboardMessageWithClipboard)
public:
    explicit KTPClipboardMessageData(uint32_t transaction = 0, const VSmartPtr<KTClipboard>& clipboard = nullptr)
        : KTPClipboardMessageWithClipboard(kKTPClipboardMessageData, transaction, clipboard)
    {
    }
};

class KTPClipboardMessageStatus : public KTPClipboardMessage {
    V_OBJECT(KTPClipboardMessageStatus, KTPClipboardMessage)
public:
    explicit KTPClipboardMessageStatus(uint32_t transaction = 0, uint8_t status = 0)
        : KTPClipboardMessage(kKTPClipboardMessageStatus)
        , m_transaction(transaction)
        , m_status(status)
    {
    }
    uint32_t transaction() const { return m_transaction; }
    uint8_t status() const { return m_status; }
    VResult decode(MDataDecoder* decoder) override;

protected:
    VResult encodeFields(MDataEncoder* encoder) override;

private:
    uint32_t m_transaction;
    uint8_t m_status;
};

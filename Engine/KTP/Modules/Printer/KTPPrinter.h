#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/text/VString.h"

#include <cstdint>
#include <vector>

class VWriteByteBuffer;

// The messages of the "PRINTER" channel. A message is [u8 type][int32 number]
// and then the fields of its type; fixed-width integers are little-endian,
// varints are the protocol's zigzag varints, a string is a varint byte count
// and UTF-8, a data field a varint byte count (zero or less: no data) and the
// bytes. The module base frames each message with its varint length.
//
// Records are plain values made and used on one thread.
enum : uint8_t {
    kKTPPrinterClientCaps = 0,
    kKTPPrinterServerCaps = 1,
    kKTPPrinterDevices = 2,
    kKTPPrinterDriverStatusRequest = 3,
    kKTPPrinterDriverStatus = 4,
    kKTPPrinterInstallDriver = 5,
    kKTPPrinterInstallResult = 6,
    kKTPPrinterCreateJob = 10,
    kKTPPrinterCreateReply = 11,
    kKTPPrinterJobData = 20,
    kKTPPrinterWriteReply = 21,
    kKTPPrinterCloseJob = 30,
    kKTPPrinterCloseReply = 31,
    kKTPPrinterError = 100,
};

// Type and number take this many bytes in front of every message.
inline constexpr uint64_t kKTPPrinterHeaderLength = 5;
// The largest chunk of a document that one JobData carries.
inline constexpr uint64_t kKTPPrinterMaxChunkLength = 262144;

// Fixed-width little-endian fields of the channel.
VResult ktpPrinterReadInt32(VReadByteBuffer& reader, int32_t* value);
VResult ktpPrinterWriteInt32(VWriteByteBuffer& writer, int32_t value);
// The string field; reading fails with -10 when fewer bytes are left than it
// announces, and gives no string for bytes that are not UTF-8.
VResult ktpPrinterReadString(VReadByteBuffer& reader, VSmartPtr<VString>* value);
VResult ktpPrinterWriteString(VWriteByteBuffer& writer, const VString* value);

class KTPPrinterMessage : public VObject {
    V_OBJECT(KTPPrinterMessage, VObject)
public:
    int32_t number() const { return m_number; }
    void setNumber(int32_t number) { m_number = number; }

    virtual uint8_t type() const = 0;
    // Reads the fields from a reader placed after type and number.
    virtual VResult decode(VReadByteBuffer& reader);
    // Writes the fields (not type and number).
    virtual VResult encode(VWriteByteBuffer& writer) const;
    // Type, number and fields into one buffer, ready to be framed.
    VResult encodeMessage(VWriteByteBuffer& writer) const;

private:
    int32_t m_number = 0;
};

// One printer of the viewer.
class KTPPrinterDeviceInfo : public VObject {
    V_OBJECT(KTPPrinterDeviceInfo, VObject)
public:
    int32_t identifier = 0;
    VSmartPtr<VString> name;
    VSmartPtr<VData> data;

    VResult decode(VReadByteBuffer& reader);
    VResult encode(VWriteByteBuffer& writer) const;
};

// Messages of the viewer; the fields of caps and close replies are not read.
class KTPPrinterMessageClientCaps : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageClientCaps, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterClientCaps; }
};

class KTPPrinterMessageDevices : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageDevices, KTPPrinterMessage)
public:
    KTPPrinterMessageDevices();
    uint8_t type() const override { return kKTPPrinterDevices; }
    // No room for the count is an empty list; a record cut short fails with
    // -10 and leaves the list empty.
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    VSmartPtr<VMutableArray> devices;
};

class KTPPrinterMessageDriverStatusRequest : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageDriverStatusRequest, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterDriverStatusRequest; }
};

class KTPPrinterMessageInstallDriver : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageInstallDriver, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterInstallDriver; }
};

class KTPPrinterMessageCreateReply : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageCreateReply, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterCreateReply; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int32_t status = 0;
    int32_t jobID = -1;
};

class KTPPrinterMessageWriteReply : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageWriteReply, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterWriteReply; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int32_t value = 0;
};

class KTPPrinterMessageCloseReply : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageCloseReply, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterCloseReply; }
};

// Messages of the agent.
class KTPPrinterMessageServerCaps : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageServerCaps, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterServerCaps; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    std::vector<int64_t> values;
};

class KTPPrinterMessageDriverStatus : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageDriverStatus, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterDriverStatus; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int64_t status = 0;
};

class KTPPrinterMessageInstallResult : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageInstallResult, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterInstallResult; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int64_t result = 0;
};

class KTPPrinterMessageCreateJob : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageCreateJob, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterCreateJob; }
    VResult decode(VReadByteBuffer& reader) override;
    // Flags bit 0 with a format, bit 1 with a name.
    VResult encode(VWriteByteBuffer& writer) const override;

    VSmartPtr<VString> format;
    VSmartPtr<VString> name;
};

class KTPPrinterMessageJobData : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageJobData, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterJobData; }
    // The decoded chunk points into the reader's bytes.
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int32_t jobID = -1;
    int64_t offset = 0;
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
};

class KTPPrinterMessageCloseJob : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageCloseJob, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterCloseJob; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int32_t jobID = -1;
};

class KTPPrinterMessageError : public KTPPrinterMessage {
    V_OBJECT(KTPPrinterMessageError, KTPPrinterMessage)
public:
    uint8_t type() const override { return kKTPPrinterError; }
    VResult decode(VReadByteBuffer& reader) override;
    VResult encode(VWriteByteBuffer& writer) const override;

    int32_t code = 0;
    VSmartPtr<VString> text;
};

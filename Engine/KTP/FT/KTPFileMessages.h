#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/containers/VWriteByteBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

class VDictionary;
class VMutableDictionary;

// The messages of the "FILE" channel. A message is its type byte, its number
// as a zigzag varint (the request number the answer echoes, or the session
// number of a transfer), then the fields of its type in a fixed order; the
// module base frames each message with its length. Integers of fixed width
// are little-endian; strings are a varint byte count and UTF-8 bytes.
//
// Decoders read from a bounded reader over one message and fail with -10 when
// a field runs past its end; every count of raw bytes or of elements is
// checked against the bytes left before anything is allocated. Records are
// plain values made per message on the thread that handles it.

// Message types.
enum : uint8_t {
    kKTPFileHello = 1,
    kKTPFileCaps = 2,
    kKTPFileStatus = 3,
    kKTPFileOpen = 10,
    kKTPFileOpenReply = 11,
    kKTPFileRead = 12,
    kKTPFileReadReply = 13,
    kKTPFileWrite = 14,
    kKTPFileWriteReply = 15,
    kKTPFileClose = 18,
    kKTPFileGetIcon = 19,
    kKTPFileIcon = 20,
    kKTPFileOpenDir = 30,
    kKTPFileOpenDirReply = 31,
    kKTPFileReadDir = 32,
    kKTPFileReadDirReply = 33,
    kKTPFileCloseDir = 34,
    kKTPFileCreateDir = 36,
    kKTPFileDelete = 40,
    kKTPFileMove = 42,
    kKTPFilePathStats = 43,
    kKTPFilePathStatsReply = 44,
    kKTPFileGetShares = 50,
    kKTPFileShares = 51,
    kKTPFileReceiveSession = 60,
    kKTPFileSendSession = 61,
    kKTPFileSessionFinish = 62,
    kKTPFileSessionCancel = 64,
    kKTPFileSessionStats = 65,
    kKTPFileCreateItem = 66,
    kKTPFileFileData = 67,
    kKTPFileLevelUp = 68,
};

// Status codes of the channel.
enum : int32_t {
    kKTPFileStatusOK = 0,
    kKTPFileStatusFailure = -1,
    kKTPFileStatusEOF = -2,
    kKTPFileStatusNoSuchHandle = -3,
    kKTPFileStatusAccessDenied = -4,
    kKTPFileStatusInvalidArguments = -5,
    kKTPFileStatusUnsupported = -6,
    kKTPFileStatusNotImplemented = -7,
    kKTPFileStatusExists = -8,
    kKTPFileStatusNoSuchFile = -9,
    kKTPFileStatusQuota = -10,
    kKTPFileStatusNoSpace = -11,
    kKTPFileStatusNotFound = -12,
    kKTPFileStatusUnnamed = -13,
    kKTPFileStatusCancelled = -14,
};

// Type codes of directory entries.
enum : uint8_t {
    kKTPFileTypeUnknown = 0,
    kKTPFileTypeFolder = 1,
    kKTPFileTypeRegular = 2,
    kKTPFileTypeLink = 3,
    kKTPFileTypeSocket = 4,
    kKTPFileTypeCharacterDevice = 5,
    kKTPFileTypeBlockDevice = 6,
    kKTPFileTypePipe = 7,
};

// Share flags.
enum : int32_t {
    kKTPFileShareReadable = 1,
    kKTPFileShareWritable = 2,
    kKTPFileShareDrive = 4,
    kKTPFileShareStandardFolder = 8,
    kKTPFileShareHome = 16,
    kKTPFileShareDesktop = 32,
    kKTPFileShareDocuments = 64,
    kKTPFileShareDownloads = 128,
    kKTPFileShareMusic = 256,
    kKTPFileSharePictures = 512,
    kKTPFileShareVideos = 1024,
    kKTPFileShareVolumes = 2048,
};

// Item kinds of KTPFileMessageCreateItem.
enum : uint8_t {
    kKTPFileItemFile = 0,
    kKTPFileItemLink = 1,
    kKTPFileItemFolder = 2,
};

// The field readers and writers of the channel.
namespace KTPFileCoding {
VResult readU8(VReadByteBuffer& reader, uint8_t* value);
VResult readInt32(VReadByteBuffer& reader, int32_t* value);
VResult readVarint(VReadByteBuffer& reader, int64_t* value);
VResult readUVarint(VReadByteBuffer& reader, uint64_t* value);
VResult readUVarint32(VReadByteBuffer& reader, uint32_t* value);
VResult readString(VReadByteBuffer& reader, std::string* value);
// count raw bytes; -10 when fewer remain.
VResult readBytes(VReadByteBuffer& reader, uint64_t count, std::vector<uint8_t>* value);
void writeU8(VWriteByteBuffer& writer, uint8_t value);
void writeInt32(VWriteByteBuffer& writer, int32_t value);
void writeVarint(VWriteByteBuffer& writer, int64_t value);
void writeString(VWriteByteBuffer& writer, const std::string& value);
void writeBytes(VWriteByteBuffer& writer, const void* bytes, uint64_t length);
}

// One message record: its number and its fields.
class KTPFileMessage : public VObject {
    V_OBJECT(KTPFileMessage, VObject)
public:
    // Reads the fields that follow type and number.
    virtual VResult decode(VReadByteBuffer& reader) = 0;
    // Writes the fields (not type and number).
    virtual void encode(VWriteByteBuffer& writer) const = 0;
    virtual uint8_t type() const = 0;

    int64_t number = 0;
};

#define KTP_FILE_MESSAGE(Class, Type)                                                                   \
    V_OBJECT(Class, KTPFileMessage)                                                                     \
public:                                                                                                 \
    static constexpr uint8_t kType = Type;                                                              \
    uint8_t type() const override { return kType; }                                                     \
    VResult decode(VReadByteBuffer& reader) override;                                                   \
    void encode(VWriteByteBuffer& writer) const override;

class KTPFileMessageHello : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageHello, kKTPFileHello)
    int32_t clientValue = 0;
};

class KTPFileMessageCaps : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageCaps, kKTPFileCaps)
    // The agent's own list, in its order.
    static const std::vector<uint8_t>& agentTypes();
    int32_t version = 1;
    std::vector<uint8_t> types;
    bool hasSeparator = false;
    int64_t separator = 47;
};

class KTPFileMessageStatus : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageStatus, kKTPFileStatus)
    int64_t status = 0;
    bool hasMessage = false;
    std::string message;
    bool hasPath = false;
    std::string path;
};

class KTPFileMessageOpen : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageOpen, kKTPFileOpen)
    uint8_t mode = 0;
    uint8_t access = 0;
    std::string path;
};

class KTPFileMessageOpenReply : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageOpenReply, kKTPFileOpenReply)
    int32_t status = 0;
    int32_t handle = 0;
    uint64_t size = 0;
};

class KTPFileMessageRead : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageRead, kKTPFileRead)
    int32_t handle = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};

class KTPFileMessageReadReply : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageReadReply, kKTPFileReadReply)
    int32_t status = 0;
    std::vector<uint8_t> data;
};

class KTPFileMessageWrite : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageWrite, kKTPFileWrite)
    int32_t handle = 0;
    uint64_t offset = 0;
    // Points into the message being decoded; valid while it is handled.
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
};

class KTPFileMessageWriteReply : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageWriteReply, kKTPFileWriteReply)
    int32_t status = 0;
    uint64_t written = 0;
};

// Close (18), CloseDir (34): one handle.
class KTPFileMessageClose : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageClose, kKTPFileClose)
    int32_t handle = 0;
};

class KTPFileMessageCloseDir : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageCloseDir, kKTPFileCloseDir)
    int32_t handle = 0;
};

// The messages whose one field is a path.
class KTPFileMessageGetIcon : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageGetIcon, kKTPFileGetIcon)
    std::string path;
};

class KTPFileMessageOpenDir : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageOpenDir, kKTPFileOpenDir)
    std::string path;
};

class KTPFileMessageDelete : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageDelete, kKTPFileDelete)
    std::string path;
};

class KTPFileMessagePathStats : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessagePathStats, kKTPFilePathStats)
    std::string path;
};

class KTPFileMessageReceiveSession : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageReceiveSession, kKTPFileReceiveSession)
    std::string path;
};

class KTPFileMessageIcon : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageIcon, kKTPFileIcon)
    int64_t flags = 1;
    int64_t index = 0;
    std::vector<uint8_t> png;
};

class KTPFileMessageOpenDirReply : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageOpenDirReply, kKTPFileOpenDirReply)
    int32_t status = 0;
    int32_t handle = 0;
};

class KTPFileMessageReadDir : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageReadDir, kKTPFileReadDir)
    int32_t handle = 0;
    uint32_t maximum = 0;
};

// One entry of a listing.
struct KTPFileDirEntry {
    enum : int64_t {
        kFlagSize = 1,
        kFlagHidden = 2,
        kFlagLinkTarget = 4,
        kFlagCreation = 32,
        kFlagModification = 64,
    };
    int64_t flags = 0;
    uint8_t type = 0;
    std::string name;
    int64_t size = 0;
    uint8_t linkTargetType = 0;
    int32_t creationTime = 0;
    int32_t modificationTime = 0;

    void encode(VWriteByteBuffer& writer) const;
    VResult decode(VReadByteBuffer& reader);
};

class KTPFileMessageReadDirReply : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageReadDirReply, kKTPFileReadDirReply)
    int32_t status = 0;
    std::vector<KTPFileDirEntry> entries;
};

class KTPFileMessageCreateDir : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageCreateDir, kKTPFileCreateDir)
    std::string path;
    bool createParents = false;
};

class KTPFileMessageMove : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageMove, kKTPFileMove)
    std::string source;
    std::string destination;
};

// The totals of a path-statistics walk or of a transfer.
struct KTPFileStats {
    int64_t files = 0;
    int64_t folders = 0;
    int64_t links = 0;
    int64_t bytes = 0;
};

class KTPFileMessagePathStatsReply : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessagePathStatsReply, kKTPFilePathStatsReply)
    KTPFileStats stats;
    int64_t forks = 0;
    int64_t final = 0;
};

class KTPFileMessageGetShares : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageGetShares, kKTPFileGetShares)
};

// One share as the client sees it.
struct KTPFileShareRecord {
    std::string name;
    std::string normalPath;
    int32_t flags = 0;
    std::string path;

    void encode(VWriteByteBuffer& writer) const;
    VResult decode(VReadByteBuffer& reader);
};

class KTPFileMessageShares : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageShares, kKTPFileShares)
    std::vector<KTPFileShareRecord> shares;
};

class KTPFileMessageSendSession : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageSendSession, kKTPFileSendSession)
    std::vector<std::string> paths;
};

class KTPFileMessageSessionFinish : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageSessionFinish, kKTPFileSessionFinish)
};

class KTPFileMessageSessionCancel : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageSessionCancel, kKTPFileSessionCancel)
};

class KTPFileMessageLevelUp : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageLevelUp, kKTPFileLevelUp)
};

class KTPFileMessageSessionStats : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageSessionStats, kKTPFileSessionStats)
    KTPFileStats stats;
    int64_t forks = 0;
};

// The attribute block of a created item: presence flags, then one varint per
// flag in bit order; dates in whole milliseconds since 1 January 2001 UTC,
// cut toward zero.
class KTPFileAttributeBlock {
public:
    enum : int64_t {
        kCreation = 1,
        kModification = 2,
        kAttributeModification = 4,
        kAccess = 8,
        kBackup = 16,
        kPermissions = 32,
    };
    // The block of an attribute dictionary of the file manager.
    static void encode(const VDictionary* attributes, VWriteByteBuffer& writer);
    // Rebuilds such a dictionary: each date under its own key, the
    // permissions as an unsigned 32-bit number.
    static VResult decode(VReadByteBuffer& reader, VSmartPtr<VMutableDictionary>& attributes);
};

class KTPFileMessageCreateItem : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageCreateItem, kKTPFileCreateItem)
    uint8_t kind = 0;
    std::string name;
    int64_t size = 0;
    std::string linkTarget;
    // The attribute block as it lies in the message.
    std::vector<uint8_t> attributes;
};

class KTPFileMessageFileData : public KTPFileMessage {
    KTP_FILE_MESSAGE(KTPFileMessageFileData, kKTPFileFileData)
    // Points into the decoded message, or at the sender's buffer.
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
};

#undef KTP_FILE_MESSAGE

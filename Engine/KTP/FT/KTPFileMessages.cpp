/*
 * Turns the structs of the file channel into bytes and back. Each decode reads its fields in the
 * order the matching encode writes them and returns the first failure, so a change to one must be
 * mirrored in the other. Both are built on the small readers and writers of KTPFileCoding, which
 * share one cursor: a reader moves the position on, and the next field starts there. Counts and
 * lengths are checked against the bytes left before they are used. Directory entries and share
 * records are nested with a length before each, and file dates and permissions pass through a flag
 * word followed by the values it announces.
 */
#include "Engine/KTP/FT/KTPFileMessages.h"

#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileManager.h"
#include "foundation/system/VDate.h"

#include <cmath>
#include <cstring>

#define kVFileManagerBackupDate VSTR("kVFileManagerBackupDate")

namespace {

// Seconds from the start of 1970 to the start of 2001 (UTC): 31 years with 8 leap days are 11323
// days, times 86400.
constexpr double kReferenceDateOffset = 978307200.0;

// Position must never pass length: the result is unsigned, so a position one too far would come
// out as a huge count instead of -1.
uint64_t remaining(const VReadByteBuffer& reader) { return reader.length - reader.position; }

}

namespace KTPFileCoding {

// When the buffer is used up, neither the value nor the position changes.
VResult readU8(VReadByteBuffer& reader, uint8_t* value)
{
    if (remaining(reader) < 1)
        return kVResultInsufficientData;
    *value = reader.bytes[reader.position++];
    return kVResultOK;
}

VResult readInt32(VReadByteBuffer& reader, int32_t* value)
{
    if (remaining(reader) < 4)
        return kVResultInsufficientData;
    // Put together byte by byte, lowest first, so the result depends neither on the byte order of
    // the machine nor on alignment. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    const uint8_t* p = reader.bytes + reader.position;
    *value = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    reader.position += 4;
    return kVResultOK;
}

// Offsets and sizes are written as int64_t through writeVarint but read back through readUVarint,
// so the signed and unsigned forms must agree on the bytes of a value.
VResult readVarint(VReadByteBuffer& reader, int64_t* value) { return VReadByteBuffer::readVarInt64(reader, value); }
VResult readUVarint(VReadByteBuffer& reader, uint64_t* value) { return VReadByteBuffer::readVarUInt64(reader, value); }
VResult readUVarint32(VReadByteBuffer& reader, uint32_t* value) { return VReadByteBuffer::readVarUInt32(reader, value); }

// A varint count, then that many raw bytes. There is no terminator, and a NUL inside the string is
// kept. When the count is too large, the position already stands after it, so a reader that failed
// cannot simply be tried again.
VResult readString(VReadByteBuffer& reader, std::string* value)
{
    int64_t count = 0;
    V_RETURN_IF_FAILED(VReadByteBuffer::readVarInt64(reader, &count));
    // The count is compared with what is left instead of being added to the position, where a huge
    // value could overflow the sum.
    if (count < 0 || uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    value->assign(reinterpret_cast<const char*>(reader.bytes + reader.position), size_t(count));
    reader.position += uint64_t(count);
    return kVResultOK;
}

// Copies the bytes, so the vector stays valid after the reader's buffer is gone. The count is the
// caller's to read first, as its form is not the same in each message.
VResult readBytes(VReadByteBuffer& reader, uint64_t count, std::vector<uint8_t>* value)
{
    if (count > remaining(reader))
        return kVResultInsufficientData;
    value->assign(reader.bytes + reader.position, reader.bytes + reader.position + count);
    reader.position += count;
    return kVResultOK;
}

void writeU8(VWriteByteBuffer& writer, uint8_t value) { (void)writer.writeBytes(&value, 1); }

void writeInt32(VWriteByteBuffer& writer, int32_t value)
{
    // Unsigned before shifting, so that a negative value is taken apart by its bit pattern. The
    // order is that of readInt32: 513 becomes 01 02 00 00.
    uint32_t bits = uint32_t(value);
    uint8_t bytes[4] = { uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24) };
    (void)writer.writeBytes(bytes, 4);
}

void writeVarint(VWriteByteBuffer& writer, int64_t value) { (void)writer.writeVarInt(value); }

void writeString(VWriteByteBuffer& writer, const std::string& value)
{
    (void)writer.writeVarInt(int64_t(value.size()));
    // An empty string is just its count of 0, which readString turns back into an empty string.
    if (!value.empty())
        (void)writer.writeBytes(value.data(), value.size());
}

void writeBytes(VWriteByteBuffer& writer, const void* bytes, uint64_t length)
{
    // An empty vector may hand over a null pointer, which is not passed on with a length of 0.
    if (length)
        (void)writer.writeBytes(bytes, length);
}

}

using namespace KTPFileCoding;

// Hello (1)
VResult KTPFileMessageHello::decode(VReadByteBuffer& reader) { return readInt32(reader, &clientValue); }
void KTPFileMessageHello::encode(VWriteByteBuffer& writer) const { writeInt32(writer, clientValue); }

// Caps (2)
const std::vector<uint8_t>& KTPFileMessageCaps::agentTypes()
{
    // Message type numbers, as in the headings below: 10 is Open, 61 is SendSession. They are not
    // in numeric order (64 stands before 62), so a binary search would not work on them.
    static const std::vector<uint8_t> types { 10, 12, 14, 18, 30, 32, 34, 36, 40, 42, 50, 60, 61, 64, 62, 65, 66, 67, 68 };
    return types;
}

VResult KTPFileMessageCaps::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &version));
    int64_t count = 0;
    V_RETURN_IF_FAILED(readVarint(reader, &count));
    // Every listed type takes at least one byte.
    if (count < 0 || uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    // A message object may be decoded into more than once, so the old list goes first. The reserve
    // is bounded by the check above: count is at most the number of bytes left.
    types.clear();
    types.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        int64_t value = 0;
        V_RETURN_IF_FAILED(readVarint(reader, &value));
        types.push_back(uint8_t(value));
    }
    // Nothing in the message announces the separator; it is there if bytes are left. The reader
    // must therefore end where this message ends, and a new field could only follow the separator.
    // Without one, separator keeps the value it had.
    hasSeparator = remaining(reader) > 0;
    if (hasSeparator)
        V_RETURN_IF_FAILED(readVarint(reader, &separator));
    return kVResultOK;
}

void KTPFileMessageCaps::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, version);
    writeVarint(writer, int64_t(types.size()));
    for (uint8_t value : types)
        writeVarint(writer, value);
    // Written whatever hasSeparator says, so a message encoded here decodes with hasSeparator set.
    writeVarint(writer, separator);
}

// Status (3)
VResult KTPFileMessageStatus::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readVarint(reader, &status));
    int64_t flags = 0;
    V_RETURN_IF_FAILED(readVarint(reader, &flags));
    // Bit 1 announces the message and bit 2 the path, in that order: flags 3 means both, flags 2 a
    // path alone. A string that is not announced is left as it was, so callers should look at
    // hasMessage and hasPath first.
    hasMessage = flags & 1;
    hasPath = flags & 2;
    if (hasMessage)
        V_RETURN_IF_FAILED(readString(reader, &message));
    if (hasPath)
        V_RETURN_IF_FAILED(readString(reader, &path));
    return kVResultOK;
}

void KTPFileMessageStatus::encode(VWriteByteBuffer& writer) const
{
    writeVarint(writer, status);
    // The flags go ahead of the strings because the decoder needs them to know which strings
    // follow.
    writeVarint(writer, (hasMessage ? 1 : 0) | (hasPath ? 2 : 0));
    if (hasMessage)
        writeString(writer, message);
    if (hasPath)
        writeString(writer, path);
}

// Open (10)
VResult KTPFileMessageOpen::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readU8(reader, &mode));
    V_RETURN_IF_FAILED(readU8(reader, &access));
    return readString(reader, &path);
}

void KTPFileMessageOpen::encode(VWriteByteBuffer& writer) const
{
    writeU8(writer, mode);
    writeU8(writer, access);
    writeString(writer, path);
}

// OpenReply (11)
VResult KTPFileMessageOpenReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &status));
    V_RETURN_IF_FAILED(readInt32(reader, &handle));
    // Handle and size are on the wire whatever the status is, so a failed open has the same layout
    // as a successful one.
    return readUVarint(reader, &size);
}

void KTPFileMessageOpenReply::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, status);
    writeInt32(writer, handle);
    writeVarint(writer, int64_t(size));
}

// Read (12)
VResult KTPFileMessageRead::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &handle));
    V_RETURN_IF_FAILED(readUVarint(reader, &offset));
    uint64_t value = 0;
    V_RETURN_IF_FAILED(readUVarint(reader, &value));
    length = uint32_t(value);
    return kVResultOK;
}

void KTPFileMessageRead::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, handle);
    writeVarint(writer, int64_t(offset));
    writeVarint(writer, int64_t(length));
}

// ReadReply (13)
VResult KTPFileMessageReadReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &status));
    uint64_t count = 0;
    V_RETURN_IF_FAILED(readUVarint(reader, &count));
    // The data is copied into the message, unlike that of Write, which stays in the reader's
    // buffer.
    return readBytes(reader, count, &data);
}

void KTPFileMessageReadReply::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, status);
    writeVarint(writer, int64_t(data.size()));
    writeBytes(writer, data.data(), data.size());
}

// Write (14)
VResult KTPFileMessageWrite::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &handle));
    V_RETURN_IF_FAILED(readUVarint(reader, &offset));
    V_RETURN_IF_FAILED(readUVarint(reader, &length));
    if (length > remaining(reader))
        return kVResultInsufficientData;
    // Points into the reader's buffer to spare a copy of the file data. The message owns nothing
    // here, so that buffer must live and stay unchanged until the bytes have been used.
    bytes = reader.bytes + reader.position;
    reader.position += length;
    return kVResultOK;
}

void KTPFileMessageWrite::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, handle);
    writeVarint(writer, int64_t(offset));
    writeVarint(writer, int64_t(length));
    // The caller keeps bytes valid for length bytes until this returns; with length 0 the pointer
    // is not looked at.
    writeBytes(writer, bytes, length);
}

// WriteReply (15)
VResult KTPFileMessageWriteReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &status));
    return readUVarint(reader, &written);
}

void KTPFileMessageWriteReply::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, status);
    writeVarint(writer, int64_t(written));
}

// Close (18), CloseDir (34)
VResult KTPFileMessageClose::decode(VReadByteBuffer& reader) { return readInt32(reader, &handle); }
void KTPFileMessageClose::encode(VWriteByteBuffer& writer) const { writeInt32(writer, handle); }
VResult KTPFileMessageCloseDir::decode(VReadByteBuffer& reader) { return readInt32(reader, &handle); }
void KTPFileMessageCloseDir::encode(VWriteByteBuffer& writer) const { writeInt32(writer, handle); }

// The messages of one path.
#define KTP_FILE_PATH_MESSAGE(Class)                                                                    \
    VResult Class::decode(VReadByteBuffer& reader) { return readString(reader, &path); }                \
    void Class::encode(VWriteByteBuffer& writer) const { writeString(writer, path); }
// Each class listed here needs a string member called path and nothing else on the wire. One that
// gains a second field has to leave the list and get its own pair, as CreateDir has.
KTP_FILE_PATH_MESSAGE(KTPFileMessageGetIcon)
KTP_FILE_PATH_MESSAGE(KTPFileMessageOpenDir)
KTP_FILE_PATH_MESSAGE(KTPFileMessageDelete)
KTP_FILE_PATH_MESSAGE(KTPFileMessagePathStats)
KTP_FILE_PATH_MESSAGE(KTPFileMessageReceiveSession)
#undef KTP_FILE_PATH_MESSAGE

// The messages without fields.
#define KTP_FILE_EMPTY_MESSAGE(Class)                                                                   \
    VResult Class::decode(VReadByteBuffer&) { return kVResultOK; }                                      \
    void Class::encode(VWriteByteBuffer&) const { }
KTP_FILE_EMPTY_MESSAGE(KTPFileMessageGetShares)
KTP_FILE_EMPTY_MESSAGE(KTPFileMessageSessionFinish)
KTP_FILE_EMPTY_MESSAGE(KTPFileMessageSessionCancel)
KTP_FILE_EMPTY_MESSAGE(KTPFileMessageLevelUp)
#undef KTP_FILE_EMPTY_MESSAGE

// Icon (20)
VResult KTPFileMessageIcon::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readVarint(reader, &flags));
    V_RETURN_IF_FAILED(readVarint(reader, &index));
    // Cleared before the flag is tested, so that a reused message does not keep the image of an
    // earlier one.
    png.clear();
    // Bit 2 announces the image. Without it the message ends after the index, with no length of 0
    // in its place.
    if (flags & 2) {
        uint64_t length = 0;
        V_RETURN_IF_FAILED(readUVarint(reader, &length));
        V_RETURN_IF_FAILED(readBytes(reader, length, &png));
    }
    return kVResultOK;
}

void KTPFileMessageIcon::encode(VWriteByteBuffer& writer) const
{
    writeVarint(writer, flags);
    writeVarint(writer, index);
    // The flag decides, not whether png holds anything: an image without the flag is not sent, and
    // the flag with an empty png sends a length of 0.
    if (flags & 2) {
        writeVarint(writer, int64_t(png.size()));
        writeBytes(writer, png.data(), png.size());
    }
}

// OpenDirReply (31)
VResult KTPFileMessageOpenDirReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &status));
    return readInt32(reader, &handle);
}

void KTPFileMessageOpenDirReply::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, status);
    writeInt32(writer, handle);
}

// ReadDir (32)
VResult KTPFileMessageReadDir::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &handle));
    return readUVarint32(reader, &maximum);
}

void KTPFileMessageReadDir::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, handle);
    writeVarint(writer, int64_t(maximum));
}

// Directory entry
void KTPFileDirEntry::encode(VWriteByteBuffer& writer) const
{
    // Flags, type and name are in every entry; the rest follows only where its flag is set.
    // Whoever fills an entry must set the flag along with the field, or the field is not sent.
    writeVarint(writer, flags);
    writeU8(writer, type);
    writeString(writer, name);
    if (flags & kFlagSize)
        writeVarint(writer, size);
    if (flags & kFlagLinkTarget)
        writeU8(writer, linkTargetType);
    if (flags & kFlagCreation)
        writeInt32(writer, creationTime);
    if (flags & kFlagModification)
        writeInt32(writer, modificationTime);
}

VResult KTPFileDirEntry::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readVarint(reader, &flags));
    V_RETURN_IF_FAILED(readU8(reader, &type));
    V_RETURN_IF_FAILED(readString(reader, &name));
    // The tests must stay in the order of encode, since nothing but the flags tells the optional
    // fields apart. A field whose flag is clear keeps the value the struct had before.
    if (flags & kFlagSize)
        V_RETURN_IF_FAILED(readVarint(reader, &size));
    if (flags & kFlagLinkTarget)
        V_RETURN_IF_FAILED(readU8(reader, &linkTargetType));
    if (flags & kFlagCreation)
        V_RETURN_IF_FAILED(readInt32(reader, &creationTime));
    if (flags & kFlagModification)
        V_RETURN_IF_FAILED(readInt32(reader, &modificationTime));
    return kVResultOK;
}

// ReadDirReply (33)
VResult KTPFileMessageReadDirReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readInt32(reader, &status));
    int32_t count = 0;
    // The count is a fixed four-byte integer here, while Shares and SendSession use a varint.
    V_RETURN_IF_FAILED(readInt32(reader, &count));
    // Every entry takes at least its length byte.
    if (count < 0 || uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    entries.clear();
    for (int32_t i = 0; i < count; ++i) {
        uint64_t length = 0;
        V_RETURN_IF_FAILED(readUVarint(reader, &length));
        if (length > remaining(reader))
            return kVResultInsufficientData;
        // The entry gets a reader of its own that ends with the entry, so a wrong string length
        // inside it fails there and cannot reach into the next entry.
        VReadByteBuffer entryReader { reader.bytes + reader.position, length, 0 };
        KTPFileDirEntry entry;
        V_RETURN_IF_FAILED(entry.decode(entryReader));
        // Moves on by the announced length, not by what the entry consumed. If an entry of 20
        // bytes is understood after 17, the last 3 are skipped and the next entry still starts in
        // the right place.
        reader.position += length;
        entries.push_back(std::move(entry));
    }
    return kVResultOK;
}

void KTPFileMessageReadDirReply::encode(VWriteByteBuffer& writer) const
{
    writeInt32(writer, status);
    writeInt32(writer, int32_t(entries.size()));
    for (const KTPFileDirEntry& entry : entries) {
        // The length stands before the entry but is known only once the entry is encoded, hence a
        // buffer for each.
        VWriteByteBuffer entryWriter;
        entry.encode(entryWriter);
        writeVarint(writer, int64_t(entryWriter.length()));
        writeBytes(writer, entryWriter.bytes(), entryWriter.length());
    }
}

// CreateDir (36)
VResult KTPFileMessageCreateDir::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readString(reader, &path));
    uint8_t flag = 0;
    V_RETURN_IF_FAILED(readU8(reader, &flag));
    // Any value but 0 counts as true; encode writes just 0 or 1.
    createParents = flag != 0;
    return kVResultOK;
}

void KTPFileMessageCreateDir::encode(VWriteByteBuffer& writer) const
{
    writeString(writer, path);
    writeU8(writer, createParents ? 1 : 0);
}

// Move (42)
VResult KTPFileMessageMove::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readString(reader, &source));
    return readString(reader, &destination);
}

void KTPFileMessageMove::encode(VWriteByteBuffer& writer) const
{
    writeString(writer, source);
    writeString(writer, destination);
}

// PathStatsReply (44)
VResult KTPFileMessagePathStatsReply::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readVarint(reader, &stats.bytes));
    V_RETURN_IF_FAILED(readVarint(reader, &stats.files));
    // forks lies outside stats but has its place between files and folders on the wire, so stats
    // cannot be read as one run.
    V_RETURN_IF_FAILED(readVarint(reader, &forks));
    V_RETURN_IF_FAILED(readVarint(reader, &stats.folders));
    V_RETURN_IF_FAILED(readVarint(reader, &stats.links));
    // The name is legal: final is a keyword only in certain places of a declaration.
    return readVarint(reader, &final);
}

void KTPFileMessagePathStatsReply::encode(VWriteByteBuffer& writer) const
{
    writeVarint(writer, stats.bytes);
    writeVarint(writer, stats.files);
    writeVarint(writer, forks);
    writeVarint(writer, stats.folders);
    writeVarint(writer, stats.links);
    writeVarint(writer, final);
}

// Share record
void KTPFileShareRecord::encode(VWriteByteBuffer& writer) const
{
    writeString(writer, name);
    writeString(writer, normalPath);
    writeInt32(writer, flags);
    writeString(writer, path);
}

VResult KTPFileShareRecord::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readString(reader, &name));
    V_RETURN_IF_FAILED(readString(reader, &normalPath));
    V_RETURN_IF_FAILED(readInt32(reader, &flags));
    return readString(reader, &path);
}

// Shares (51)
VResult KTPFileMessageShares::decode(VReadByteBuffer& reader)
{
    uint32_t count = 0;
    V_RETURN_IF_FAILED(readUVarint32(reader, &count));
    // Each record takes at least its length byte, so a count above the bytes left cannot be true.
    // The count is unsigned and needs no test for negative values.
    if (uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    shares.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        V_RETURN_IF_FAILED(readUVarint32(reader, &length));
        if (length > remaining(reader))
            return kVResultInsufficientData;
        // Confined to the record and then skipped by its announced length, in the same way as the
        // entries of ReadDirReply.
        VReadByteBuffer recordReader { reader.bytes + reader.position, length, 0 };
        KTPFileShareRecord record;
        V_RETURN_IF_FAILED(record.decode(recordReader));
        reader.position += length;
        shares.push_back(std::move(record));
    }
    return kVResultOK;
}

void KTPFileMessageShares::encode(VWriteByteBuffer& writer) const
{
    writeVarint(writer, int64_t(shares.size()));
    for (const KTPFileShareRecord& record : shares) {
        VWriteByteBuffer recordWriter;
        record.encode(recordWriter);
        writeVarint(writer, int64_t(recordWriter.length()));
        writeBytes(writer, recordWriter.bytes(), recordWriter.length());
    }
}

// SendSession (61)
VResult KTPFileMessageSendSession::decode(VReadByteBuffer& reader)
{
    int64_t count = 0;
    V_RETURN_IF_FAILED(readVarint(reader, &count));
    // Every path takes at least its length byte.
    if (count < 0 || uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    paths.clear();
    // Safe to reserve only after the check above, which holds the count to the bytes received.
    paths.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        std::string path;
        V_RETURN_IF_FAILED(readString(reader, &path));
        paths.push_back(std::move(path));
    }
    return kVResultOK;
}

void KTPFileMessageSendSession::encode(VWriteByteBuffer& writer) const
{
    writeVarint(writer, int64_t(paths.size()));
    for (const std::string& path : paths)
        writeString(writer, path);
}

// SessionStats (65)
VResult KTPFileMessageSessionStats::decode(VReadByteBuffer& reader)
{
    // The five totals of PathStatsReply in the same order, without its closing field.
    V_RETURN_IF_FAILED(readVarint(reader, &stats.bytes));
    V_RETURN_IF_FAILED(readVarint(reader, &stats.files));
    V_RETURN_IF_FAILED(readVarint(reader, &forks));
    V_RETURN_IF_FAILED(readVarint(reader, &stats.folders));
    return readVarint(reader, &stats.links);
}

void KTPFileMessageSessionStats::encode(VWriteByteBuffer& writer) const
{
    writeVarint(writer, stats.bytes);
    writeVarint(writer, stats.files);
    writeVarint(writer, forks);
    writeVarint(writer, stats.folders);
    writeVarint(writer, stats.links);
}

// Attribute block
namespace {

// Ties a flag bit of the attribute block to the dictionary key of its date.
struct DateKey {
    int64_t flag;
    VString* key;
};

const DateKey* dateKeys()
{
    // The order of this table is the order of the dates on the wire, for encode and decode alike.
    // Moving a row changes the format even though the flags stay the same.
    static const DateKey keys[] = {
        { KTPFileAttributeBlock::kCreation, kVFileManagerFileCreationDate },
        { KTPFileAttributeBlock::kModification, kVFileManagerFileModificationDate },
        { KTPFileAttributeBlock::kAttributeModification, kVFileManagerAttributeModificationDate },
        { KTPFileAttributeBlock::kAccess, kVFileManagerAccessDate },
        { KTPFileAttributeBlock::kBackup, kVFileManagerBackupDate },
    };
    return keys;
}

// Must equal the number of rows in dateKeys, which returns a bare pointer without a length.
constexpr int kDateKeyCount = 5;

}

namespace {

// Whole milliseconds since the reference date, cut toward zero. A date's
// double is only good to a fraction of a microsecond, and one that is a whole
// millisecond (as every date the viewer sets) often sits a hair below it, so
// it is taken to the nearest microsecond first.
int64_t referenceMilliseconds(double secondsSince1970)
{
    // A little below 2^63 (about 9.22e18), the end of int64_t; converting a double beyond that
    // range is undefined.
    constexpr double kLimit = 9.0e18;
    // A date meant as 123 ms that comes out as 122999.97 microseconds is rounded to 123000 and
    // gives 123. Cutting it directly would give 122.
    double microseconds = std::round((secondsSince1970 - kReferenceDateOffset) * 1e6);
    // Written as a negated range test so that NaN, for which both comparisons are false, also ends
    // up as 0.
    if (!(microseconds > -kLimit && microseconds < kLimit))
        return 0;
    // Integer division cuts toward zero, also before the reference date: -1500 microseconds give
    // -1. The start of 1970 gives -978307200000.
    return int64_t(microseconds) / 1000;
}

}

// Without a dictionary, or with none of the known keys in it, the block is a flag word of 0 and no
// values.
void KTPFileAttributeBlock::encode(const VDictionary* attributes, VWriteByteBuffer& writer)
{
    int64_t flags = 0;
    // Room for the five dates and the permissions; a further date key needs a further slot.
    int64_t values[6] = {};
    int count = 0;
    if (attributes) {
        const DateKey* keys = dateKeys();
        for (int i = 0; i < kDateKeyCount; ++i) {
            VSmartPtr<VDate> date = attributes->dateForKey(keys[i].key);
            if (!date)
                continue;
            flags |= keys[i].flag;
            // Values are packed without gaps: a missing date leaves its bit clear and takes no
            // slot, so count runs apart from i.
            values[count++] = referenceMilliseconds(date->timeIntervalSince1970());
        }
        VSmartPtr<VNumber> permissions = attributes->objectForKeyAsNumber(kVFilePosixPermissions);
        // Keeps the twelve mode bits (permissions, set-user-ID, set-group-ID and sticky) and drops
        // the file type: 0100644 becomes 0644, which is sent as 420.
        uint32_t mode = permissions ? permissions->unsignedIntValue() & 07777 : 0;
        // A mode of 0 is treated like a missing one, so the other side cannot tell the two apart.
        if (mode) {
            flags |= kPermissions;
            values[count++] = int64_t(mode);
        }
    }
    // The flags come first but are complete only after all keys were looked up, which is why the
    // values were collected before. A modification date with mode 0644 gives the two flags joined,
    // the milliseconds, then 420.
    writeVarint(writer, flags);
    for (int i = 0; i < count; ++i)
        writeVarint(writer, values[i]);
}

VResult KTPFileAttributeBlock::decode(VReadByteBuffer& reader, VSmartPtr<VMutableDictionary>& attributes)
{
    int64_t flags = 0;
    V_RETURN_IF_FAILED(readVarint(reader, &flags));
    // Filled on the side and handed over at the end, so a failure halfway leaves the caller's
    // attributes untouched.
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    const DateKey* keys = dateKeys();
    for (int i = 0; i < kDateKeyCount; ++i) {
        if (!(flags & keys[i].flag))
            continue;
        int64_t milliseconds = 0;
        V_RETURN_IF_FAILED(readVarint(reader, &milliseconds));
        // The reverse of referenceMilliseconds: 1500 becomes 1.5 seconds after the reference date,
        // or 978307201.5 since 1970. Dividing as a double keeps the milliseconds.
        result->setObjectForKey(
            VDate::dateWithTimeIntervalSince1970(double(milliseconds) / 1000.0 + kReferenceDateOffset), keys[i].key);
    }
    // Permissions come after all dates, as encode packs them last.
    if (flags & kPermissions) {
        int64_t mode = 0;
        V_RETURN_IF_FAILED(readVarint(reader, &mode));
        result->setObjectForKey(VNumber::numberWithUnsignedInt(uint32_t(mode)), kVFilePosixPermissions);
    }
    attributes = result;
    return kVResultOK;
}

// CreateItem (66)
VResult KTPFileMessageCreateItem::decode(VReadByteBuffer& reader)
{
    V_RETURN_IF_FAILED(readU8(reader, &kind));
    V_RETURN_IF_FAILED(readString(reader, &name));
    // The kind decides what stands between name and attributes: a size for a file, a target for a
    // link, nothing for other kinds. A new kind with a field of its own needs a branch here and in
    // encode, or the attribute length is read from the wrong place.
    if (kind == kKTPFileItemFile)
        V_RETURN_IF_FAILED(readVarint(reader, &size));
    else if (kind == kKTPFileItemLink)
        V_RETURN_IF_FAILED(readString(reader, &linkTarget));
    int64_t length = 0;
    V_RETURN_IF_FAILED(readVarint(reader, &length));
    // Tested before the cast below, which would turn a negative length into a huge unsigned one.
    if (length < 0)
        return kVResultInsufficientData;
    // The attributes stay as raw bytes in the message; nothing in them is interpreted here.
    return readBytes(reader, uint64_t(length), &attributes);
}

void KTPFileMessageCreateItem::encode(VWriteByteBuffer& writer) const
{
    writeU8(writer, kind);
    writeString(writer, name);
    if (kind == kKTPFileItemFile)
        writeVarint(writer, size);
    else if (kind == kKTPFileItemLink)
        writeString(writer, linkTarget);
    writeVarint(writer, int64_t(attributes.size()));
    writeBytes(writer, attributes.data(), attributes.size());
}

// FileData (67)
VResult KTPFileMessageFileData::decode(VReadByteBuffer& reader)
{
    int64_t count = 0;
    V_RETURN_IF_FAILED(readVarint(reader, &count));
    if (count < 0 || uint64_t(count) > remaining(reader))
        return kVResultInsufficientData;
    // Borrowed from the reader's buffer as in Write, so it is valid only as long as that buffer.
    // Unlike Write, the message carries no handle and no offset.
    bytes = reader.bytes + reader.position;
    length = uint64_t(count);
    reader.position += length;
    return kVResultOK;
}

void KTPFileMessageFileData::encode(VWriteByteBuffer& writer) const
{
    // The count goes out even when it is 0, so an empty block of data is still a complete message.
    writeVarint(writer, int64_t(length));
    writeBytes(writer, bytes, length);
}

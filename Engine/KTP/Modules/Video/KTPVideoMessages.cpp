/*
 * Turns the video module's messages and records into numbered fields of a data encoder and back.
 * In both base classes encode writes the type as field 0 and hands over to the class's
 * encodeFields, whose own numbers start at 1; decode goes straight to decodeFields, so the caller
 * must have picked the class beforehand. Rectangles, sizes, bitmaps, displays and self-encoding
 * objects travel as nested records built by the KTPVideoRecords helpers, and lists as repeated
 * occurrences of one field. Both halves of a pair must agree on field numbers and on which fields
 * may be absent. The first failure ends the work and can leave a message half decoded, so its
 * contents should then be dropped.
 */
#include "Engine/KTP/Modules/Video/KTPVideoMessages.h"

#include "Engine/KTP/Modules/Video/KTDisplayConfig.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"
#include "media/core/VSampleWindowList.h"
#include "media/graphics/VBitmap.h"
#include "media/graphics/VBitmapGeneric.h"

#include <cstring>

// Both macros leave the enclosing function with the failed result, so they fit only in functions
// that return VResult. The two names merely show the direction at the call site.
#define KT_WRITE(expression) V_RETURN_IF_FAILED(expression)
#define KT_READ(expression) V_RETURN_IF_FAILED(expression)

namespace {

// Writes one occurrence of the field per value, in list order: {7, 9} under field 2 becomes two
// occurrences of field 2. An empty list leaves no trace in the record, which readList turns back
// into an empty list.
VResult writeList(MDataEncoder* encoder, const std::vector<int64_t>& values, int32_t field)
{
    for (int64_t value : values)
        KT_WRITE(encoder->writeInt64(value, field));
    return kVResultOK;
}

VResult readList(MDataDecoder* decoder, std::vector<int64_t>* values, int32_t field)
{
    // Clearing first keeps a reused message from adding the new values to the old ones. If a later
    // occurrence fails to read, the values before it stay in the list.
    values->clear();
    int32_t count = decoder->occurrenceCount(field);
    for (int32_t occurrence = 0; occurrence < count; ++occurrence) {
        int64_t value = 0;
        KT_READ(decoder->readInt64(&value, field, occurrence));
        values->push_back(value);
    }
    return kVResultOK;
}

// Tells an absent optional field from one that holds zero. The decoders ask this before reading a
// field that a sender may leave out.
bool present(MDataDecoder* decoder, int32_t field) { return decoder->occurrenceCount(field) > 0; }

// Flags travel as 64-bit integers. The writers here send 1 or 0, but any nonzero number reads as
// true; on failure the target keeps its value.
VResult readBool(MDataDecoder* decoder, bool* value, int32_t field)
{
    int64_t number = 0;
    KT_READ(decoder->readInt64(&number, field, 0));
    *value = number != 0;
    return kVResultOK;
}

bool contains(const std::vector<int64_t>& values, int64_t value)
{
    for (int64_t candidate : values) {
        if (candidate == value)
            return true;
    }
    return false;
}

}

namespace KTPVideoRecords {

// Packs the rectangle as a nested record with x, y, width and height in fields 0 to 3. Each is
// cast to 32 bits, so larger values would not survive the trip.
VResult writeRect(MDataEncoder* encoder, const VIntRect& rect, int32_t field)
{
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    // The comma expression evaluates V_FAILED first and then returns the plain code, so the caller
    // gets kVResultFail whatever the macro itself yields. The same form is used for the other
    // failures raised here.
    if (!nested)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(nested->writeInt32(int32_t(rect.x), 0));
    KT_WRITE(nested->writeInt32(int32_t(rect.y), 1));
    KT_WRITE(nested->writeInt32(int32_t(rect.width), 2));
    KT_WRITE(nested->writeInt32(int32_t(rect.height), 3));
    // The nested record is handed to its parent after its fields are written, so a failure above
    // leaves the parent without a partial rectangle.
    return encoder->writeEncoder(nested.get(), field);
}

VResult readRect(MDataDecoder* decoder, VIntRect* rect, int32_t field)
{
    VSmartPtr<MDataDecoder> nested;
    KT_READ(decoder->readDecoder(nested, field, 0));
    // The four numbers are gathered locally, with the loop index doubling as the field number; the
    // caller's rectangle changes only once all of them have been read.
    int32_t values[4] = {};
    for (int32_t index = 0; index < 4; ++index)
        KT_READ(nested->readInt32(&values[index], index, 0));
    *rect = VIntRect { values[0], values[1], values[2], values[3] };
    return kVResultOK;
}

// Same scheme as writeRect with two fields, width in 0 and height in 1, each cast to 32 bits.
VResult writeSize(MDataEncoder* encoder, const VIntSize& size, int32_t field)
{
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    if (!nested)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(nested->writeInt32(int32_t(size.width), 0));
    KT_WRITE(nested->writeInt32(int32_t(size.height), 1));
    return encoder->writeEncoder(nested.get(), field);
}

VResult readSize(MDataDecoder* decoder, VIntSize* size, int32_t field)
{
    VSmartPtr<MDataDecoder> nested;
    KT_READ(decoder->readDecoder(nested, field, 0));
    // Read into locals so that a record with a bad height does not leave the caller with a new
    // width and an old height.
    int32_t width = 0, height = 0;
    KT_READ(nested->readInt32(&width, 0, 0));
    KT_READ(nested->readInt32(&height, 1, 0));
    *size = VIntSize { width, height };
    return kVResultOK;
}

// Packs width, height, format and pixels into fields 0 to 3 of a nested record. The row length is
// not sent: readBitmap works it out from width and format, so the rows must be written without
// padding.
VResult writeBitmap(MDataEncoder* encoder, VBitmap* bitmap, int32_t field)
{
    if (!bitmap)
        return V_FAILED(kVResultFail), kVResultFail;
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    if (!nested)
        return V_FAILED(kVResultFail), kVResultFail;
    VIntSize size = bitmap->size();
    // Length of a row without padding. A 32 by 32 image at 4 bytes per pixel has rows of 128 bytes
    // and 4096 bytes in total.
    int64_t rowLength = size.width * bitmap->bytesPerPixel();
    KT_WRITE(nested->writeInt32(int32_t(size.width), 0));
    KT_WRITE(nested->writeInt32(int32_t(size.height), 1));
    KT_WRITE(nested->writeInt32(int32_t(bitmap->format()), 2));
    std::vector<uint8_t> pixels(size_t(rowLength * size.height));
    // Rows are fetched one by one through rowAddress, because the bitmap's own rows may lie
    // further apart than rowLength. Copying the image as one block would carry such gaps into the
    // packed data.
    for (int64_t row = 0; row < size.height; ++row)
        std::memcpy(pixels.data() + row * rowLength, bitmap->rowAddress(row), size_t(rowLength));
    KT_WRITE(nested->writeBytes(pixels.data(), pixels.size(), 3));
    return encoder->writeEncoder(nested.get(), field);
}

// Rebuilds a bitmap from the record of writeBitmap. Dimensions, format and data length come from
// the sender, so they are checked against each other before a bitmap is made; the caller's pointer
// is set only at the end.
VResult readBitmap(MDataDecoder* decoder, VSmartPtr<VBitmap>* bitmap, int32_t field)
{
    VSmartPtr<MDataDecoder> nested;
    KT_READ(decoder->readDecoder(nested, field, 0));
    int32_t width = 0, height = 0, format = 0;
    KT_READ(nested->readInt32(&width, 0, 0));
    KT_READ(nested->readInt32(&height, 1, 0));
    KT_READ(nested->readInt32(&format, 2, 0));
    VSmartPtr<VData> pixels;
    KT_READ(nested->readData(pixels, 3, 0));
    // Refuses formats outside the known range, negative sides and sides above kMaxCursorSide, all
    // with the overflow code; a side of zero passes. This must come before the length calculation,
    // whose products stay small only because the sides are bounded. The format test relies on the
    // enumerators from RGBA32 to RGB565 being the accepted ones, so reordering that enum changes
    // what is let in.
    if (format < kVBitmapFormatRGBA32 || format > kVBitmapFormatRGB565 || width < 0 || height < 0
        || width > kMaxCursorSide || height > kMaxCursorSide)
        return V_FAILED(kVResultOverflow), kVResultOverflow;
    // The 555 and 565 formats take 2 bytes per pixel and the rest of the accepted range 4. A new
    // format with another pixel size needs its own case here, or the length check below would
    // measure it wrongly.
    int64_t bytesPerPixel = (format == kVBitmapFormatRGB555 || format == kVBitmapFormatRGB565) ? 2 : 4;
    int64_t rowLength = int64_t(width) * bytesPerPixel;
    // The data must cover all rows: 16 by 16 in RGB565 needs 32 * 16 = 512 bytes, so 511 are
    // refused. Longer data is accepted, and the bytes past the last row are not part of the image.
    if (!pixels || int64_t(pixels->length()) < rowLength * height)
        return V_FAILED(kVResultInsufficientData), kVResultInsufficientData;
    VSmartPtr<VBitmapGeneric> made = VBitmapGeneric::bitmapWithBytes(VBitmapFormat(format), width, height, rowLength,
        false, const_cast<uint8_t*>(pixels->bytes()), true);
    if (!made)
        return V_FAILED(kVResultFail), kVResultFail;
    *bitmap = made;
    return kVResultOK;
}

// Writes all seven fields, with the physical and the logical size as nested records in fields 1
// and 2. A null mode is refused, which also fails the display that contains it.
VResult writeMode(MDataEncoder* encoder, const KTDisplayMode* mode, int32_t field)
{
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    if (!nested || !mode)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(nested->writeUInt32(mode->identifier, 0));
    KT_WRITE(writeSize(nested.get(), VIntSize { mode->physicalWidth, mode->physicalHeight }, 1));
    KT_WRITE(writeSize(nested.get(), VIntSize { mode->logicalWidth, mode->logicalHeight }, 2));
    KT_WRITE(nested->writeDouble(mode->scale, 3));
    KT_WRITE(nested->writeDouble(mode->refreshRate, 4));
    KT_WRITE(nested->writeUInt32(mode->bitsPerPixel, 5));
    KT_WRITE(nested->writeInt64(mode->interlaced ? 1 : 0, 6));
    return encoder->writeEncoder(nested.get(), field);
}

// Takes an occurrence number because the modes of a display repeat under one field. The fields are
// read straight into a new object, which reaches the caller only after everything has succeeded.
VResult readMode(MDataDecoder* decoder, VSmartPtr<KTDisplayMode>* mode, int32_t field, int32_t occurrence)
{
    VSmartPtr<MDataDecoder> nested;
    KT_READ(decoder->readDecoder(nested, field, occurrence));
    VSmartPtr<KTDisplayMode> made = newObject<KTDisplayMode>();
    VIntSize physical, logical;
    KT_READ(nested->readUInt32(&made->identifier, 0, 0));
    KT_READ(readSize(nested.get(), &physical, 1));
    KT_READ(readSize(nested.get(), &logical, 2));
    KT_READ(nested->readDouble(&made->scale, 3, 0));
    made->physicalWidth = physical.width;
    made->physicalHeight = physical.height;
    made->logicalWidth = logical.width;
    made->logicalHeight = logical.height;
    // Fields 4 to 6 are optional. A missing refresh rate becomes 0, while missing bits per pixel
    // and interlacing keep whatever a new KTDisplayMode starts with.
    made->refreshRate = 0;
    if (present(nested.get(), 4))
        KT_READ(nested->readDouble(&made->refreshRate, 4, 0));
    if (present(nested.get(), 5))
        KT_READ(nested->readUInt32(&made->bitsPerPixel, 5, 0));
    if (present(nested.get(), 6))
        KT_READ(readBool(nested.get(), &made->interlaced, 6));
    *mode = made;
    return kVResultOK;
}

// Writes the identifier, both rectangles and the current mode's identifier, then one occurrence of
// field 4 per mode. List order is kept, and one mode that cannot be written fails the whole
// display.
VResult writeDisplay(MDataEncoder* encoder, const KTDisplayInfo* display, int32_t field)
{
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    if (!nested || !display)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(nested->writeUInt32(display->identifier, 0));
    KT_WRITE(writeRect(nested.get(), display->physicalRect, 1));
    KT_WRITE(writeRect(nested.get(), display->logicalRect, 2));
    KT_WRITE(nested->writeUInt32(display->currentModeID, 3));
    for (int64_t index = 0; index < display->modeList->count(); ++index) {
        auto* mode = vCast<KTDisplayMode>(display->modeList->objectAtIndex(index).get());
        KT_WRITE(writeMode(nested.get(), mode, 4));
    }
    return encoder->writeEncoder(nested.get(), field);
}

VResult readDisplay(MDataDecoder* decoder, VSmartPtr<KTDisplayInfo>* display, int32_t field, int32_t occurrence)
{
    VSmartPtr<MDataDecoder> nested;
    KT_READ(decoder->readDecoder(nested, field, occurrence));
    VSmartPtr<KTDisplayInfo> made = newObject<KTDisplayInfo>();
    KT_READ(nested->readUInt32(&made->identifier, 0, 0));
    KT_READ(readRect(nested.get(), &made->physicalRect, 1));
    KT_READ(readRect(nested.get(), &made->logicalRect, 2));
    KT_READ(nested->readUInt32(&made->currentModeID, 3, 0));
    // A count of zero is accepted and gives a display with an empty mode list. One unreadable mode
    // drops the whole display, since made is not handed out before the end.
    int32_t count = nested->occurrenceCount(4);
    for (int32_t index = 0; index < count; ++index) {
        VSmartPtr<KTDisplayMode> mode;
        KT_READ(readMode(nested.get(), &mode, 4, index));
        made->modeList->addObject(mode.get());
    }
    *display = made;
    return kVResultOK;
}

// Lets an object encode itself into an encoder of its own, so its field numbers cannot clash with
// those of the surrounding message. A null object is an error here; callers with an optional
// object must test for it first.
VResult writeObject(MDataEncoder* encoder, MDataCoding* object, int32_t field)
{
    VSmartPtr<MDataEncoder> nested = encoder->createEncoder();
    if (!nested || !object)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(object->encode(nested.get()));
    return encoder->writeEncoder(nested.get(), field);
}

// Decodes into an object that the caller supplies and that may be left half filled on failure. The
// callers here therefore pass a new object and store it in the message only after success.
VResult readObject(MDataDecoder* decoder, MDataCoding* object, int32_t field)
{
    VSmartPtr<MDataDecoder> nested;
    KT_READ(decoder->readDecoder(nested, field, 0));
    return object->decode(nested.get());
}

}

using namespace KTPVideoRecords;

// Field 0 is taken by the type, which is why the fields of the message classes start at 1.
// Subclasses supply encodeFields and leave the type to this method.
VResult KTPVideoMessage::encode(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeInt64(m_type, 0));
    return encodeFields(encoder);
}

// The type in field 0 is neither read nor compared with m_type. An object of the wrong class would
// interpret the fields by its own numbering.
VResult KTPVideoMessage::decode(MDataDecoder* decoder) { return decodeFields(decoder); }

// KTPVideoRecord is a separate base with the same layout as KTPVideoMessage: type in field 0, then
// the fields of the class. A change to one framing has to be weighed for the other.
VResult KTPVideoRecord::encode(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeInt64(m_type, 0));
    return encodeFields(encoder);
}

VResult KTPVideoRecord::decode(MDataDecoder* decoder) { return decodeFields(decoder); }

VResult KTPVideoMessageClientHello::encodeFields(MDataEncoder* encoder) { return encoder->writeInt64(version, 1); }

VResult KTPVideoMessageClientHello::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readInt64(&version, 1, 0));
    return kVResultOK;
}

// The three lists are repeated fields 2, 3 and 4, so an empty one is simply missing from the
// record and decodes as empty, not as an error.
VResult KTPVideoMessageServerInfo::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeInt64(version, 1));
    KT_WRITE(writeList(encoder, codecs, 2));
    KT_WRITE(writeList(encoder, features, 3));
    return writeList(encoder, messages, 4);
}

VResult KTPVideoMessageServerInfo::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readInt64(&version, 1, 0));
    KT_READ(readList(decoder, &codecs, 2));
    KT_READ(readList(decoder, &features, 3));
    return readList(decoder, &messages, 4);
}

bool KTPVideoMessageClientInfo::hasCodec(int64_t codec) const { return contains(codecs, codec); }

bool KTPVideoMessageClientInfo::hasOption(int64_t option) const { return contains(options, option); }

// Writes the three later pairs, 8 to 13, even when they are zero. The decoder accepts records
// without them.
VResult KTPVideoMessageClientInfo::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(writeList(encoder, codecs, 1));
    KT_WRITE(encoder->writeInt32(field2, 2));
    KT_WRITE(encoder->writeInt32(field3, 3));
    KT_WRITE(encoder->writeInt32(maxH264Width, 4));
    KT_WRITE(encoder->writeInt32(maxH264Height, 5));
    KT_WRITE(writeList(encoder, options, 6));
    KT_WRITE(encoder->writeInt64(cursorCacheSize, 7));
    KT_WRITE(encoder->writeInt32(field8, 8));
    KT_WRITE(encoder->writeInt32(field9, 9));
    KT_WRITE(encoder->writeInt32(maxHEVCWidth, 10));
    KT_WRITE(encoder->writeInt32(maxHEVCHeight, 11));
    KT_WRITE(encoder->writeInt32(field12, 12));
    return encoder->writeInt32(field13, 13);
}

VResult KTPVideoMessageClientInfo::decodeFields(MDataDecoder* decoder)
{
    KT_READ(readList(decoder, &codecs, 1));
    KT_READ(decoder->readInt32(&field2, 2, 0));
    KT_READ(decoder->readInt32(&field3, 3, 0));
    KT_READ(decoder->readInt32(&maxH264Width, 4, 0));
    KT_READ(decoder->readInt32(&maxH264Height, 5, 0));
    KT_READ(readList(decoder, &options, 6));
    KT_READ(decoder->readInt64(&cursorCacheSize, 7, 0));
    // Zeroed before the optional pairs are looked at, so that a reused message keeps nothing from
    // an earlier record. A record that ends at field 9 yields field8 and field9 and leaves both
    // HEVC limits and the last pair at 0.
    field8 = field9 = maxHEVCWidth = maxHEVCHeight = field12 = field13 = 0;
    // The first number of each pair stands for both: if 8 is there, 9 is read without a test of
    // its own. A sender must therefore write a pair whole or leave it out.
    if (present(decoder, 8)) {
        KT_READ(decoder->readInt32(&field8, 8, 0));
        KT_READ(decoder->readInt32(&field9, 9, 0));
    }
    if (present(decoder, 10)) {
        KT_READ(decoder->readInt32(&maxHEVCWidth, 10, 0));
        KT_READ(decoder->readInt32(&maxHEVCHeight, 11, 0));
    }
    if (present(decoder, 12)) {
        KT_READ(decoder->readInt32(&field12, 12, 0));
        KT_READ(decoder->readInt32(&field13, 13, 0));
    }
    return kVResultOK;
}

// The array exists from the start because encodeFields asks it for its count without a null test.
KTPVideoMessageDisplayInfo::KTPVideoMessageDisplayInfo()
    : KTPVideoRecord(kKTPVideoDisplayInfo)
    , displays(VMutableArray::array())
{
}

KTPVideoMessageDisplayInfo::~KTPVideoMessageDisplayInfo() = default;

// Fills the message from a display configuration; null gives no displays, main display 0 and empty
// bounds. noDisplayManager is not touched, so the caller sets it separately.
void KTPVideoMessageDisplayInfo::setConfig(const KTDisplayConfig* config)
{
    // A new array replaces the old one instead of emptying it, so anyone still holding the
    // previous array sees no change.
    displays = VMutableArray::array();
    if (!config) {
        mainDisplayID = 0;
        physicalBounds = logicalBounds = VIntRect {};
        return;
    }
    mainDisplayID = config->mainDisplayID();
    physicalBounds = config->physicalBounds();
    logicalBounds = config->logicalBounds();
    VSmartPtr<VArray> list = config->displays();
    // A null list ends the loop at once and leaves the message with its bounds but no displays.
    for (int64_t index = 0; list && index < list->count(); ++index)
        displays->addObject(list->objectAtIndex(index).get());
}

VResult KTPVideoMessageDisplayInfo::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeUInt32(mainDisplayID, 1));
    KT_WRITE(writeRect(encoder, physicalBounds, 2));
    KT_WRITE(writeRect(encoder, logicalBounds, 3));
    for (int64_t index = 0; index < displays->count(); ++index)
        KT_WRITE(writeDisplay(encoder, vCast<KTDisplayInfo>(displays->objectAtIndex(index).get()), 4));
    KT_WRITE(encoder->writeInt64(noDisplayManager ? 1 : 0, 5));
    // Field 6 is a constant zero byte that decodeFields does not read.
    return encoder->writeUInt8(0, 6);
}

VResult KTPVideoMessageDisplayInfo::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readUInt32(&mainDisplayID, 1, 0));
    KT_READ(readRect(decoder, &physicalBounds, 2));
    KT_READ(readRect(decoder, &logicalBounds, 3));
    // Starts from an empty array so that decoding twice does not pile up displays. If one display
    // fails, those before it remain in the array and noDisplayManager keeps its old value.
    displays = VMutableArray::array();
    int32_t count = decoder->occurrenceCount(4);
    for (int32_t index = 0; index < count; ++index) {
        VSmartPtr<KTDisplayInfo> display;
        KT_READ(readDisplay(decoder, &display, 4, index));
        displays->addObject(display.get());
    }
    return readBool(decoder, &noDisplayManager, 5);
}

bool KTPVideoMessageStartVideo::hasCodec(int64_t codec) const { return contains(codecs, codec); }

// Writes all fields, including a mode of -1, which the decoder also uses for a missing mode. The
// two cases look the same to the receiver.
VResult KTPVideoMessageStartVideo::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeUInt32(displayID, 1));
    KT_WRITE(writeRect(encoder, srcRectLogical, 2));
    KT_WRITE(writeSize(encoder, dstSizePhysical, 3));
    KT_WRITE(encoder->writeInt64(mode, 4));
    KT_WRITE(writeList(encoder, codecs, 5));
    KT_WRITE(encoder->writeInt32(h264Field6, 6));
    KT_WRITE(encoder->writeInt32(h264Field7, 7));
    KT_WRITE(encoder->writeInt32(maxH264Width, 8));
    KT_WRITE(encoder->writeInt32(maxH264Height, 9));
    KT_WRITE(encoder->writeInt32(hevcField10, 10));
    KT_WRITE(encoder->writeInt32(hevcField11, 11));
    KT_WRITE(encoder->writeInt32(maxHEVCWidth, 12));
    KT_WRITE(encoder->writeInt32(maxHEVCHeight, 13));
    KT_WRITE(encoder->writeInt32(maxH264Macroblocks, 14));
    return encoder->writeInt32(maxHEVCMacroblocks, 15);
}

VResult KTPVideoMessageStartVideo::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readUInt32(&displayID, 1, 0));
    KT_READ(readRect(decoder, &srcRectLogical, 2));
    KT_READ(readSize(decoder, &dstSizePhysical, 3));
    // -1 marks a request without a mode, which keeps it distinct from a mode numbered 0.
    mode = -1;
    if (present(decoder, 4))
        KT_READ(decoder->readInt64(&mode, 4, 0));
    KT_READ(readList(decoder, &codecs, 5));
    // The limits are zeroed first because whole groups may be missing. With fields 1 to 9 alone,
    // the H.264 values are read and the HEVC values and both macroblock limits stay 0.
    h264Field6 = h264Field7 = maxH264Width = maxH264Height = 0;
    hevcField10 = hevcField11 = maxHEVCWidth = maxHEVCHeight = 0;
    maxH264Macroblocks = maxHEVCMacroblocks = 0;
    // Fields 6 to 9, 10 to 13 and 14 to 15 form groups, each recognised by its first number. The
    // rest of a group is read without further tests, so a new optional value needs a number and a
    // test of its own.
    if (present(decoder, 6)) {
        KT_READ(decoder->readInt32(&h264Field6, 6, 0));
        KT_READ(decoder->readInt32(&h264Field7, 7, 0));
        KT_READ(decoder->readInt32(&maxH264Width, 8, 0));
        KT_READ(decoder->readInt32(&maxH264Height, 9, 0));
    }
    if (present(decoder, 10)) {
        KT_READ(decoder->readInt32(&hevcField10, 10, 0));
        KT_READ(decoder->readInt32(&hevcField11, 11, 0));
        KT_READ(decoder->readInt32(&maxHEVCWidth, 12, 0));
        KT_READ(decoder->readInt32(&maxHEVCHeight, 13, 0));
    }
    if (present(decoder, 14)) {
        KT_READ(decoder->readInt32(&maxH264Macroblocks, 14, 0));
        KT_READ(decoder->readInt32(&maxHEVCMacroblocks, 15, 0));
    }
    return kVResultOK;
}

KTPVideoMessageMediaType::KTPVideoMessageMediaType() : KTPVideoRecord(kKTPVideoMediaType) { }

KTPVideoMessageMediaType::~KTPVideoMessageMediaType() = default;

// Field 1 repeats the subtype beside the full media type in field 2. decodeFields rebuilds the
// type from field 2 alone, so field 1 matters just to readers that look at it directly.
VResult KTPVideoMessageMediaType::encodeFields(MDataEncoder* encoder)
{
    if (!mediaType)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(encoder->writeInt64(mediaType->subtype(), 1));
    return writeObject(encoder, mediaType.get(), 2);
}

VResult KTPVideoMessageMediaType::decodeFields(MDataDecoder* decoder)
{
    VSmartPtr<VMediaType> type = newObject<VMediaType>();
    KT_READ(readObject(decoder, type.get(), 2));
    // Replaced only after a successful decode, so a bad record leaves the previous media type in
    // place.
    mediaType = type;
    return kVResultOK;
}

KTPVideoMessageFrameData::KTPVideoMessageFrameData() : KTPVideoRecord(kKTPVideoFrameData) { }

KTPVideoMessageFrameData::~KTPVideoMessageFrameData() = default;

// Writes the sample and the acknowledgement flag, then the statistics if there are any. A missing
// sample is an error. Fields 1 and 2, the subtype and a constant zero, are not read back by
// decodeFields.
VResult KTPVideoMessageFrameData::encodeFields(MDataEncoder* encoder)
{
    if (!sample)
        return V_FAILED(kVResultFail), kVResultFail;
    KT_WRITE(encoder->writeUInt32(subtype, 1));
    KT_WRITE(encoder->writeUInt32(0, 2));
    KT_WRITE(writeObject(encoder, sample.get(), 3));
    KT_WRITE(encoder->writeInt64(wantsAck ? 1 : 0, 4));
    // Ends the record after field 4. Quality, names and bitrate are then left out too, even if
    // their own flags or pointers are set.
    if (!hasStatistics)
        return kVResultOK;
    KT_WRITE(encoder->writeInt64(latency, 5));
    KT_WRITE(encoder->writeInt64(encodeTime, 6));
    if (hasQuality)
        KT_WRITE(encoder->writeDouble(quality, 7));
    if (encoderName)
        KT_WRITE(encoder->writeString(encoderName.get(), 8));
    KT_WRITE(encoder->writeInt64(pendingFrames, 9));
    if (inputName)
        KT_WRITE(encoder->writeString(inputName.get(), 10));
    if (hasBitrate)
        KT_WRITE(encoder->writeInt64(bitrate, 11));
    return encoder->writeInt64(encodeTimePlusLatency, 12);
}

VResult KTPVideoMessageFrameData::decodeFields(MDataDecoder* decoder)
{
    VSmartPtr<VMediaSample> made = newObject<VMediaSample>();
    KT_READ(readObject(decoder, made.get(), 3));
    sample = made;
    KT_READ(readBool(decoder, &wantsAck, 4));
    // There is no separate flag in the record: encodeFields writes field 5 whenever it writes
    // statistics, so its presence gives the answer. Dropping the latency from the encoder would
    // make the receiver report no statistics at all.
    hasStatistics = present(decoder, 5);
    if (present(decoder, 5))
        KT_READ(decoder->readInt64(&latency, 5, 0));
    if (present(decoder, 6))
        KT_READ(decoder->readInt64(&encodeTime, 6, 0));
    // Each later statistic is tested by itself, and a missing one leaves its member as it was.
    // Read quality and bitrate only when hasQuality and hasBitrate say so, since the numbers may
    // stem from an earlier decode.
    hasQuality = present(decoder, 7);
    if (hasQuality)
        KT_READ(decoder->readDouble(&quality, 7, 0));
    if (present(decoder, 8))
        KT_READ(decoder->readString(encoderName, 8, 0));
    if (present(decoder, 9))
        KT_READ(decoder->readInt64(&pendingFrames, 9, 0));
    if (present(decoder, 10))
        KT_READ(decoder->readString(inputName, 10, 0));
    hasBitrate = present(decoder, 11);
    if (hasBitrate)
        KT_READ(decoder->readInt64(&bitrate, 11, 0));
    if (present(decoder, 12))
        KT_READ(decoder->readInt64(&encodeTimePlusLatency, 12, 0));
    return kVResultOK;
}

VResult KTPVideoMessageFrameAck::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeDouble(value1, 1));
    KT_WRITE(encoder->writeDouble(value2, 2));
    return encoder->writeDouble(value3, 3);
}

VResult KTPVideoMessageFrameAck::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readDouble(&value1, 1, 0));
    KT_READ(decoder->readDouble(&value2, 2, 0));
    KT_READ(decoder->readDouble(&value3, 3, 0));
    return kVResultOK;
}

// The text is optional and a null one writes no field. When decoding, a missing field 2 leaves the
// text the object already had.
VResult KTPVideoMessageError::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeUInt32(code, 1));
    if (text)
        KT_WRITE(encoder->writeString(text.get(), 2));
    return kVResultOK;
}

VResult KTPVideoMessageError::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readUInt32(&code, 1, 0));
    if (present(decoder, 2))
        KT_READ(decoder->readString(text, 2, 0));
    return kVResultOK;
}

KTPVideoMessageWindowList::KTPVideoMessageWindowList() : KTPVideoRecord(kKTPVideoWindowList) { }

KTPVideoMessageWindowList::~KTPVideoMessageWindowList() = default;

// windowList has to be set: writeObject refuses null, and the message then fails to encode.
VResult KTPVideoMessageWindowList::encodeFields(MDataEncoder* encoder)
{
    return writeObject(encoder, windowList.get(), 1);
}

VResult KTPVideoMessageWindowList::decodeFields(MDataDecoder* decoder)
{
    VSmartPtr<VSampleWindowList> made = newObject<VSampleWindowList>();
    KT_READ(readObject(decoder, made.get(), 1));
    windowList = made;
    return kVResultOK;
}

// lock goes out as a full integer and is not reduced to 0 or 1 as the flags are, so its exact
// value reaches the receiver. The text follows only if there is one.
VResult KTPVideoLockScreen::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeInt64(lock, 1));
    if (text)
        KT_WRITE(encoder->writeString(text.get(), 2));
    return kVResultOK;
}

VResult KTPVideoLockScreen::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readInt64(&lock, 1, 0));
    if (present(decoder, 2))
        KT_READ(decoder->readString(text, 2, 0));
    return kVResultOK;
}

// Both flags are written even when false, because decodeFields reads them without testing for
// presence.
VResult KTPVideoLockScreenStatus::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeInt64(locked ? 1 : 0, 1));
    return encoder->writeInt64(available ? 1 : 0, 2);
}

VResult KTPVideoLockScreenStatus::decodeFields(MDataDecoder* decoder)
{
    KT_READ(readBool(decoder, &locked, 1));
    return readBool(decoder, &available, 2);
}

VResult KTPVideoMessageFrameMarker::encodeFields(MDataEncoder* encoder)
{
    return encoder->writeInt64(begins ? 1 : 0, 1);
}

VResult KTPVideoMessageFrameMarker::decodeFields(MDataDecoder* decoder) { return readBool(decoder, &begins, 1); }

// The coordinates go out in single precision, which holds whole numbers exactly up to 16777216;
// fractions may be rounded.
VResult KTPVideoMessageCursorLocation::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeFloat(float(x), 1));
    return encoder->writeFloat(float(y), 2);
}

VResult KTPVideoMessageCursorLocation::decodeFields(MDataDecoder* decoder)
{
    // Locals of the wire type take the values first, so x and y change together or not at all.
    float fx = 0, fy = 0;
    KT_READ(decoder->readFloat(&fx, 1, 0));
    KT_READ(decoder->readFloat(&fy, 2, 0));
    x = fx;
    y = fy;
    return kVResultOK;
}

KTPVideoMessageNewCursorImage::KTPVideoMessageNewCursorImage() : KTPVideoMessage(kKTPVideoNewCursorImage) { }

KTPVideoMessageNewCursorImage::~KTPVideoMessageNewCursorImage() = default;

VResult KTPVideoMessageNewCursorImage::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(writeBitmap(encoder, bitmap.get(), 1));
    KT_WRITE(encoder->writeInt32(hotspotX, 2));
    KT_WRITE(encoder->writeInt32(hotspotY, 3));
    // A negative index means that the image has no cache slot, and field 4 is then left out. Slot
    // 0 is a valid index and is written.
    if (cacheIndex >= 0)
        KT_WRITE(encoder->writeInt32(cacheIndex, 4));
    return encoder->writeDouble(scale, 5);
}

VResult KTPVideoMessageNewCursorImage::decodeFields(MDataDecoder* decoder)
{
    KT_READ(readBitmap(decoder, &bitmap, 1));
    KT_READ(decoder->readInt32(&hotspotX, 2, 0));
    KT_READ(decoder->readInt32(&hotspotY, 3, 0));
    // Defaults for the two optional fields: no cache slot and a scale of 1. They are set before
    // the tests so that a reused message does not keep the slot of an earlier cursor.
    cacheIndex = -1;
    scale = 1.0;
    if (present(decoder, 4))
        KT_READ(decoder->readInt32(&cacheIndex, 4, 0));
    if (present(decoder, 5))
        KT_READ(decoder->readDouble(&scale, 5, 0));
    return kVResultOK;
}

// Sends just the index and no pixels, so the receiver must already hold an image under it.
VResult KTPVideoMessageUseCachedCursor::encodeFields(MDataEncoder* encoder)
{
    return encoder->writeInt32(cacheIndex, 1);
}

VResult KTPVideoMessageUseCachedCursor::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readInt32(&cacheIndex, 1, 0));
    return kVResultOK;
}

VResult KTPVideoMessageCursorVisibility::encodeFields(MDataEncoder* encoder)
{
    return encoder->writeInt64(visible ? 1 : 0, 1);
}

VResult KTPVideoMessageCursorVisibility::decodeFields(MDataDecoder* decoder) { return readBool(decoder, &visible, 1); }

VResult KTPVideoStateChange::encodeFields(MDataEncoder* encoder) { return encoder->writeInt64(state ? 1 : 0, 1); }

VResult KTPVideoStateChange::decodeFields(MDataDecoder* decoder) { return readBool(decoder, &state, 1); }

// Width and height are two 64-bit fields of the message itself, not the nested 32-bit record that
// writeSize makes, so readSize cannot read them.
VResult KTPVideoSetScreenSize::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeInt64(width, 1));
    return encoder->writeInt64(height, 2);
}

VResult KTPVideoSetScreenSize::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readInt64(&width, 1, 0));
    KT_READ(decoder->readInt64(&height, 2, 0));
    return kVResultOK;
}

// A null token is sent as an empty byte field, since decodeFields reads field 1 without testing
// for it. The receiver cannot tell a null token from an empty one.
VResult KTPVideoRDPReconnectToken::encodeFields(MDataEncoder* encoder)
{
    return token ? encoder->writeBytes(token->bytes(), token->length(), 1)
                 : encoder->writeBytes(nullptr, 0, 1);
}

VResult KTPVideoRDPReconnectToken::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readData(token, 1, 0));
    return kVResultOK;
}

VResult KTPVideoRDPLogonError::encodeFields(MDataEncoder* encoder) { return encoder->writeUInt32(code, 1); }

VResult KTPVideoRDPLogonError::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readUInt32(&code, 1, 0));
    return kVResultOK;
}

// The size goes last as a nested record in field 4. All four fields are written, zero or not, and
// the decoder expects each of them.
VResult KTPVideoMessageSetDisplayMode::encodeFields(MDataEncoder* encoder)
{
    KT_WRITE(encoder->writeUInt32(displayID, 1));
    KT_WRITE(encoder->writeUInt32(modeID, 2));
    KT_WRITE(encoder->writeDouble(field3, 3));
    return writeSize(encoder, field4, 4);
}

VResult KTPVideoMessageSetDisplayMode::decodeFields(MDataDecoder* decoder)
{
    KT_READ(decoder->readUInt32(&displayID, 1, 0));
    KT_READ(decoder->readUInt32(&modeID, 2, 0));
    KT_READ(decoder->readDouble(&field3, 3, 0));
    return readSize(decoder, &field4, 4);
}

/*
 * Uses the first input byte to choose one clipboard parser and gives it the remaining bytes.
 * Message types go through decode, encode, decode and encode again, and the two encodings must
 * have equal length; the other formats are loaded into a clipboard object and read back. Input
 * that a decoder refuses ends the run quietly, while a failure on data the code itself produced
 * aborts.
 */
#include "Engine/KTP/Modules/Clipboard/KTClipboard.h"
#include "Engine/KTP/Modules/Clipboard/KTPClipboardMessages.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/modules/BinaryCoder/VBinaryCoder.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The first byte picks what reads the rest: a clipboard message of each type,
// a clipboard record, scrap data, a Windows HTML block or a file list. Every
// message that decodes encodes again, and decodes to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!size)
        return 0;
    // Values 0 to 5 choose messages, 6 a record, 7 scrap data, 8 HTML and 9 a file list; a first
    // byte of 27 gives 7.
    uint8_t selector = data[0] % 10;
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    VSmartPtr<VData> block = VData::dataWithBytes(bytes, length);
    VSmartPtr<KTClipboard> clipboard = newObject<KTClipboard>();
    switch (selector) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        if (decoder->setData(bytes, length) < 0)
            return 0;
        VSmartPtr<KTPClipboardMessage> message;
        // The selector doubles as the message type passed to the constructor: 0 and 1 for caps, 2
        // to 4 for messages carrying a clipboard; 5 takes no type.
        if (selector <= 1)
            message = newObject<KTPClipboardMessageCaps>(selector);
        else if (selector <= 4)
            message = newObject<KTPClipboardMessageWithClipboard>(selector, 0, nullptr);
        else
            message = newObject<KTPClipboardMessageStatus>();
        if (message->decode(decoder.get()) < 0)
            return 0;
        VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
        if (message->encode(encoder.get()) < 0)
            return 0;
        VSmartPtr<VBinaryDecoder> again = newObject<VBinaryDecoder>();
        // Decodes into the same message object, so the second pass must fully replace the fields
        // left by the first.
        if (again->setData(encoder->bytes(), encoder->length()) < 0 || message->decode(again.get()) < 0)
            abort();
        VSmartPtr<VBinaryEncoder> second = newObject<VBinaryEncoder>();
        if (message->encode(second.get()) < 0 || second->length() != encoder->length())
            abort();
        break;
    }
    case 6: {
        VSmartPtr<VBinaryDecoder> decoder = newObject<VBinaryDecoder>();
        if (decoder->setData(bytes, length) < 0)
            return 0;
        // Reading and writing use the same field number, 2. A refused record is acceptable, but
        // one that was read must also encode.
        if (clipboard->decodeFromField(decoder.get(), 2) >= 0) {
            VSmartPtr<VBinaryEncoder> encoder = newObject<VBinaryEncoder>();
            if (KTClipboard::encodeToField(clipboard.get(), encoder.get(), 2) < 0)
                abort();
        }
        break;
    }
    case 7:
        // Any block must be accepted here, including an empty one from a single-byte input.
        if (clipboard->initWithScrapData(block) != 0)
            abort();
        (void)clipboard->scrapData();
        break;
    case 8:
        // The block may be refused, but acceptance obliges the clipboard to offer HTML afterwards.
        if (clipboard->setWindowsHTML(block) == 0 && !clipboard->html())
            abort();
        break;
    default:
        // Stores the block unchecked under the file list type, so parsing is left to files(),
        // which may return null.
        clipboard->addType(VSTR("com.velmor.files"), block);
        if (VSmartPtr<VArray> files = clipboard->files())
            (void)files->count();
        (void)clipboard->description();
        break;
    }
    return 0;
}

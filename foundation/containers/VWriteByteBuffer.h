#pragma once

#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/io/VOutputStream.h"

#include <cstdint>

class VMutableData;

// The writer of protocol messages, an output stream of its own. Built without
// a stream it buffers: the first 2,048 bytes live inside the object, so a
// message of up to that size is built without any allocation, and the first
// write that does not fit copies everything into a growing VMutableData, where
// all later bytes go. Built over a stream it passes every write straight on.
// Integers are written as zigzag varints (see VReadByteBuffer.h); fixed-width
// fields are passed to writeBytes as they lie in memory.
//
// Made per message on the thread that builds it; only the inherited close,
// setTimeout and cancel take the stream mutex.
class VWriteByteBuffer : public VOutputStream {
    V_OBJECT(VWriteByteBuffer, VOutputStream)
public:
    static constexpr uint64_t kInlineCapacity = 2048;

    VWriteByteBuffer();
    explicit VWriteByteBuffer(const VSmartPtr<VOutputStream>& outputStream);
    ~VWriteByteBuffer() override;

    // Appends n bytes; null bytes append n zero bytes. Over a stream, the
    // stream's result.
    VResult writeBytes(const void* bytes, uint64_t n);
    // Over a stream a failing byte write ends the varint half written.
    VResult writeVarInt(int64_t value)
    {
        // Most varints of a message are coded straight into the inline bytes,
        // a byte per group: the integers of one kind of message have lengths
        // that repeat, which the branch per byte follows better than the
        // spread word costs.
        if (m_inlineMode && kInlineCapacity - m_inlineLength >= kVarIntMaxLength) {
            uint64_t code = zigzagEncode(value);
            char8_t* out = m_inlineBytes + m_inlineLength;
            char8_t* start = out;
            while (code >= 0x80) {
                *out++ = char8_t(code | 0x80);
                code >>= 7;
            }
            *out++ = char8_t(code);
            m_inlineLength += uint64_t(out - start);
            return kVResultOK;
        }
        return writeVarIntSlowly(value);
    }

    // All bytes written, for the buffering writer only; the pointer is valid
    // until the next write.
    const uint8_t* bytes() const;
    uint64_t length() const;

    // As writeBytes; always answers 0.
    VResult write(const void* bytes, uint64_t n) override;

private:
    VResult writeVarIntSlowly(int64_t value);

    bool m_inlineMode = true;
    // char8_t rather than uint8_t: stores of this type cannot change the
    // other fields, so a run of varint writes keeps the length and the mode
    // in registers instead of reading them back after every byte.
    char8_t m_inlineBytes[kInlineCapacity];
    uint64_t m_inlineLength = 0;
    VSmartPtr<VMutableData> m_spillData;
    VSmartPtr<VOutputStream> m_spillStream;
};

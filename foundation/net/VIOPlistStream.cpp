/*
 * Turns a byte stream into a sequence of property-list messages and back by chaining the callbacks
 * of one VIOStream. A read takes two steps: startReading asks for the four length bytes,
 * lengthRead decodes them and asks for that many more, and bodyRead parses these and hands the
 * result to deliver. A send builds length and body in one buffer, writes it in a single call and
 * finishes in writeDone, or goes through failSend and the run loop when nothing can be written.
 * One slot for the message handler and one for the send completion carry the caller's callbacks
 * between these steps.
 */
#include "foundation/net/VIOPlistStream.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VIOStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/threads/VRunLoop.h"

namespace {

constexpr const char* kModule = "VIOPlistStream";
constexpr uint64_t kLengthFieldSize = 4;

}

VIOPlistStream::VIOPlistStream(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const char* name)
    : m_ioStream(VIOStream::create(runLoop, input, output, name))
    , m_name(name)
{
    // Made once and passed to every read and write, so a message needs no new listener objects.
    m_lengthHandler = vNetListener<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>(this, &VIOPlistStream::lengthRead);
    m_bodyHandler = vNetListener<VSmartPtr<VIOStream>, VSmartPtr<VMutableData>, int32_t>(this, &VIOPlistStream::bodyRead);
    m_writeDoneHandler = vNetListener<VSmartPtr<VIOStream>, int32_t>(this, &VIOPlistStream::writeDone);
}

VIOPlistStream::~VIOPlistStream()
{
    close();
}

VSmartPtr<VIOPlistStream> VIOPlistStream::create(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const char* name)
{
    return newObject<VIOPlistStream>(runLoop, input, output, name);
}

VSmartPtr<VIOPlistStream> VIOPlistStream::createWithSocket(const VSmartPtr<VRunLoop>& runLoop,
    const VSmartPtr<VSocket>& socket, const char* name)
{
    return create(runLoop, VSmartPtr<VInputStream>(VSocketInputStream::create(socket)),
        VSmartPtr<VOutputStream>(VSocketOutputStream::create(socket)), name);
}

void VIOPlistStream::setMaxMessageLength(uint64_t length)
{
    m_maxMessageLength = length;
}

VSmartPtr<VSocket> VIOPlistStream::socket()
{
    // Only an input stream that implements MStreamSocketInfo can name its socket; for another kind
    // the cast gives null, and so does this method.
    MStreamSocketInfo* info = vCast<MStreamSocketInfo>(m_ioStream->input().get());
    return info ? info->socket() : nullptr;
}

// MARK: - Reading

void VIOPlistStream::startReading(const VSmartPtr<VIOPlistStreamMessageHandler>& handler)
{
    // Stored before the read is requested, since deliver takes the handler from this member.
    m_messageHandler = handler;
    m_ioStream->readBytes(kLengthFieldSize, m_lengthHandler);
}

void VIOPlistStream::deliver(const VSmartPtr<VObject>& message, int32_t result)
{
    // Dropped before the call, so that the handler may read the next message.
    VSmartPtr<VIOPlistStreamMessageHandler> handler = std::move(m_messageHandler);
    if (handler)
        handler->perform(VSmartPtr<VIOPlistStream>(this), message, result);
}

void VIOPlistStream::lengthRead(VSmartPtr<VIOStream>, VSmartPtr<VMutableData> bytes, int32_t result)
{
    // The handler run by deliver may drop the last outside reference to this stream; this one
    // keeps the object alive until the method returns.
    VSmartPtr<VIOPlistStream> protectedThis(this);
    if (result > 0)
        return;
    if (result < 0) {
        m_ioStream->close();
        deliver(nullptr, result);
        return;
    }
    // The decoding below indexes four bytes, so a missing or shorter buffer must end here.
    if (!bytes || bytes->length() < kLengthFieldSize) {
        m_ioStream->close();
        deliver(nullptr, kVResultFail);
        return;
    }
    const uint8_t* field = bytes->bytes();
    // Least significant byte first: 2C 01 00 00 gives 44 + 256 = 300. Each byte is widened before
    // its shift, because a top byte of 0x80 or more would otherwise be shifted into the sign bit
    // of an int.
    uint64_t length = uint64_t(field[0]) | (uint64_t(field[1]) << 8) | (uint64_t(field[2]) << 16) | (uint64_t(field[3]) << 24);
    // Checked before the body is requested, so an oversized length never becomes a read. A length
    // equal to the maximum passes.
    if (m_maxMessageLength && length > m_maxMessageLength) {
        logMessage(kModule, this, 3, "corrupted");
        m_ioStream->close();
        deliver(nullptr, kVResultFail);
        return;
    }
    m_ioStream->readBytes(length, m_bodyHandler);
}

void VIOPlistStream::bodyRead(VSmartPtr<VIOStream>, VSmartPtr<VMutableData> bytes, int32_t result)
{
    VSmartPtr<VIOPlistStream> protectedThis(this);
    if (result != 0) {
        deliver(nullptr, result);
        return;
    }
    // Missing bytes and a body that does not parse end alike, with a null message and
    // kVResultFail.
    VSmartPtr<VObject> message = bytes ? VPropertyList::propertyListWithBytes(bytes->bytes(), bytes->length()) : nullptr;
    deliver(message, message ? kVResultOK : kVResultFail);
}

// MARK: - Sending

VResult VIOPlistStream::sendMessage(const VObject* object, const VSmartPtr<VIOPlistStreamSendCompletion>& completion)
{
    VSmartPtr<VMutableData> frame = VMutableData::data();
    // Reserves room for the length, which is known only once the writer has appended the body
    // behind it.
    static const uint8_t kNoLength[kLengthFieldSize] = {};
    frame->appendBytes(kNoLength, kLengthFieldSize);
    // A message that the writer cannot store completely is not sent at all:
    // the peer would only meet a body that does not parse.
    if (object && VPropertyListWriter::appendToData(object, frame.get()).m_code < 0)
        return failSend(completion, kVResultFail);
    uint64_t bodyLength = frame->length() - kLengthFieldSize;
    // The second test matters when the limit is 0 or above 32 bits: a body of 4294967296 bytes
    // would be announced as length 0.
    if ((m_maxMessageLength && bodyLength > m_maxMessageLength) || bodyLength > UINT32_MAX) {
        logMessage(kModule, this, 3, "message of %llu bytes is too long", static_cast<unsigned long long>(bodyLength));
        return failSend(completion, kVResultFail);
    }
    m_sendCompletion = completion;
    uint8_t* field = frame->mutableBytes();
    field[0] = uint8_t(bodyLength);
    field[1] = uint8_t(bodyLength >> 8);
    field[2] = uint8_t(bodyLength >> 16);
    field[3] = uint8_t(bodyLength >> 24);
    VResult result = m_ioStream->writeBytes(frame->bytes(), frame->length(), m_writeDoneHandler);
    if (result.m_code < 0) {
        m_sendCompletion = nullptr;
        return failSend(completion, result.m_code);
    }
    return kVResultOK;
}

// Returns the given result unchanged, so that sendMessage can report the failure at once while the
// completion follows later. Without a run loop the completion is not called.
VResult VIOPlistStream::failSend(const VSmartPtr<VIOPlistStreamSendCompletion>& completion, int32_t result)
{
    // The completion runs from the loop, as it would after a write.
    if (completion && m_ioStream->runLoop()) {
        m_ioStream->runLoop()->performSelector(
            VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &VIOPlistStream::sendFailed, completion, result)),
            false);
    }
    return result;
}

void VIOPlistStream::sendFailed(VSmartPtr<VIOPlistStreamSendCompletion> completion, int32_t result)
{
    if (!m_closed && completion)
        completion->perform(VSmartPtr<VIOPlistStream>(this), result);
}

void VIOPlistStream::writeDone(VSmartPtr<VIOStream>, int32_t result)
{
    VSmartPtr<VIOPlistStream> protectedThis(this);
    // Moved out before the call, so that a completion which sends again can store its successor in
    // the member.
    VSmartPtr<VIOPlistStreamSendCompletion> completion = std::move(m_sendCompletion);
    if (completion)
        completion->perform(VSmartPtr<VIOPlistStream>(this), result);
}

void VIOPlistStream::close()
{
    // A failed send's completion waits inside a posted selector, where clearing the members below
    // cannot reach it; sendFailed tests this flag instead.
    m_closed = true;
    if (m_ioStream)
        m_ioStream->close();
    m_messageHandler = nullptr;
    m_sendCompletion = nullptr;
}

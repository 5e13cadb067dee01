/*
 * Negotiates a connection through a SOCKS 4 or SOCKS 5 proxy, blocking or on a run loop. SOCKS 5
 * passes the host name to the proxy, while SOCKS 4 resolves it here and tries the IPv4 addresses
 * in turn. The asynchronous form is a state machine: a write ends in onWritten, which picks the
 * reply's length by m_state, and onRead judges the reply and starts the next step until complete
 * reports. m_state must therefore be set before a write or read starts. m_mutex guards the shared
 * fields and is released before a stream or the resolver is started, and m_completion is non-null
 * only while an asynchronous handshake is wanted.
 */
#include "foundation/modules/ProxyClients/VSocksProxyClient.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VInputStream.h"
#include "foundation/io/VInputStreamAsyncReader.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VHostEndpoint.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VProxyInfo.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketAddressResolver.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <cstring>
#include <string>

namespace {

constexpr const char* kModule = "VSocksProxy";

// Method codes of the SOCKS 5 greeting. The proxy answers with the one it picked, or with 0xFF
// when it accepts none of those offered.
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPassword = 0x02;
constexpr uint8_t kMethodNoneAcceptable = 0xFF;
// The code in the second byte of a SOCKS 4 reply that means the request was granted.
constexpr uint8_t kSocks4Granted = 90;

bool isType(const VSmartPtr<VString>& type, const char* name)
{
    return type && type->compareCString(name) == 0;
}

// Null text gives an empty string. The result holds UTF-8 bytes, so the length limits below count
// bytes and not characters: "é" counts as two.
std::string bytesOf(const VSmartPtr<VString>& text)
{
    const char* utf8 = text ? text->UTF8String() : nullptr;
    return utf8 ? std::string(utf8) : std::string();
}

// Both must be non-empty. A user name without a password is treated as no credentials, and only
// the method without authentication is offered.
bool offersUserPassword(const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
{
    return !bytesOf(user).empty() && !bytesOf(password).empty();
}

// Version, number of methods, then the methods: 05 01 00 without credentials, 05 02 00 02 with
// them. The count must match the bytes that follow, or the proxy would misread where the greeting
// ends.
VSmartPtr<VMutableData> greeting(bool withUserPassword)
{
    VSmartPtr<VMutableData> bytes = VMutableData::data();
    bytes->appendByte(0x05);
    bytes->appendByte(withUserPassword ? 2 : 1);
    bytes->appendByte(kMethodNone);
    if (withUserPassword)
        bytes->appendByte(kMethodUserPassword);
    return bytes;
}

// Version 1 of the user/password exchange, each text preceded by its length: "bob" with "pw" gives
// 01 03 62 6F 62 02 70 77. A length has one byte, so 256 would wrap to 0; longer texts are refused
// with null instead.
VSmartPtr<VMutableData> authenticationRequest(const VObject* client, const VSmartPtr<VString>& user,
    const VSmartPtr<VString>& password)
{
    std::string name = bytesOf(user);
    std::string secret = bytesOf(password);
    if (name.size() > 255) {
        logMessage(kModule, client, 3, "username too long");
        return nullptr;
    }
    if (secret.size() > 255) {
        logMessage(kModule, client, 3, "password too long");
        return nullptr;
    }
    VSmartPtr<VMutableData> bytes = VMutableData::data();
    bytes->appendByte(0x01);
    bytes->appendByte(uint8_t(name.size()));
    bytes->appendBytes(name.data(), name.size());
    bytes->appendByte(uint8_t(secret.size()));
    bytes->appendBytes(secret.data(), secret.size());
    return bytes;
}

// High byte first, as the protocol wants: 8080 is 0x1F90 and becomes 1F 90. The port must have
// passed validPort, since bits above the lower sixteen are dropped.
void appendPort(VMutableData* bytes, int64_t port)
{
    bytes->appendByte(uint8_t(port >> 8));
    bytes->appendByte(uint8_t(port));
}

// Keeps the port within the two bytes the requests have for it. Port 0 passes.
bool validPort(const VSmartPtr<VHostEndpoint>& target)
{
    return target && target->port() >= 0 && target->port() <= 65535;
}

// The host goes out as a name (type 0x03) even when it is written as a numeric address, so any
// lookup is left to the proxy. Host "host" with port 80 gives 05 01 00 03 04 68 6F 73 74 00 50.
// Null means a bad port or a host over 255 bytes, which the length byte cannot express.
VSmartPtr<VMutableData> connectRequest5(const VObject* client, const VSmartPtr<VHostEndpoint>& target)
{
    if (!validPort(target))
        return nullptr;
    std::string host = bytesOf(target->host());
    if (host.size() > 255) {
        logMessage(kModule, client, 3, "address too long");
        return nullptr;
    }
    VSmartPtr<VMutableData> bytes = VMutableData::data();
    const uint8_t head[] = { 0x05, 0x01, 0x00, 0x03, uint8_t(host.size()) };
    bytes->appendBytes(head, sizeof(head));
    bytes->appendBytes(host.data(), host.size());
    appendPort(bytes.get(), target->port());
    return bytes;
}

// The bytes of the SOCKS 5 reply that follow its first four, by address
// type; 0 for a type that has no known length.
uint64_t addressLength(uint8_t type)
{
    // A name (0x03) gives 0 too, because its length stands in the reply itself. Callers must
    // therefore check for 0x03 before they take 0 as an unknown type.
    switch (type) {
    case 0x01: return 4;
    case 0x04: return 16;
    default: return 0;
    }
}

}

VSocksProxyClient::VSocksProxyClient()
    : m_reader(newObject<VInputStreamAsyncReader>())
    , m_socks4Addresses(VMutableArray::array())
{
    // Both listeners are made once and serve every asynchronous read and write. They point at this
    // object, which is why the destructor has to stop the reader and the writer.
    m_readCompletion = vNetListener<int32_t>(this, &VSocksProxyClient::onRead);
    m_writeCompletion = vNetListener<VSmartPtr<VOutputStream>, int32_t>(this, &VSocksProxyClient::onWritten);
}

VSocksProxyClient::~VSocksProxyClient()
{
    m_reader->stop();
    // A write still under way must not report to a client that is gone.
    if (m_completion) {
        // Only an unfinished handshake can have a write of its own here. After it has completed,
        // the output may be carrying the tunnel's data, which must not be cancelled.
        if (MOutputStreamAsyncWrite* writer = vCast<MOutputStreamAsyncWrite>(m_output.get()))
            writer->cancelAsyncWrite();
    }
}

bool VSocksProxyClient::supportsProxy(const VSmartPtr<VProxyInfo>& proxy)
{
    return proxy
        && (isType(proxy->type(), "socks") || isType(proxy->type(), "socks4") || isType(proxy->type(), "socks5"));
}

// Takes its own reference under the lock and writes outside it. Holding the lock through a
// blocking write would keep cancel from reaching the stream.
VResult VSocksProxyClient::writeBlocking(const void* bytes, uint64_t length)
{
    VSmartPtr<VOutputStream> output;
    {
        VMutexLocker locker(m_mutex);
        output = m_output;
    }
    if (!output)
        return kVResultFail;
    V_RETURN_IF_FAILED(output->write(bytes, length));
    return kVResultOK;
}

// Reads outside the lock for the same reason as writeBlocking. The buffer must have room for
// length bytes.
VResult VSocksProxyClient::readBlocking(void* buffer, uint64_t length)
{
    VSmartPtr<VInputStream> input;
    {
        VMutexLocker locker(m_mutex);
        input = m_input;
    }
    if (!input)
        return kVResultFail;
    uint64_t count = 0;
    V_RETURN_IF_FAILED(input->readFully(buffer, length, &count));
    return kVResultOK;
}

VResult VSocksProxyClient::handshake(const VSmartPtr<VString>& type, const VSmartPtr<VInputStream>& input,
    const VSmartPtr<VOutputStream>& output, const VSmartPtr<VHostEndpoint>& target,
    const VSmartPtr<VString>& user, const VSmartPtr<VString>& password)
{
    {
        VMutexLocker locker(m_mutex);
        m_input = input;
        m_output = output;
    }
    // "socks" goes the SOCKS 5 way too; only "socks4" selects the older protocol.
    if (isType(type, "socks4"))
        return handshake4(target);
    return handshake5(target, user, password);
}

// Runs greeting, optional authentication and connect request in this order, each answered before
// the next is sent. One buffer serves all the replies, so a value must be used before the next
// read overwrites it.
VResult VSocksProxyClient::handshake5(const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>& user,
    const VSmartPtr<VString>& password)
{
    bool withUserPassword = offersUserPassword(user, password);
    VSmartPtr<VMutableData> hello = greeting(withUserPassword);
    V_RETURN_IF_FAILED(writeBlocking(hello->bytes(), hello->length()));
    // Large enough for the longest single read, a bound name of 255 bytes.
    uint8_t reply[256];
    V_RETURN_IF_FAILED(readBlocking(reply, 2));
    if (reply[0] != 0x05) {
        logMessage(kModule, this, 3, "wrong socks version reply");
        return kVResultProxyFailed;
    }
    switch (reply[1]) {
    case kMethodUserPassword: {
        // A method that was not offered is a refusal of what was.
        if (!withUserPassword)
            return kVResultProxyAuthFailed;
        VSmartPtr<VMutableData> request = authenticationRequest(this, user, password);
        if (!request)
            return kVResultFail;
        V_RETURN_IF_FAILED(writeBlocking(request->bytes(), request->length()));
        V_RETURN_IF_FAILED(readBlocking(reply, 2));
        // The second byte is the status, and 0 is the only success. The version byte before it is
        // not looked at.
        if (reply[1] != 0)
            return kVResultProxyAuthFailed;
        break;
    }
    case kMethodNone:
        break;
    // A proxy that accepts no offered method is told apart from one that names a method this
    // client does not know, such as 0x01, which ends as an authentication failure below.
    case kMethodNoneAcceptable:
        logMessage(kModule, this, 3, "no valid auth");
        return kVResultProxyNoMethod;
    default:
        return kVResultProxyAuthFailed;
    }

    VSmartPtr<VMutableData> request = connectRequest5(this, target);
    if (!request)
        return kVResultFail;
    V_RETURN_IF_FAILED(writeBlocking(request->bytes(), request->length()));
    // Only four bytes at first: the last of them, the address type, decides how many more there
    // are.
    V_RETURN_IF_FAILED(readBlocking(reply, 4));
    if (reply[0] != 0x05 || reply[1] != 0)
        return kVResultProxyFailed;
    uint64_t length = addressLength(reply[3]);
    // A name brings its length in one extra byte. For any other type 0 means the end of the reply
    // cannot be found, so the handshake fails.
    if (reply[3] == 0x03) {
        V_RETURN_IF_FAILED(readBlocking(reply, 1));
        length = reply[0];
    } else if (length == 0) {
        return kVResultProxyFailed;
    }
    // The bound address and port are read only to get past them; left on the stream they would
    // look like the tunnel's first bytes. An IPv4 reply has 4 + 4 + 2 = 10 bytes in all. A name of
    // length 0 has nothing to read here.
    if (length)
        V_RETURN_IF_FAILED(readBlocking(reply, length));
    V_RETURN_IF_FAILED(readBlocking(reply, 2));
    return kVResultOK;
}

VResult VSocksProxyClient::handshake4(const VSmartPtr<VHostEndpoint>& target)
{
    if (!validPort(target))
        return kVResultFail;
    VSmartPtr<VSocketAddressResolver> resolver = VSocketAddressResolver::create();
    {
        // The flag is checked and the resolver stored under one lock. A cancel from another thread
        // thus either comes first and is seen here, or finds the resolver and can stop it.
        VMutexLocker locker(m_mutex);
        if (m_cancelled)
            return kVResultCancelled;
        m_resolver = resolver;
    }
    VSmartPtr<VArray> addresses = resolver->resolve(target->host());
    {
        // Checked again because resolving ran without the lock. The resolver is forgotten, as
        // there is nothing left to cancel in it.
        VMutexLocker locker(m_mutex);
        m_resolver = nullptr;
        if (m_cancelled)
            return kVResultCancelled;
    }
    if (!addresses || addresses->count() == 0)
        return kVResultFail;
    for (int64_t i = 0; i < addresses->count(); ++i) {
        VSocketAddress* address = vCast<VSocketAddress>(addresses->rawObjectAtIndex(i));
        // A SOCKS 4 request has just four bytes for the address, so other kinds are skipped.
        if (!address || address->kind() != VSocketAddress::kKindIPv4)
            continue;
        // Version 4, command 1 (connect) and the port, high byte first; the other four bytes start
        // as zero and take the address. For port 80 the request begins 04 01 00 50.
        uint8_t request[8] = { 0x04, 0x01, uint8_t(target->port() >> 8), uint8_t(target->port()) };
        uint32_t networkOrder = address->ipv4Address();
        // Copied as it lies in memory, without swapping, so ipv4Address has to be in network order
        // already.
        memcpy(request + 4, &networkOrder, 4);
        V_RETURN_IF_FAILED(writeBlocking(request, sizeof(request)));
        // The user id is a text ended by a zero byte. An empty one is that byte alone, which makes
        // nine bytes in all.
        const uint8_t emptyUser = 0x00;
        V_RETURN_IF_FAILED(writeBlocking(&emptyUser, 1));
        uint8_t reply[8];
        V_RETURN_IF_FAILED(readBlocking(reply, sizeof(reply)));
        // A reply's first byte is 0, not 4. Anything else is no SOCKS 4 answer and ends the
        // handshake, while a plain refusal moves on to the next address.
        if (reply[0] != 0x00)
            return kVResultProxyFailed;
        if (reply[1] == kSocks4Granted)
            return kVResultOK;
        logMessage(kModule, this, 3, "socks4 answer %d", int32_t(reply[1]));
    }
    return kVResultFail;
}

// A failure returned from here is told by the result alone: the completion was either not stored
// yet or is cleared again. After success the outcome comes through the completion.
VResult VSocksProxyClient::handshakeAsync(const VSmartPtr<VRunLoop>& runLoop, const VSmartPtr<VString>& type,
    const VSmartPtr<VInputStream>& input, const VSmartPtr<VOutputStream>& output,
    const VSmartPtr<VHostEndpoint>& target, const VSmartPtr<VString>& user, const VSmartPtr<VString>& password,
    const VSmartPtr<Completion>& completion)
{
    VSmartPtr<VMutableData> hello;
    VSmartPtr<VSocketAddressResolver> resolver;
    {
        VMutexLocker locker(m_mutex);
        // Checked before any member changes. The output must support asynchronous writes, which
        // the later steps rely on.
        if (!runLoop || !input || !vCast<MOutputStreamAsyncWrite>(output.get()) || !validPort(target))
            return kVResultFail;
        m_runLoop = runLoop;
        m_completion = completion;
        m_input = input;
        m_output = output;
        if (isType(type, "socks4")) {
            // Only the part common to all addresses, 04 01 and the port. nextSocks4Address adds an
            // address and the empty user id to a copy of it.
            m_connectRequest = VMutableData::data();
            m_connectRequest->appendByte(0x04);
            m_connectRequest->appendByte(0x01);
            appendPort(m_connectRequest.get(), target->port());
            resolver = VSocketAddressResolver::create();
            // Observed before resolveAsync is called, so the result cannot be missed.
            resolver->observers().addMemberListener(this, &VSocksProxyClient::onResolved);
            m_resolver = resolver;
        } else {
            m_state = kStateGreeting;
            bool withUserPassword = offersUserPassword(user, password);
            hello = greeting(withUserPassword);
            // Clears a request left from an earlier handshake. A non-null one later tells onRead
            // that the user/password method was offered.
            m_authRequest = nullptr;
            if (withUserPassword) {
                // Both requests are built before anything is sent, so a text that is too long
                // fails at once and not in the middle of the exchange.
                m_authRequest = authenticationRequest(this, user, password);
                if (!m_authRequest) {
                    m_completion = nullptr;
                    return kVResultFail;
                }
            }
            m_connectRequest = connectRequest5(this, target);
            if (!m_connectRequest) {
                m_completion = nullptr;
                return kVResultFail;
            }
        }
    }
    if (resolver) {
        resolver->resolveAsync(target->host());
        return kVResultOK;
    }
    MOutputStreamAsyncWrite* writer = vCast<MOutputStreamAsyncWrite>(output.get());
    VResult started = writer->startAsyncWrite(runLoop, hello->bytes(), hello->length(), m_writeCompletion);
    // The write never started, so onWritten will not come. The completion is dropped because the
    // returned result already tells the caller.
    if (started.m_code < 0) {
        VMutexLocker locker(m_mutex);
        m_completion = nullptr;
    }
    return started;
}

// A write that cannot start is reported through complete, as there is no caller left to return to.
// Without a run loop nothing is sent: cancelHandshake clears it together with the completion, so
// nobody is waiting.
void VSocksProxyClient::writeAsync(const VSmartPtr<VMutableData>& bytes)
{
    VSmartPtr<VRunLoop> runLoop;
    MOutputStreamAsyncWrite* writer = nullptr;
    {
        VMutexLocker locker(m_mutex);
        runLoop = m_runLoop;
        writer = vCast<MOutputStreamAsyncWrite>(m_output.get());
    }
    if (!runLoop || !writer || !bytes)
        return;
    VResult started = writer->startAsyncWrite(runLoop, bytes->bytes(), bytes->length(), m_writeCompletion);
    if (started.m_code < 0)
        complete(started.m_code);
}

// Reads into m_reply, which must hold the longest request made here: 255 bytes of name and 2 of
// port, 257 in all.
void VSocksProxyClient::readAsync(uint64_t length)
{
    VSmartPtr<VRunLoop> runLoop;
    VSmartPtr<VInputStream> input;
    {
        VMutexLocker locker(m_mutex);
        runLoop = m_runLoop;
        input = m_input;
        m_replyLength = length;
    }
    if (!runLoop || !input)
        return;
    m_reader->readAll(input, runLoop, m_reply, length, m_readCompletion);
}

void VSocksProxyClient::onWritten(VSmartPtr<VOutputStream>, int32_t result)
{
    if (result < 0) {
        complete(result);
        return;
    }
    int32_t state;
    {
        VMutexLocker locker(m_mutex);
        // Cancelled while the write was finishing: no further read is started.
        if (!m_completion)
            return;
        state = m_state;
    }
    // Each reply is read to its exact length: what follows belongs to the
    // tunnel, or to the next part of the reply.
    switch (state) {
    // Both answers are two bytes: version and chosen method, or version and status.
    case kStateGreeting:
    case kStateAuthentication: readAsync(2); break;
    case kStateConnect: readAsync(4); break;
    case kStateSocks4: readAsync(8); break;
    default: break;
    }
}

// Moves the state on under the lock, then releases it before writing, reading or completing.
// Requests are copied to a local pointer first, because the members may change once the lock is
// gone.
void VSocksProxyClient::onRead(int32_t result)
{
    if (result < 0) {
        complete(result);
        return;
    }
    VMutexLocker locker(m_mutex);
    if (!m_completion)
        return;
    switch (m_state) {
    case kStateGreeting:
        if (m_reply[0] != 0x05) {
            logMessage(kModule, this, 3, "wrong socks version reply");
            locker.unlock();
            complete(kVResultProxyFailed);
        } else if (m_reply[1] == kMethodNoneAcceptable) {
            logMessage(kModule, this, 3, "no valid auth");
            locker.unlock();
            complete(kVResultProxyNoMethod);
        } else if (m_reply[1] == kMethodUserPassword && m_authRequest) {
            m_state = kStateAuthentication;
            VSmartPtr<VMutableData> request = m_authRequest;
            locker.unlock();
            writeAsync(request);
        } else if (m_reply[1] == kMethodNone) {
            m_state = kStateConnect;
            VSmartPtr<VMutableData> request = m_connectRequest;
            locker.unlock();
            writeAsync(request);
        } else {
            locker.unlock();
            complete(kVResultProxyAuthFailed);
        }
        return;
    case kStateAuthentication:
        if (m_reply[1] != 0) {
            logMessage(kModule, this, 3, "auth is failed");
            locker.unlock();
            complete(kVResultProxyAuthFailed);
        } else {
            m_state = kStateConnect;
            VSmartPtr<VMutableData> request = m_connectRequest;
            locker.unlock();
            writeAsync(request);
        }
        return;
    case kStateConnect: {
        if (m_reply[0] != 0x05) {
            logMessage(kModule, this, 3, "wrong socks version reply");
            locker.unlock();
            complete(kVResultProxyFailed);
            return;
        }
        if (m_reply[1] != 0) {
            logMessage(kModule, this, 3, "not request granted, error code %d", int32_t(m_reply[1]));
            locker.unlock();
            complete(kVResultProxyFailed);
            return;
        }
        // The type must be taken now, since the next read overwrites m_reply.
        uint8_t type = m_reply[3];
        uint64_t length = addressLength(type);
        if (type == 0x03) {
            m_state = kStateConnectNameLength;
            locker.unlock();
            readAsync(1);
        } else if (length) {
            m_state = kStateConnectTail;
            locker.unlock();
            // Address and port in one read: 6 bytes for IPv4, 18 for IPv6.
            readAsync(length + 2);
        } else {
            locker.unlock();
            complete(kVResultProxyFailed);
        }
        return;
    }
    case kStateConnectNameLength: {
        // The one byte just read is the name's length, and two port bytes follow it: a name of 9
        // bytes means a read of 11.
        uint64_t length = uint64_t(m_reply[0]) + 2;
        m_state = kStateConnectTail;
        locker.unlock();
        readAsync(length);
        return;
    }
    // The content of the bound address does not matter. It only had to be consumed, and the next
    // byte on the stream is the tunnel's.
    case kStateConnectTail:
        locker.unlock();
        complete(kVResultOK);
        return;
    case kStateSocks4:
        if (m_reply[0] != 0x00) {
            logMessage(kModule, this, 3, "wrong socks version reply");
            locker.unlock();
            complete(kVResultProxyFailed);
        } else if (m_reply[1] == kSocks4Granted) {
            locker.unlock();
            complete(kVResultOK);
        } else {
            logMessage(kModule, this, 3, "not request granted, error code %d", int32_t(m_reply[1]));
            locker.unlock();
            // A refusal concerns this one address, so the next is tried; complete is reached when
            // none is left.
            nextSocks4Address();
        }
        return;
    default:
        return;
    }
}

void VSocksProxyClient::onResolved(VSmartPtr<VSocketAddressResolver>, VSmartPtr<VString>, VSmartPtr<VArray> addresses)
{
    // The resolver reports on its own thread; the handshake goes on on the
    // loop's.
    VSmartPtr<VRunLoop> runLoop;
    {
        VMutexLocker locker(m_mutex);
        runLoop = m_runLoop;
    }
    // After cancelHandshake there is no run loop and the result is dropped.
    if (runLoop)
        runLoop->performSelector(VSelectorWithTarget::create(this, &VSocksProxyClient::resolvedOnLoop, addresses), false);
}

// Tells three cases apart: after cancelHandshake the completion is gone and nothing is reported,
// after cancel it is still there and gets kVResultCancelled, otherwise the addresses are put to
// use.
void VSocksProxyClient::resolvedOnLoop(VSmartPtr<VArray> addresses)
{
    {
        VMutexLocker locker(m_mutex);
        if (!m_completion)
            return;
        m_resolver = nullptr;
        if (!m_cancelled && addresses) {
            // Empties what an earlier handshake may have left, then keeps the IPv4 addresses in
            // the resolver's order.
            m_socks4Addresses->removeAllObjects();
            for (int64_t i = 0; i < addresses->count(); ++i) {
                VSocketAddress* address = vCast<VSocketAddress>(addresses->rawObjectAtIndex(i));
                if (address && address->kind() == VSocketAddress::kKindIPv4)
                    m_socks4Addresses->addObject(address);
            }
        }
    }
    bool cancelled;
    {
        VMutexLocker locker(m_mutex);
        cancelled = m_cancelled;
    }
    if (cancelled) {
        complete(kVResultCancelled);
        return;
    }
    // Null means that resolving failed. A list without IPv4 addresses goes on and ends in
    // nextSocks4Address as "out of addresses", with the same result code.
    if (!addresses) {
        logMessage(kModule, this, 3, "resolver fail");
        complete(kVResultProxyFailed);
        return;
    }
    nextSocks4Address();
}

// Takes the first address off the list, so each is tried once and the list shrinks to its end. It
// is called for the first address and again after each refusal.
void VSocksProxyClient::nextSocks4Address()
{
    VSmartPtr<VMutableData> request;
    {
        VMutexLocker locker(m_mutex);
        if (!m_completion)
            return;
        if (m_socks4Addresses->count()) {
            VSocketAddress* address = vCast<VSocketAddress>(m_socks4Addresses->rawObjectAtIndex(0));
            // A copy, since m_connectRequest is needed unchanged for the next address. With port
            // 80 it grows from 04 01 00 50 by four address bytes and a zero to nine bytes.
            request = VMutableData::dataWithBytes(m_connectRequest->bytes(), m_connectRequest->length());
            uint32_t networkOrder = address->ipv4Address();
            request->appendBytes(&networkOrder, 4);
            request->appendByte(0x00);
            // The array may hold the last reference to the address, so it is removed only after
            // its bytes were taken.
            m_socks4Addresses->removeObjectAtIndex(0);
            m_state = kStateSocks4;
        }
    }
    if (!request) {
        logMessage(kModule, this, 3, "out of addresses");
        complete(kVResultProxyFailed);
        return;
    }
    writeAsync(request);
}

// Moves the completion out under the lock, so the outcome is reported once even if two steps fail,
// and performs it outside, where the caller's code may use this client again.
void VSocksProxyClient::complete(int32_t result)
{
    VSmartPtr<Completion> completion;
    {
        VMutexLocker locker(m_mutex);
        completion = std::move(m_completion);
    }
    if (completion)
        completion->perform(result);
}

// Ends an asynchronous handshake without a report. The members are cleared before anything is
// stopped, so a callback already on its way finds no completion and gives up.
void VSocksProxyClient::cancelHandshake()
{
    VSmartPtr<VSocketAddressResolver> resolver;
    MOutputStreamAsyncWrite* writer = nullptr;
    {
        VMutexLocker locker(m_mutex);
        writer = vCast<MOutputStreamAsyncWrite>(m_output.get());
        resolver = m_resolver;
        m_runLoop = nullptr;
        m_completion = nullptr;
        m_cancelled = true;
    }
    m_reader->stop();
    if (writer)
        writer->cancelAsyncWrite();
    if (resolver)
        resolver->cancel();
}

// No wrapper is needed here: every reply was read to its exact length, so no tunnel bytes are held
// back in this client.
VSmartPtr<VInputStream> VSocksProxyClient::inputStream()
{
    VMutexLocker locker(m_mutex);
    return m_input;
}

VSmartPtr<VOutputStream> VSocksProxyClient::outputStream()
{
    VMutexLocker locker(m_mutex);
    return m_output;
}

// Stops the streams and keeps the completion, so a waiting caller can still be told. The flag
// covers the time spent resolving, when no stream is in use yet, and the resolver is cancelled
// after the lock is released.
void VSocksProxyClient::cancel()
{
    VSmartPtr<VSocketAddressResolver> resolver;
    {
        VMutexLocker locker(m_mutex);
        if (m_input)
            m_input->cancel();
        if (m_output)
            m_output->close();
        m_cancelled = true;
        resolver = m_resolver;
    }
    if (resolver)
        resolver->cancel();
}

V_REGISTER_IMPLEMENTATION(VSocksProxyClient, VProxyClient, 1)

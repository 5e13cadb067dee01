/*
 * Wraps a socket descriptor so that one thread can cancel it while others are inside system calls
 * on it. Operations on the descriptor are bracketed by beginUse and endUse, which count the calls
 * in flight under m_mutex; wait raises the same count itself. Closing hides the number at once,
 * but while calls are in flight the real close is left to the last endUse. The public wait methods
 * share one poll over the socket and a wake pipe that cancel writes to, and each translates the
 * outcome for its direction.
 */
#include "foundation/net/VSocketPosix.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VResultPosix.h"
#include "foundation/threads/VTime.h"
#include "host/kqueue/VHostSocket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr const char* kModule = "VSocketPosix";

// POSIX allows the two names to have different values, so both are tested. Callers turn this case
// into an empty or in-progress result with zero bytes instead of a failure.
bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

timeval timevalOfSeconds(double seconds)
{
    // The negated test also catches NaN, for which every comparison is false. NaN, infinity and
    // huge values are all replaced before the conversion to time_t.
    if (!(seconds < 1.0e12))
        seconds = 1.0e12;
    timeval value;
    value.tv_sec = time_t(seconds);
    // What is left after the whole seconds becomes microseconds: 2.5 gives tv_sec 2 and tv_usec
    // 500000.
    value.tv_usec = suseconds_t((seconds - double(value.tv_sec)) * 1000000.0);
    return value;
}

// Writes to a connection whose peer has gone must fail with EPIPE rather than
// end the program; the signal is ignored from the start.
[[maybe_unused]] const bool gBrokenPipeIgnored = (VHostSocket::ignoreBrokenPipeSignal(), true);

}

VSocketPosix::VSocketPosix(int family, int type, int protocol, bool reuseAddress)
    : m_protocol(protocol)
{
    // The order of static initializers across source files is not fixed, so a socket built by one
    // of them may come before gBrokenPipeIgnored. This call covers that case.
    VHostSocket::ignoreBrokenPipeSignal();
    int descriptor = VHostSocket::openSocket(family, type, protocol);
    int nonBlocking = 1;
    if (ioctl(descriptor, FIONBIO, &nonBlocking) < 0)
        logMessage(kModule, nullptr, 2, "socket non-blocking failed");
    if (descriptor == -1) {
        logMessage(kModule, nullptr, 2, "socket creation failed %s", strerror(errno));
        return;
    }
    // Address reuse lets a listener bind again while old connections on its port linger. Datagram
    // sockets are left out, because there the option can let several sockets share a port. A
    // failure is logged and the socket is used without it.
    if (type != SOCK_DGRAM && reuseAddress) {
        int one = 1;
        if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
            logMessage(kModule, nullptr, 2, "reuse address error %s", strerror(errno));
    }
    m_fd.store(descriptor);
}

// Takes over a descriptor that is already open, as accept does with a new connection. From here on
// this object closes it, unless keepDescriptorOpen is called.
VSocketPosix::VSocketPosix(int descriptor, int protocol, const VSmartPtr<VSocketEndpoint>& peer)
    : m_peer(peer)
    , m_protocol(protocol)
{
    int nonBlocking = 1;
    if (ioctl(descriptor, FIONBIO, &nonBlocking) < 0)
        logMessage(kModule, nullptr, 2, "setting non-blocking failed");
    m_fd.store(descriptor);
}

VSocketPosix::~VSocketPosix()
{
    removeAcceptRegistration();
    removeConnectRegistration();
    VMutexLocker locker(m_mutex);
    closeDescriptor();
    // closeDescriptor parks the number here when calls are counted as in flight. No later endUse
    // can be relied on once the object is going, so a parked number is closed now.
    if (m_closingFd >= 0)
        close(m_closingFd);
    if (m_wakeRead >= 0)
        close(m_wakeRead);
    if (m_wakeWrite >= 0)
        close(m_wakeWrite);
}

// Reads the number without taking m_mutex. It is -1 once closeDescriptor has run, which is how the
// poller recognises a cancelled source.
int32_t VSocketPosix::nativeHandle()
{
    return m_fd.load();
}

int32_t VSocketPosix::descriptor()
{
    return m_fd.load();
}

// A result of 0 or more must be matched by exactly one endUse. With a negative result nothing was
// counted, and calling endUse would unbalance m_inFlight.
int VSocketPosix::beginUse()
{
    VMutexLocker locker(m_mutex);
    int descriptor = m_fd.load();
    if (descriptor >= 0)
        ++m_inFlight;
    return descriptor;
}

void VSocketPosix::endUse(uint64_t read, uint64_t written)
{
    VMutexLocker locker(m_mutex);
    m_totalRead += read;
    m_totalWritten += written;
    --m_inFlight;
    // Only the last call out closes a parked descriptor. If two calls are in flight when cancel
    // runs, the first endUse takes the count from 2 to 1 and leaves it, and the second reaches 0
    // and closes it.
    if (!m_inFlight && m_closingFd >= 0) {
        if (close(m_closingFd) < 0)
            logMessage(kModule, nullptr, 3, "socket %d close failed with %s", m_closingFd, strerror(errno));
        m_closingFd = -1;
    }
}

// Runs with m_mutex held, by cancel and the destructor. A second run finds -1 and returns, so the
// descriptor is not closed twice.
void VSocketPosix::closeDescriptor()
{
    int descriptor = m_fd.load();
    if (descriptor < 0)
        return;
    // Storing -1 first makes every later beginUse refuse, so the number of calls in flight can
    // only fall from here.
    m_fd.store(-1);
    // With m_keepOpen set the object merely forgets the number. The descriptor is neither shut
    // down nor closed and stays with whoever else holds it.
    if (m_keepOpen)
        return;
    // A call still under way on another thread keeps the descriptor, so that
    // its number is not reused under it; shutdown ends what that call waits
    // for, and the last call out closes it.
    if (m_protocol == IPPROTO_TCP || m_inFlight)
        shutdown(descriptor, SHUT_RDWR);
    if (m_inFlight) {
        m_closingFd = descriptor;
        return;
    }
    if (close(descriptor) < 0)
        logMessage(kModule, nullptr, 3, "socket %d close failed with %s", descriptor, strerror(errno));
}

void VSocketPosix::cancel()
{
    VMutexLocker locker(m_mutex);
    // The flag is set in the same locked section as the wake byte, so a wait woken by the byte
    // finds it set when it takes the mutex.
    m_cancelled = true;
    // The pipe exists only once a wait has created it. The wait never reads the byte back, so the
    // pipe stays readable and a single byte wakes every thread polling it.
    if (m_wakeWrite >= 0) {
        uint8_t zero = 0;
        ssize_t ignored = ::write(m_wakeWrite, &zero, 1);
        (void)ignored;
    } else {
        logMessage(kModule, nullptr, 3, "no pipe for wake!");
    }
    closeDescriptor();
}

VSmartPtr<VString> VSocketPosix::description() const
{
    // The getters used here are not const because they lock or count a use. Each does so on its
    // own, so the text is not one snapshot. On a closed socket the name part is left out and the
    // unsent count prints as -1.
    VSocketPosix* self = const_cast<VSocketPosix*>(this);
    VSmartPtr<VMutableString> text = VMutableString::string();
    text->appendCFormat("<VSocketPosix[tr %llu tw %llu]", static_cast<unsigned long long>(self->totalRead()),
        static_cast<unsigned long long>(self->totalWritten()));
    if (VSmartPtr<VSocketEndpoint> peer = self->peerEndpoint()) {
        text->appendUTF8CString("[peer ");
        text->appendString(peer->description());
        text->appendUTF8CString("]");
    }
    if (VSmartPtr<VSocketEndpoint> local = self->localEndpoint()) {
        text->appendUTF8CString("[name ");
        text->appendString(local->description());
        text->appendUTF8CString("]");
    }
    text->appendCFormat("[wp %lld]]", static_cast<long long>(self->bytesUnsent()));
    return text;
}

VResult VSocketPosix::bind(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    if (!endpoint)
        return kVResultFail;
    uint8_t address[VSocketAddress::kSockaddrCapacity];
    uint64_t length = 0;
    VResult result = endpoint->getSockaddr(address, sizeof address, &length);
    if (result < 0)
        return result;
    // The address is converted before this point, so a bad endpoint returns without a use to
    // balance.
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    int status = ::bind(descriptor, reinterpret_cast<const sockaddr*>(address), socklen_t(length));
    // errno is copied before endUse, whose locking and possible close could overwrite it. The
    // other operations that report errno keep the same order.
    int error = errno;
    endUse();
    return status < 0 ? VResultPosix::fromErrno(error) : VResult(kVResultOK);
}

VResult VSocketPosix::connect(const VSmartPtr<VSocketEndpoint>& endpoint)
{
    if (!endpoint)
        return kVResultFail;
    uint8_t address[VSocketAddress::kSockaddrCapacity];
    uint64_t length = 0;
    VResult result = endpoint->getSockaddr(address, sizeof address, &length);
    if (result < 0)
        return result;
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    {
        // The lock covers only the assignment, so cancel can still get in while the connect call
        // runs. The peer is recorded beforehand because a non-blocking connect usually finishes
        // later, with waitConnected reporting the outcome; it stays recorded if the call fails.
        VMutexLocker locker(m_mutex);
        m_peer = endpoint;
    }
    int status = ::connect(descriptor, reinterpret_cast<const sockaddr*>(address), socklen_t(length));
    int error = errno;
    endUse();
    return status < 0 ? VResultPosix::fromErrno(error) : VResult(kVResultOK);
}

VResult VSocketPosix::receive(void* buffer, uint64_t size, uint64_t* length, VSmartPtr<VSocketEndpoint>* sender)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    sockaddr_storage from;
    socklen_t fromLength = sizeof from;
    // The address arguments are passed only when the caller wants the sender, so that the kernel
    // has no address to copy otherwise.
    ssize_t count = recvfrom(descriptor, buffer, size_t(size), 0, sender ? reinterpret_cast<sockaddr*>(&from) : nullptr,
        sender ? &fromLength : nullptr);
    int error = errno;
    endUse(count > 0 ? uint64_t(count) : 0, 0);
    if (count < 0) {
        if (wouldBlock(error)) {
            *length = 0;
            return kVResultSocketEmpty;
        }
        return VResultPosix::fromErrno(error);
    }
    // A length of 0 means the protocol supplied no source address, as with a TCP stream on Linux,
    // and *sender is then left as it was. An endpoint passed in is reused; a null one is replaced
    // by a new object.
    if (sender && fromLength > 0) {
        if (*sender)
            (void)(*sender)->setFromSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLength);
        else
            *sender = VSocketEndpoint::createWithSockaddr(reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
    *length = uint64_t(count);
    return count ? VResult(kVResultOK) : VResult(kVResultEOF);
}

VResult VSocketPosix::send(const void* bytes, uint64_t length, uint64_t* sent, const VSocketEndpoint* destination)
{
    uint8_t address[VSocketAddress::kSockaddrCapacity];
    uint64_t addressLength = 0;
    if (destination) {
        VResult result = destination->getSockaddr(address, sizeof address, &addressLength);
        if (result < 0) {
            logMessage(kModule, nullptr, 3, "failed to obtain socket address, failing");
            return result;
        }
    }
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    // Without a destination the bytes go to the connected peer. The kernel may take only part of a
    // stream write: if 600 of 1000 bytes fit, *sent is 600 with kVResultOK, and the other 400
    // remain the caller's to send.
    ssize_t count = destination ? sendto(descriptor, bytes, size_t(length), VHostSocket::sendFlags(),
                                      reinterpret_cast<const sockaddr*>(address), socklen_t(addressLength))
                                : ::send(descriptor, bytes, size_t(length), VHostSocket::sendFlags());
    int error = errno;
    endUse(0, count > 0 ? uint64_t(count) : 0);
    if (count < 0) {
        if (wouldBlock(error)) {
            *sent = 0;
            return kVResultSocketInProgress;
        }
        return VResultPosix::fromErrno(error);
    }
    *sent = uint64_t(count);
    return count ? VResult(kVResultOK) : VResult(kVResultEOF);
}

VResult VSocketPosix::sendRuns(const VByteRun* runs, int32_t count, uint64_t* sent)
{
    // The count is checked before the fixed array below is filled, since a larger one would write
    // past its end.
    if (count < 0 || count > MOutputStreamGather::kMaxRuns)
        return kVResultInvalidArguments;
    iovec pieces[MOutputStreamGather::kMaxRuns];
    for (int32_t i = 0; i < count; ++i) {
        // iovec has only a non-const pointer, but sendmsg does not write through it.
        pieces[i].iov_base = const_cast<void*>(runs[i].bytes);
        pieces[i].iov_len = size_t(runs[i].length);
    }
    msghdr message {};
    message.msg_iov = pieces;
    message.msg_iovlen = size_t(count);
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    // All runs go out in one system call. *sent counts bytes across them, so a partial write can
    // end inside a run: with runs of 10 and 20 bytes, 15 means the first run and 5 bytes of the
    // second.
    ssize_t written = sendmsg(descriptor, &message, VHostSocket::sendFlags());
    int error = errno;
    endUse(0, written > 0 ? uint64_t(written) : 0);
    if (written < 0) {
        if (wouldBlock(error)) {
            *sent = 0;
            return kVResultSocketInProgress;
        }
        return VResultPosix::fromErrno(error);
    }
    *sent = uint64_t(written);
    return written ? VResult(kVResultOK) : VResult(kVResultEOF);
}

// Called by wait with m_mutex held, the first time a wait needs the pipe. Sockets that never wait
// therefore spend no extra descriptors, and the two ends are kept until the destructor.
VResult VSocketPosix::makeWakePipe()
{
    int ends[2];
    if (VHostSocket::openPipe(ends) < 0) {
        // The error is taken before logging, which may itself change errno.
        VResult result = VResultPosix::lastError();
        logMessage(kModule, nullptr, 3, "epic pipe %d", int(result));
        logMessage(kModule, nullptr, 3, "pipe creation failed");
        return result;
    }
    m_wakeRead = ends[0];
    m_wakeWrite = ends[1];
    return kVResultOK;
}

VResult VSocketPosix::pendingError(int descriptor)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return VResultPosix::lastError();
    // The caller comes here after an error event, so a pending error of 0 still has to give a
    // failure.
    return error ? VResultPosix::fromErrno(error) : VResult(kVResultFail);
}

// Waits for the events or the wake pipe. Answers -3 when cancelled, 1 when
// nothing was ready in time, 0 with the socket's returned events, or a
// failure code. When the returned events hold one of errorEvents, the
// socket's pending error is read while the descriptor is still in flight.
VResult VSocketPosix::wait(short events, short errorEvents, double timeout, short* returned, VResult* socketError)
{
    int descriptor = -1;
    int wakeRead = -1;
    {
        // Reading the descriptor, making the pipe and counting the use happen under one lock. A
        // cancel therefore comes either before, giving kVResultNotReady, or after, when there is a
        // pipe to write to.
        VMutexLocker locker(m_mutex);
        descriptor = m_fd.load();
        if (descriptor < 0)
            return kVResultNotReady;
        if (m_wakeRead < 0) {
            VResult result = makeWakePipe();
            if (result < 0)
                return result;
        }
        wakeRead = m_wakeRead;
        ++m_inFlight;
    }
    // A time-out beyond what microseconds can count waits without limit.
    bool limited = timeout >= 0 && timeout < 1.0e12;
    // The end time is fixed once, so restarts after signals do not lengthen the wait. A negative
    // or NaN time-out fails the test above and also waits without limit.
    int64_t deadline = limited ? monotonicMicroseconds().m_timeMCS + int64_t(timeout * 1000000.0) : 0;
    pollfd descriptors[2] = { { descriptor, events, 0 }, { wakeRead, POLLIN, 0 } };
    int ready = 0;
    for (;;) {
        int milliseconds = -1;
        if (limited) {
            // Rounds up to whole milliseconds so that poll does not return just short of the
            // deadline: 1500 microseconds left gives 2, while 0 left gives 0 and a plain check
            // without waiting.
            int64_t left = (deadline - monotonicMicroseconds().m_timeMCS + 999) / 1000;
            milliseconds = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : int(left));
        }
        ready = poll(descriptors, 2, milliseconds);
        // NOTE: a signal delivered to this thread ends poll early; the wait
        // goes on for what is left of its time.
        if (ready >= 0 || errno != EINTR)
            break;
    }
    int error = errno;
    bool cancelled = false;
    {
        // Cancellation is checked before the poll result, because the shutdown done by cancel can
        // make the socket look ready too.
        VMutexLocker locker(m_mutex);
        cancelled = m_cancelled;
    }
    VResult result = kVResultOK;
    if (cancelled) {
        result = kVResultCancelled;
    } else if (ready < 0) {
        result = VResultPosix::fromErrno(error);
    } else if (ready == 0 || !descriptors[0].revents) {
        // A positive 1 keeps the time-out apart from success at 0 and from the negative failures.
        // Each caller turns it into the code for its direction.
        result = 1;
    } else {
        *returned = descriptors[0].revents;
        // Reading the pending error clears it; when input is waiting and
        // only input was asked for, the error is left for the read to find.
        bool inputFirst = events == POLLIN && (*returned & POLLIN);
        if ((*returned & errorEvents) && !inputFirst)
            *socketError = pendingError(descriptor);
    }
    endUse();
    return result;
}

VResult VSocketPosix::waitConnected(double timeout)
{
    short returned = 0;
    VResult socketError = kVResultFail;
    // A non-blocking connect reports its end through POLLOUT, and a failed one can raise that bit
    // as well. The error bits are therefore tested before success is reported, and the pending
    // error tells why it failed.
    VResult result = wait(POLLOUT, POLLERR | POLLHUP | POLLNVAL, timeout, &returned, &socketError);
    if (result == 1)
        return kVResultSocketInProgress;
    if (result < 0)
        return result;
    if (returned & (POLLERR | POLLHUP | POLLNVAL))
        return socketError;
    return kVResultOK;
}

VResult VSocketPosix::waitWritable(double timeout)
{
    // Room in the send buffer raises the same POLLOUT event as a finished connect, so the same
    // wait and the same error handling serve both.
    return waitConnected(timeout);
}

VResult VSocketPosix::waitReadable(double timeout)
{
    short returned = 0;
    VResult socketError = kVResultFail;
    // POLLHUP is left out of the error events here: a peer that hangs up is treated as the end of
    // the data, not as a failure.
    VResult result = wait(POLLIN, POLLERR | POLLNVAL, timeout, &returned, &socketError);
    if (result == 1)
        return kVResultSocketEmpty;
    if (result < 0)
        return result;
    // Input is tested first so that data already received can be read before an error or hang-up
    // is reported.
    if (returned & POLLIN)
        return kVResultOK;
    if (returned & (POLLERR | POLLNVAL))
        return socketError;
    if (returned & POLLHUP)
        return kVResultEOF;
    return kVResultOK;
}

VResult VSocketPosix::waitReadableOrWritable(bool* readable, bool* writable, double timeout)
{
    short returned = 0;
    VResult socketError = kVResultFail;
    VResult result = wait(POLLIN | POLLOUT, POLLERR, timeout, &returned, &socketError);
    if (result == 1)
        return kVResultSocketInProgress;
    if (result < 0)
        return result;
    if (returned & POLLERR)
        return socketError;
    if (returned & POLLHUP)
        return kVResultEOF;
    // The two flags are written only on this path. After a time-out, failure or hang-up they keep
    // the caller's values, and either pointer may be null.
    if (readable)
        *readable = returned & POLLIN;
    if (writable)
        *writable = returned & POLLOUT;
    return kVResultOK;
}

// Answers null both for a closed socket and when the system cannot give the name. The buffer is
// aligned because it is accessed as a sockaddr.
VSmartPtr<VSocketEndpoint> VSocketPosix::localEndpoint()
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return nullptr;
    alignas(sockaddr_storage) uint8_t address[1024];
    socklen_t length = sizeof address;
    int status = getsockname(descriptor, reinterpret_cast<sockaddr*>(address), &length);
    endUse();
    if (status < 0)
        return nullptr;
    return VSocketEndpoint::createWithSockaddr(reinterpret_cast<const sockaddr*>(address), length);
}

VSmartPtr<VSocketEndpoint> VSocketPosix::peerEndpoint()
{
    // The pointer is copied under the lock because connect may replace it on another thread.
    VMutexLocker locker(m_mutex);
    return m_peer;
}

VResult VSocketPosix::setOption(int level, int option, const void* value, uint64_t length)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    int status = setsockopt(descriptor, level, option, value, socklen_t(length));
    int error = errno;
    endUse();
    return status < 0 ? VResultPosix::fromErrno(error) : VResult(kVResultOK);
}

VResult VSocketPosix::setIntOption(int level, int option, int value)
{
    return setOption(level, option, &value, sizeof value);
}

// False covers a closed socket as well as an option the system refuses.
bool VSocketPosix::intOption(int level, int option, int* value)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return false;
    socklen_t length = sizeof *value;
    int status = getsockopt(descriptor, level, option, value, &length);
    endUse();
    return status == 0;
}

// Folds every failure into 0, so callers cannot tell an unreadable option from one whose value is
// 0.
int32_t VSocketPosix::intOptionOrZero(int level, int option)
{
    int value = 0;
    return intOption(level, option, &value) ? value : 0;
}

VResult VSocketPosix::setBufferSize(int option, int32_t size)
{
    int readBack = 0;
    // The kernel may adjust a requested size without an error, so the value is read back. Linux,
    // for instance, doubles it: a request for 65536 reads back as 131072. The host layer decides
    // which values count as a match.
    if (setIntOption(SOL_SOCKET, option, size) < 0 || !intOption(SOL_SOCKET, option, &readBack)
        || !VHostSocket::bufferSizeMatches(size, readBack))
        return kVResultFail;
    return kVResultOK;
}

VResult VSocketPosix::setMembership(int option, uint32_t group, uint32_t interface)
{
    ip_mreq request {};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interface;
    return setOption(IPPROTO_IP, option, &request, sizeof request);
}

VResult VSocketPosix::setBroadcast(int32_t value)
{
    return setIntOption(SOL_SOCKET, SO_BROADCAST, value);
}

VResult VSocketPosix::setMulticastTTL(int32_t ttl)
{
    return setIntOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

VResult VSocketPosix::addMembership(uint32_t group, uint32_t interface)
{
    return setMembership(IP_ADD_MEMBERSHIP, group, interface);
}

VResult VSocketPosix::dropMembership(uint32_t group, uint32_t interface)
{
    return setMembership(IP_DROP_MEMBERSHIP, group, interface);
}

int32_t VSocketPosix::receiveBufferSize()
{
    return intOptionOrZero(SOL_SOCKET, SO_RCVBUF);
}

VResult VSocketPosix::setReceiveBufferSize(int32_t size)
{
    return setBufferSize(SO_RCVBUF, size);
}

int32_t VSocketPosix::sendBufferSize()
{
    return intOptionOrZero(SOL_SOCKET, SO_SNDBUF);
}

VResult VSocketPosix::setSendBufferSize(int32_t size)
{
    return setBufferSize(SO_SNDBUF, size);
}

bool VSocketPosix::keepAlive()
{
    int value = 0;
    // Any non-zero value counts as on, and a failed read counts as off.
    return intOption(SOL_SOCKET, SO_KEEPALIVE, &value) && value;
}

VResult VSocketPosix::setKeepAlive(int32_t value)
{
    // Every failure, a closed socket included, becomes kVResultFail here, whereas
    // setKeepAliveInterval passes the detailed code through.
    return setIntOption(SOL_SOCKET, SO_KEEPALIVE, value) < 0 ? VResult(kVResultFail) : VResult(kVResultOK);
}

int32_t VSocketPosix::keepAliveIdle()
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return 0;
    int32_t seconds = 0;
    // The idle option has different names on different systems, so it goes through the host layer.
    // That layer returns the error number itself, which leaves no errno to save before endUse.
    int error = VHostSocket::keepAliveIdle(descriptor, &seconds);
    endUse();
    return error ? 0 : seconds;
}

VResult VSocketPosix::setKeepAliveIdle(int32_t seconds)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    int error = VHostSocket::setKeepAliveIdle(descriptor, seconds);
    endUse();
    return error ? VResultPosix::fromErrno(error) : VResult(kVResultOK);
}

int32_t VSocketPosix::keepAliveInterval()
{
    return intOptionOrZero(IPPROTO_TCP, TCP_KEEPINTVL);
}

VResult VSocketPosix::setKeepAliveInterval(int32_t seconds)
{
    return setIntOption(IPPROTO_TCP, TCP_KEEPINTVL, seconds);
}

int32_t VSocketPosix::keepAliveCount()
{
    return intOptionOrZero(IPPROTO_TCP, TCP_KEEPCNT);
}

VResult VSocketPosix::setKeepAliveCount(int32_t count)
{
    return setIntOption(IPPROTO_TCP, TCP_KEEPCNT, count);
}

int32_t VSocketPosix::receiveLowWater()
{
    return intOptionOrZero(SOL_SOCKET, SO_RCVLOWAT);
}

int32_t VSocketPosix::sendLowWater()
{
    return intOptionOrZero(SOL_SOCKET, SO_SNDLOWAT);
}

// Has to come before cancel or destruction, since closeDescriptor looks at the flag only while it
// gives up the descriptor.
VResult VSocketPosix::keepDescriptorOpen()
{
    VMutexLocker locker(m_mutex);
    m_keepOpen = true;
    return kVResultOK;
}

VResult VSocketPosix::setBlocking(bool blocking)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    // FIONBIO takes 1 for non-blocking, the reverse of the parameter. The constructors ask for
    // non-blocking mode, so a caller that wants receive and send to block has to switch here.
    int nonBlocking = blocking ? 0 : 1;
    int status = ioctl(descriptor, FIONBIO, &nonBlocking);
    int error = errno;
    endUse();
    if (status < 0) {
        logMessage(kModule, nullptr, 2, "socket blocking %d failed", int(blocking));
        return VResultPosix::fromErrno(error);
    }
    return kVResultOK;
}

VResult VSocketPosix::setReceiveTimeout(double timeout)
{
    // The kernel reads a zero time as no limit, so a time-out of 0 does not mean an immediate
    // return. The setting matters only for a blocking socket.
    timeval value = timevalOfSeconds(timeout);
    return setOption(SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

VResult VSocketPosix::setSendTimeout(double timeout)
{
    // The same conversion and the same meaning of 0 apply as for receiving.
    timeval value = timevalOfSeconds(timeout);
    return setOption(SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

VResult VSocketPosix::setNoDelay()
{
    // Turns off the delay that gathers small writes into larger segments.
    return setIntOption(IPPROTO_TCP, TCP_NODELAY, 1);
}

VResult VSocketPosix::getNoDelay(bool* noDelay)
{
    int value = 0;
    if (!intOption(IPPROTO_TCP, TCP_NODELAY, &value))
        return VResultPosix::lastError();
    *noDelay = value != 0;
    return kVResultOK;
}

// Runs the query while the use is counted, so the number cannot be closed and reused under it. A
// closed socket or a failed query gives -1, which keeps 0 for a queue that is really empty.
int64_t VSocketPosix::queuedBytes(int (*query)(int descriptor, int64_t* count))
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return -1;
    int64_t bytes = -1;
    int error = query(descriptor, &bytes);
    endUse();
    return error ? -1 : bytes;
}

int64_t VSocketPosix::bytesToRead()
{
    return queuedBytes(VHostSocket::bytesReadable);
}

int64_t VSocketPosix::bytesUnsent()
{
    return queuedBytes(VHostSocket::bytesUnsent);
}

VResult VSocketPosix::setTTL(int32_t ttl)
{
    // Covers unicast IPv4 packets; multicast has its own limit, set by setMulticastTTL.
    return setIntOption(IPPROTO_IP, IP_TTL, ttl);
}

VResult VSocketPosix::getTTL(int64_t* ttl)
{
    int value = 0;
    if (!intOption(IPPROTO_IP, IP_TTL, &value))
        return VResultPosix::lastError();
    *ttl = value;
    return kVResultOK;
}

VResult VSocketPosix::listen(int32_t backlog)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    int status = ::listen(descriptor, backlog);
    int error = errno;
    endUse();
    return status < 0 ? VResultPosix::fromErrno(error) : VResult(kVResultOK);
}

VResult VSocketPosix::accept(VSmartPtr<VSocket>* socket)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    sockaddr_storage address;
    socklen_t length = sizeof address;
    int accepted = VHostSocket::acceptConnection(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    int error = errno;
    // The accepted descriptor is separate from the listening one, so the use can end before the
    // new socket object is built.
    endUse();
    // NOTE: a listening socket that has been shut down answers EINVAL for
    // good; like a closed one it is no longer ready to accept.
    if (accepted < 0 && error == EINVAL)
        return kVResultNotReady;
    if (accepted < 0)
        return VResultPosix::fromErrno(error);
    // The new object is given TCP as its protocol whatever the listener's was, so closing it shuts
    // the connection down first even when no call is in flight.
    VSmartPtr<VSocketEndpoint> peer = VSocketEndpoint::createWithSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
    *socket = newObject<VSocketPosix>(accepted, int(IPPROTO_TCP), peer);
    return kVResultOK;
}

VResult VSocketPosix::peerCredentials(uid_t* user, gid_t* group, pid_t* process)
{
    int descriptor = beginUse();
    if (descriptor < 0)
        return kVResultNotReady;
    // The out values count only when the answer is kVResultOK; on a closed socket they are not
    // touched.
    int error = VHostSocket::peerCredentials(descriptor, user, group, process);
    endUse();
    return error ? VResultPosix::fromErrno(error) : VResult(kVResultOK);
}

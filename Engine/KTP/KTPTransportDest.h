#pragma once

#include "foundation/base/VCallback.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/MMultichannelDest.h"
#include "foundation/net/MNetworkRateInfo.h"
#include "foundation/text/VString.h"
#include "foundation/threads/MCancellable.h"
#include "foundation/threads/VMutex.h"

#include <cstdint>

class KTPMessage;
class KTPMultichannelWriter;
class KTPProxyRateInfo;
struct KTPCFlightRecord;

// The sending half of one KTP connection. It writes the control records of
// channel 0 in the connection's framing, switches the connection to
// multiplexed packets, hands every channel module the output stream of its
// channel, queues the KTPC control packets, and reports the connection's
// network figures. Before multichannel mode control records leave through a
// write-behind buffer of 32768 bytes (its own thread); in multichannel mode
// through the channel-0 stream of either the socket's own multiplexing or a
// KTPMultichannelWriter that this object creates and owns.
//
// Any thread may send. Every operation takes the recursive mutex; records
// are written with it released, each with one write call. A failed write of
// the own writer reaches the failure signal on the main thread, whose
// listeners are added and removed on the main thread too.
class KTPTransportDest : public VObject, public MCancellable {
    V_OBJECT(KTPTransportDest, VObject, MCancellable)
public:
    using FailureSignal = VCallback<int32_t>;

    static constexpr uint64_t kStreamingBufferSize = 32768;

    KTPTransportDest();
    ~KTPTransportDest() override;

    // Switches the sending half to multiplexed packets; once per connection.
    virtual void startMultichannel();
    // Closes the output stream and the channel-0 stream and stops the own
    // writer.
    void cancel() override;

    // Installs the connection's output stream; withProxyRate keeps the
    // figures of KTPC_ProxyRate as the connection's rate information.
    void replaceOutputStream(const VSmartPtr<VOutputStream>& stream, bool withProxyRate);
    // Control records use the varint framing from now on.
    void setVarintFraming();
    bool usesVarintFraming();

    // Frames and writes one control record: 0 once written (a failed write
    // shows up elsewhere), -1 with no output stream installed, -4 for a body
    // that the compact framing cannot carry, or the record's encoding
    // failure.
    VResult sendMessage(int32_t type, const KTPMessage& record);
    VResult sendRawRecord(int32_t type, const void* bytes, uint64_t length);

    // Queues one KTPC control packet on the own writer: 0, -7 on a socket
    // that multiplexes by itself (it carries no control packets), -1 before
    // multichannel mode, -4 for a packet above 8192 bytes.
    VResult sendControlPacket(int32_t type, const void* payload, uint64_t length);
    // A positive interval (microseconds) also switches the writer's flight
    // tracking on, anything else off.
    VResult requestAcks(int64_t interval);
    VResult sendFlightRecord(int64_t bytesReceived, int64_t lastDataTime, int64_t now);
    VResult requestNetInfo(int64_t interval);
    VResult sendAskAuthResult(int32_t result);
    VResult sendChannelPriority(int64_t channel, int32_t priority);
    VResult requestSAS();
    VResult sendStateChange(int32_t state, const VSmartPtr<VString>& text);
    VResult queryCurtainModeStatus();

    // From the receive side of the same connection.
    void onFlightRecord(const KTPCFlightRecord& record);
    void onProxyRate(int64_t rtt, int64_t rate, int64_t buffered);

    VSmartPtr<MMultichannelDest> multichannelDest();
    // The socket's figures, the proxy's, or else the own writer's.
    VSmartPtr<MNetworkRateInfo> networkRateInfo();
    VSmartPtr<VOutputStream> channel0Stream();
    VSmartPtr<KTPMultichannelWriter> multichannelWriter();
    bool isMultichannel();
    bool socketMultiplexes();

    FailureSignal& failureSignal() { return m_failureSignal; }

private:
    // Under the mutex: lets the write-behind buffer finish and drops it.
    void retireChannel0Stream();
    VResult writeRecord(int32_t type, const void* bytes, uint64_t length);
    void writerFailed(int32_t code);

    VMutexInlineRec m_mutex;
    bool m_multichannel = false;
    bool m_varintFraming = false;
    bool m_socketMultiplexes = false;
    VSmartPtr<VOutputStream> m_output;
    VSmartPtr<VOutputStream> m_channel0;
    VSmartPtr<MMultichannelDest> m_multichannelDest;
    VSmartPtr<KTPMultichannelWriter> m_writer;
    VSmartPtr<MNetworkRateInfo> m_rateInfo;
    FailureSignal m_failureSignal;
};

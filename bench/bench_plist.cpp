/*
 * Compares two property-list implementations on speed and size, then times a message stream end to
 * end. Trees builds one set of values in both libraries and serializes each side once; the write
 * benchmarks start from the trees, and the read benchmarks feed both byte strings to both parsers.
 * For the stream, Connection forks a child that runs EchoPeer, while the parent keeps a Driver on
 * a run loop in a second thread. The benchmark thread hands the Driver a batch and sleeps on a
 * condition variable until the last answer is in. Trees and connection are built on first use and
 * kept for the life of the process.
 */
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VPropertyList.h"
#include "foundation/io/VPropertyListWriter.h"
#include "foundation/net/VIOPlistStream.h"
#include "foundation/net/VNetListener.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VRunLoop.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Binary property lists against libplist, over the same tree of mixed
// values (about 1 MB written), and the message rate of the property-list
// message stream between two processes over a Unix socket.

namespace {

// Entry kinds rotate by i % 8, so 23,000 entries give 2,875 of each kind.
constexpr int kEntries = 23000;

VSmartPtr<VString> text(const std::string& utf8) { return VString::stringWithUTF8String(utf8.c_str()); }

// Every value is added to both trees in the same step, so a change to one side of a case needs the
// same change on the other, or the comparison is no longer like for like.
struct Trees {
    VSmartPtr<VDictionary> ours;
    plist_t theirs = nullptr;
    std::vector<uint8_t> ourBytes;
    std::vector<uint8_t> theirBytes;

    Trees()
    {
        VSmartPtr<VMutableDictionary> root = VMutableDictionary::dictionary();
        theirs = plist_new_dict();
        uint8_t blob[64];
        for (int i = 0; i < 64; ++i)
            blob[i] = uint8_t(i * 37);
        char buffer[96];
        for (int i = 0; i < kEntries; ++i) {
            snprintf(buffer, sizeof buffer, "key%05d", i);
            // Copied out of the buffer, because some of the cases below print their own text into
            // it before the key is used.
            std::string key = buffer;
            VSmartPtr<VObject> value;
            plist_t item = nullptr;
            switch (i % 8) {
            case 0: {
                // The largest product is 22,992 * 7,919 = 182,073,648, so the signed value on our
                // side and the unsigned one on libplist's are the same number.
                uint64_t number = uint64_t(i) * 7919u;
                value = VNumber::numberWithLongLong(int64_t(number));
                item = plist_new_uint(number);
                break;
            }
            case 1: {
                // Alternates between plain ASCII (i = 1, 17, ...) and text with a two-byte UTF-8
                // character (i = 9, 25, ...). Binary property lists store the second kind as
                // UTF-16, so both string encodings are exercised.
                snprintf(buffer, sizeof buffer, i % 16 == 1 ? "value string number %d with some text" : "caf\xc3\xa9 %d", i);
                value = text(buffer);
                item = plist_new_string(buffer);
                break;
            }
            case 2:
                value = VNumber::numberWithDouble(i * 0.37);
                item = plist_new_real(i * 0.37);
                break;
            case 3:
                value = VNumber::numberWithBool(i % 3 == 0);
                item = plist_new_bool(i % 3 == 0);
                break;
            case 4:
                // Only the first byte changes: 4, 12, 20 up to 252, then 4 again at i = 260. The
                // tree therefore holds 32 different blobs, each repeated many times.
                blob[0] = uint8_t(i);
                value = VData::dataWithBytes(blob, sizeof blob);
                item = plist_new_data(reinterpret_cast<const char*>(blob), sizeof blob);
                break;
            case 5:
                // Both calls count seconds from the start of 2001, so the same number gives the
                // same date; the largest one still fits the 32-bit argument of plist_new_date.
                value = VDate::dateWithTimeIntervalSinceReferenceDate(600000000.0 + i);
                item = plist_new_date(600000000 + i, 0);
                break;
            case 6: {
                VSmartPtr<VMutableArray> array = VMutableArray::array();
                item = plist_new_array();
                // For i = 6 this gives 6, 7, 8, 9, 10 and then the string, in both arrays.
                for (int j = 0; j < 5; ++j) {
                    array->addObject(VNumber::numberWithInt(i + j));
                    // The array takes over the new node, so it must not be freed separately; the
                    // same goes for the nodes put into dictionaries.
                    plist_array_append_item(item, plist_new_uint(uint64_t(i + j)));
                }
                array->addObject(text("element"));
                plist_array_append_item(item, plist_new_string("element"));
                value = array;
                break;
            }
            // Reached for i % 8 == 7: a nested dictionary with a string, a number and a boolean.
            default: {
                VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
                item = plist_new_dict();
                snprintf(buffer, sizeof buffer, "item %d", i);
                entry->setObjectForKey(text(buffer), text("name"));
                plist_dict_set_item(item, "name", plist_new_string(buffer));
                entry->setObjectForKey(VNumber::numberWithInt(i), text("count"));
                plist_dict_set_item(item, "count", plist_new_uint(uint64_t(i)));
                entry->setObjectForKey(VNumber::trueValue(), text("flag"));
                plist_dict_set_item(item, "flag", plist_new_bool(1));
                value = entry;
                break;
            }
            }
            root->setObjectForKey(value, text(key));
            plist_dict_set_item(theirs, key.c_str(), item);
        }
        ours = root;
        // Serialized once here, so that the readers have their input ready and the writers know
        // how many bytes one pass produces.
        VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(ours.get());
        ourBytes.assign(data->bytes(), data->bytes() + data->length());
        char* bin = nullptr;
        uint32_t length = 0;
        plist_to_bin(theirs, &bin, &length);
        // The bytes are copied because the buffer belongs to libplist and is released on the next
        // line.
        theirBytes.assign(bin, bin + length);
        plist_to_bin_free(bin);
    }
};

// Built by the first benchmark that asks for it and never freed. The callers fetch it before their
// timing loops, so the construction is not part of a result.
const Trees& trees()
{
    static Trees* shared = new Trees;
    return *shared;
}

// Puts both sizes beside each write result, since the two writers need not produce equally long
// output for the same tree.
void sizes(benchmark::State& state)
{
    state.counters["ours_bytes"] = double(trees().ourBytes.size());
    state.counters["libplist_bytes"] = double(trees().theirBytes.size());
}

void writeOurs(benchmark::State& state)
{
    const Trees& t = trees();
    for (auto _ : state) {
        // The result is released at the end of each pass, so freeing it is timed here just as
        // plist_to_bin_free is for libplist.
        VSmartPtr<VMutableData> data = VPropertyListWriter::dataWithPropertyList(t.ours.get());
        benchmark::DoNotOptimize(data.get());
    }
    // The throughput counts this writer's own output, so compare times as well as rates when the
    // two sizes differ.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.ourBytes.size()));
    sizes(state);
}

void writeLibplist(benchmark::State& state)
{
    const Trees& t = trees();
    for (auto _ : state) {
        char* bin = nullptr;
        uint32_t length = 0;
        plist_to_bin(t.theirs, &bin, &length);
        benchmark::DoNotOptimize(bin);
        plist_to_bin_free(bin);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.theirBytes.size()));
    sizes(state);
}

// Parses the whole byte string in each pass and drops the object tree again, so the time covers
// building and releasing it. A null result is reported as an error, because a failed parse would
// otherwise look very fast.
void readOurs(benchmark::State& state, const std::vector<uint8_t>& bytes)
{
    for (auto _ : state) {
        VSmartPtr<VObject> object = VPropertyList::propertyListWithBytes(bytes.data(), bytes.size());
        if (!object)
            state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(object.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void readLibplist(benchmark::State& state, const std::vector<uint8_t>& bytes)
{
    for (auto _ : state) {
        plist_t object = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &object);
        if (!object)
            state.SkipWithError("unreadable");
        // Matches the release of the smart pointer in readOurs, which keeps the two loops
        // comparable.
        plist_free(object);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The same bytes for both readers: ours, then libplist's.
void readOursOurBytes(benchmark::State& state) { readOurs(state, trees().ourBytes); }
// Crossing readers and inputs separates the speed of a parser from the layout its own writer
// happens to choose.
void readLibplistOurBytes(benchmark::State& state) { readLibplist(state, trees().ourBytes); }
void readOursTheirBytes(benchmark::State& state) { readOurs(state, trees().theirBytes); }
void readLibplistTheirBytes(benchmark::State& state) { readLibplist(state, trees().theirBytes); }

BENCHMARK(writeOurs)->Name("PlistWrite1MB:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(writeLibplist)->Name("PlistWrite1MB:libplist")->Unit(benchmark::kMillisecond);
BENCHMARK(readOursOurBytes)->Name("PlistReadOurs1MB:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(readLibplistOurBytes)->Name("PlistReadOurs1MB:libplist")->Unit(benchmark::kMillisecond);
BENCHMARK(readOursTheirBytes)->Name("PlistReadLibplists1MB:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(readLibplistTheirBytes)->Name("PlistReadLibplists1MB:libplist")->Unit(benchmark::kMillisecond);

// MARK: - Message stream between two processes

VSmartPtr<VDictionary> rpcMessage()
{
    // A small message of seven entries mixing strings, integers and a boolean, built once per
    // Driver and sent again and again.
    VSmartPtr<VMutableDictionary> message = VMutableDictionary::dictionary();
    message->setObjectForKey(text("updateState"), text("msg"));
    message->setObjectForKey(VNumber::numberWithInt(501), text("user"));
    message->setObjectForKey(text("task"), text("role"));
    message->setObjectForKey(VNumber::trueValue(), text("managed"));
    message->setObjectForKey(text("3f2a9c0e-7d41-4b8e-a1f0-5c6d7e8f9a0b"), text("token"));
    message->setObjectForKey(text("/var/run/agent-501.socket"), text("endpoint1"));
    message->setObjectForKey(VNumber::numberWithInt(1), text("systemSession"));
    return message;
}

// The far end: answers every message with itself until the connection ends.
class EchoPeer : public VObject {
    V_OBJECT(EchoPeer, VObject)
public:
    EchoPeer(const VSmartPtr<VRunLoop>& loop, int descriptor) : m_loop(loop)
    {
        // Kept in a field because the same handler is passed to startReading again after each
        // message.
        m_handler = vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &EchoPeer::received);
        m_stream = VIOPlistStream::createWithSocket(loop, VSmartPtr<VSocket>(newObject<VSocketPosix>(descriptor, 0, nullptr)), "peer");
        m_stream->startReading(m_handler);
    }

    void received(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
    {
        // A negative result ends the peer: stopping the loop lets run() return in the child
        // process, which then exits.
        if (result < 0) {
            stream->close();
            m_loop->stop();
            return;
        }
        (void)stream->sendMessage(message.get(), nullptr);
        stream->startReading(m_handler);
    }

private:
    VSmartPtr<VRunLoop> m_loop;
    VSmartPtr<VIOPlistStream> m_stream;
    VSmartPtr<VIOPlistStreamMessageHandler> m_handler;
};

// This end: sends a number of messages (all at once, or one after the
// answer to the previous one) and reports when every answer is in. Lives on
// its loop's thread.
class Driver : public VObject {
    V_OBJECT(Driver, VObject)
public:
    // Creates the stream but does not read yet; reading begins in start, once the counters for the
    // batch are set.
    Driver(const VSmartPtr<VRunLoop>& loop, int descriptor) : m_message(rpcMessage())
    {
        m_handler = vNetListener<VSmartPtr<VIOPlistStream>, VSmartPtr<VObject>, int32_t>(this, &Driver::received);
        m_stream = VIOPlistStream::createWithSocket(loop, VSmartPtr<VSocket>(newObject<VSocketPosix>(descriptor, 0, nullptr)), "driver");
    }

    // Runs on the loop's thread, posted there by run. With a count of 200 and no pipelining it
    // sends one message and leaves the other 199 to received; pipelined, all of them are sent here
    // before reading is requested.
    void start(int count, bool pipelined)
    {
        m_outstanding = count;
        m_pipelined = pipelined;
        int sends = pipelined ? count : 1;
        for (int i = 0; i < sends; ++i)
            (void)m_stream->sendMessage(m_message.get(), nullptr);
        m_stream->startReading(m_handler);
    }

    void received(VSmartPtr<VIOPlistStream> stream, VSmartPtr<VObject> message, int32_t result)
    {
        // A failure sets the count to zero, so control falls through to the wake-up below and run
        // does not wait for answers that will not come. m_failed is not reset, so later batches
        // report failure too.
        if (result < 0 || !message) {
            m_failed = true;
            m_outstanding = 0;
        } else {
            --m_outstanding;
        }
        // For a count of 3 without pipelining, the answers take the count to 2 and 1, each sending
        // another message, and then to 0, which ends the batch.
        if (m_outstanding > 0) {
            if (!m_pipelined)
                (void)stream->sendMessage(m_message.get(), nullptr);
            stream->startReading(m_handler);
            return;
        }
        // The flag changes under the mutex, so the waiting thread cannot check it and fall asleep
        // between the change and the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_condition.notify_one();
    }

    // Runs one batch from another thread and waits for its end.
    bool run(const VSmartPtr<VRunLoop>& loop, int count, bool pipelined)
    {
        {
            // Cleared before the batch is posted, or a quick finish could be erased. The block
            // ends first because received needs the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = false;
        }
        loop->performSelector(VSmartPtr<VSelectorBase>(VSelectorWithTarget::create(this, &Driver::start, count, pipelined)), false);
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers a batch that finished before the wait began. There is no time limit
        // here.
        m_condition.wait(lock, [&] { return m_done; });
        return !m_failed;
    }

    void close() { m_stream->close(); }

private:
    VSmartPtr<VDictionary> m_message;
    VSmartPtr<VIOPlistStream> m_stream;
    VSmartPtr<VIOPlistStreamMessageHandler> m_handler;
    // The two batch fields below and this counter belong to the loop's thread; run reads m_failed
    // after the wait, and m_done is the field the mutex guards for both threads.
    int m_outstanding = 0;
    bool m_pipelined = false;
    bool m_failed = false;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_done = false;
};

struct Connection {
    VSmartPtr<VRunLoop> loop;
    VSmartPtr<Driver> driver;
    std::thread thread;
    pid_t child = -1;

    Connection()
    {
        // Set before the fork, so the child inherits it.
        consoleVerbosity.store(0);
        int descriptors[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0)
            abort();
        // The fork comes before the loop and the thread are made: a child gets a copy of the
        // calling thread alone, so each process creates its own loop afterwards.
        child = fork();
        if (child == 0) {
            // Each process closes the end it does not use. A leftover copy would keep the
            // connection open, and the other side would not see its end.
            close(descriptors[0]);
            VSmartPtr<VRunLoop> peerLoop = VRunLoop::create();
            VSmartPtr<EchoPeer> peer = newObject<EchoPeer>(peerLoop, descriptors[1]);
            (void)peerLoop->run();
            // Leaves without running exit handlers or flushing stdio buffers copied from the
            // parent, which could print the benchmark's output twice.
            _exit(0);
        }
        close(descriptors[1]);
        loop = VRunLoop::create();
        driver = newObject<Driver>(loop, descriptors[0]);
        // The thread's lambda holds its own reference to the loop.
        VSmartPtr<VRunLoop> running = loop;
        thread = std::thread([running] { (void)running->run(); });
    }
};

Connection& connection()
{
    // Never deleted: the thread is not joined, and destroying a joinable std::thread terminates
    // the process.
    static Connection* shared = new Connection;
    return *shared;
}

void messageRate(benchmark::State& state, bool pipelined)
{
    Connection& c = connection();
    const int batch = int(state.range(0));
    for (auto _ : state) {
        if (!c.driver->run(c.loop, batch, pipelined))
            state.SkipWithError("the exchange failed");
    }
    // Counts messages, not batches: ten iterations of 200 are 2,000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}

void roundTrips(benchmark::State& state) { messageRate(state, false); }
void pipelinedExchange(benchmark::State& state) { messageRate(state, true); }

// Real time is used because the work happens on another thread and in another process, where the
// CPU time of the benchmark thread would miss it.
BENCHMARK(roundTrips)->Name("PlistStreamRoundTrip:ours")->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pipelinedExchange)->Name("PlistStreamPipelined:ours")->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}

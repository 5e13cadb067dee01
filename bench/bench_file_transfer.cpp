// The file channel's send session over a loopback KTP session channel beside
// tar c | tar x over a socket pair; its statistics walk beside find.
#include "Engine/KTP/FT/KTPFTUtils.h"
#include "Engine/KTP/FT/KTPFileServer.h"
#include "Engine/KTP/FT/KTPFileServerShare.h"
#include "Engine/KTP/KTPMultichannelDest.h"
#include "Engine/KTP/KTPMultichannelWriter.h"
#include "Engine/KTP/KTPTransportDest.h"
#include "Engine/KTP/KTPTransportSrc.h"
#include "Engine/KTP/MKTPTransportCallback.h"
#include "Engine/KTP/Server/KTPServerParams.h"
#include "foundation/base/VConsole.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VReadByteBuffer.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/net/VSocketPosix.h"
#include "foundation/system/VLogger.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawnp below, so tar and find run with this process's environment.
extern char** environ;

namespace {

// The viewer's handler, the server module's output stream and the injected request must agree on
// this number; otherwise no reply reaches the Rebuilder and wait() never returns.
constexpr int64_t kChannel = 5;

// An unset or empty KT_HOST_ROOT falls back to /tmp. The mkdir result is ignored because the
// folder already exists after the first call; only this last level is created, so the root itself
// must be there.
std::string baseFolder()
{
    const char* root = getenv("KT_HOST_ROOT");
    std::string base = std::string(root && *root ? root : "/tmp") + "/bench-file-transfer";
    mkdir(base.c_str(), 0755);
    return base;
}

// The nftw callback. remove() takes both files and empty folders, and its non-zero result on
// failure stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
// FTW_DEPTH visits a folder after its contents, so it is empty when remove() reaches it. FTW_PHYS
// keeps links from being followed out of the tree. A path that does not exist simply ends the
// walk, so this can be called before the first run.
void removeTree(const std::string& path) { nftw(path.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS); }

// Writes in blocks of 1 MiB with a shorter last one: 1 GiB takes 1024 writes, a 2500-byte file
// takes one.
void writeFile(const std::string& path, size_t size)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20, 'q');
    while (size) {
        size_t piece = size < block.size() ? size : block.size();
        if (write(descriptor, block.data(), piece) != ssize_t(piece))
            break;
        size -= piece;
    }
    close(descriptor);
}

// The source trees, made once per process.
const std::string& bigTree()
{
    // The folder's existence is the sign that the tree is made: mkdir succeeds only when it is
    // absent, so a tree left by an earlier process is reused. A new size here takes effect only
    // after the folder is deleted.
    static std::string tree = [] {
        std::string path = baseFolder() + "/big";
        if (mkdir(path.c_str(), 0755) == 0)
            writeFile(path + "/one.bin", size_t(1) << 30);
        return path;
    }();
    return tree;
}

const std::string& smallTree()
{
    // 100 folders of 200 files give the 20000 files that BM_StatsWalk checks for, so the counts
    // must change together.
    static std::string tree = [] {
        std::string path = baseFolder() + "/small";
        if (mkdir(path.c_str(), 0755) == 0) {
            for (int folder = 0; folder < 100; ++folder) {
                std::string sub = path + "/d" + std::to_string(folder);
                mkdir(sub.c_str(), 0755);
                // Sizes depend only on the file index and stay within 1000 to 3999 bytes: file 0
                // has 1000, file 100 has 1000 + 3700 % 3000 = 1700.
                for (int file = 0; file < 200; ++file)
                    writeFile(sub + "/f" + std::to_string(file), size_t(1000 + (file * 37) % 3000));
            }
        }
        return path;
    }();
    return tree;
}

// Rebuilds what a send session streams, as a viewer does, from the bytes of
// the channel.
class Rebuilder : public VObject, public MKTPTransportCallback {
    V_OBJECT(Rebuilder, VObject, MKTPTransportCallback)
public:
    // The destination is the bottom of the folder stack, so entries at the top of the stream land
    // directly in it.
    explicit Rebuilder(const std::string& destination) { m_folders.push_back(destination); }
    // Only a session that ended in the middle of a file still has a descriptor open here.
    ~Rebuilder() override
    {
        if (m_file >= 0)
            close(m_file);
    }

    // File data is written straight from the delivery, as a viewer does;
    // only frame heads split between deliveries are gathered.
    void onData(int64_t, const uint8_t* bytes, uint64_t length) override
    {
        // The rest of an unfinished data piece comes before the next frame head, so it must be
        // taken off before any parsing. m_input is empty at this point, as parse() returns without
        // saving bytes when it starts a piece.
        if (m_streamLeft) {
            uint64_t taken = streamData(bytes, length);
            bytes += taken;
            length -= taken;
        }
        // The saved bytes begin a frame that this delivery continues. They are swapped into a
        // local because parse() assigns its leftover to m_input, which must not be the buffer it
        // is reading from.
        if (!m_input.empty()) {
            m_input.insert(m_input.end(), bytes, bytes + length);
            std::vector<uint8_t> gathered;
            gathered.swap(m_input);
            parse(gathered.data(), gathered.size());
            return;
        }
        parse(bytes, length);
    }

    // Returns once handle() has seen a closing frame. m_done stays set, so a session that finishes
    // before this call does not block it.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done; });
    }
    // Meant to be read after wait(): the closing frame sets m_failed before taking the mutex, so
    // the lock in wait() makes the value visible to the caller.
    bool failed() const { return m_failed; }

private:
    // Writes at most what the current piece still lacks and returns the number of bytes used. With
    // 60 bytes missing and a delivery of 80, it takes 60 and leaves 20 for parse(). The file is
    // closed only when both the piece and the whole file are complete.
    uint64_t streamData(const uint8_t* bytes, uint64_t length)
    {
        uint64_t taken = length < m_streamLeft ? length : m_streamLeft;
        if (taken && write(m_file, bytes, taken) != ssize_t(taken))
            m_failed = true;
        m_streamLeft -= taken;
        m_left -= int64_t(taken);
        if (!m_streamLeft && m_left <= 0 && m_file >= 0) {
            close(m_file);
            m_file = -1;
        }
        return taken;
    }

    // Splits the bytes into frames, each a varint length followed by that many bytes. Whole frames
    // go to handle(); an unfinished one is either streamed, if it is file data, or saved for the
    // next delivery.
    void parse(const uint8_t* bytes, uint64_t length)
    {
        while (length) {
            // A length prefix that is itself cut off fails to read, and its bytes are kept from
            // their start.
            VReadByteBuffer reader { bytes, length, 0 };
            int64_t frame = 0;
            if (VReadByteBuffer::readVarInt64(reader, &frame).isFailure())
                break;
            uint64_t head = reader.position;
            if (length - head >= uint64_t(frame)) {
                handle(bytes + head, uint64_t(frame));
                bytes += head + uint64_t(frame);
                length -= head + uint64_t(frame);
                continue;
            }
            // A piece of file data that goes on in later deliveries.
            if (bytes[head] == 67) {
                // Starts at 1 to step over the type byte. If either varint is cut off, the frame
                // is gathered like any other.
                VReadByteBuffer inner { bytes + head, length - head, 1 };
                int64_t number = 0;
                int64_t count = 0;
                if (VReadByteBuffer::readVarInt64(inner, &number).isSuccess()
                    && VReadByteBuffer::readVarInt64(inner, &count).isSuccess()) {
                    // The count covers the whole piece, not just what has arrived; streamData()
                    // then subtracts the part at hand and leaves the remainder for later
                    // deliveries.
                    m_streamLeft = uint64_t(count);
                    streamData(bytes + head + inner.position, length - head - inner.position);
                    return;
                }
            }
            break;
        }
        // What is left starts at a length prefix, so it can be parsed again from the beginning.
        // When everything was consumed this empties m_input.
        m_input.assign(bytes, bytes + length);
    }

    // Takes one whole frame without its length prefix: a type byte, a varint number that is read
    // only to move past it, then fields that depend on the type.
    void handle(const uint8_t* bytes, uint64_t length)
    {
        VReadByteBuffer reader { bytes, length, 1 };
        int64_t number = 0;
        (void)VReadByteBuffer::readVarInt64(reader, &number);
        switch (bytes[0]) {
        // Opens an entry inside the current folder. Kind 2 makes a folder and enters it; kind 0
        // makes a file whose size follows the name.
        case 66: {
            uint8_t kind = bytes[reader.position++];
            int64_t nameLength = 0;
            (void)VReadByteBuffer::readVarInt64(reader, &nameLength);
            std::string name(reinterpret_cast<const char*>(bytes + reader.position), size_t(nameLength));
            reader.position += uint64_t(nameLength);
            std::string path = m_folders.back() + "/" + name;
            if (kind == 2) {
                mkdir(path.c_str(), 0755);
                m_folders.push_back(path);
            } else if (kind == 0) {
                (void)VReadByteBuffer::readVarInt64(reader, &m_left);
                // O_EXCL refuses an existing file, so the destination must be emptied before every
                // session.
                m_file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                // The other places that close the file run only when data arrives, so an empty
                // file has to be closed here.
                if (m_left == 0) {
                    close(m_file);
                    m_file = -1;
                }
            }
            break;
        }
        // A data piece that arrived whole, in contrast to the split ones that go through
        // streamData(). Both paths lower m_left, so a file may mix them.
        case 67: {
            int64_t count = 0;
            (void)VReadByteBuffer::readVarInt64(reader, &count);
            if (write(m_file, bytes + reader.position, size_t(count)) != count)
                m_failed = true;
            m_left -= count;
            if (m_left <= 0) {
                close(m_file);
                m_file = -1;
            }
            break;
        }
        case 68:
            // Leaves the folder entered by the matching kind 2 entry.
            m_folders.pop_back();
            break;
        // Both types end the session and wake wait(); 3 also marks it as failed.
        case 62:
        case 3: {
            m_failed = m_failed || bytes[0] == 3;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
            break;
        }
        default:
            break;
        }
    }

    // The start of an unfinished frame, including its length prefix; empty between whole frames
    // and while a data piece is being streamed.
    std::vector<uint8_t> m_input;
    // The path of open folders; new entries are created under the last one.
    std::vector<std::string> m_folders;
    // The file being received, or -1 when none is open.
    int m_file = -1;
    // Bytes of the current file still to be written, across all its data pieces.
    int64_t m_left = 0;
    // Bytes of the current data piece still to be delivered; while it is not zero, incoming bytes
    // are file content and not frames.
    uint64_t m_streamLeft = 0;
    bool m_failed = false;
    // Guarded by m_mutex and signalled through m_changed.
    bool m_done = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// One end of a KTP connection in multichannel mode.
struct KTPEnd {
    // Made first, because src is constructed with it.
    VSmartPtr<KTPTransportDest> dest = newObject<KTPTransportDest>();
    VSmartPtr<KTPTransportSrc> src;

    // One socket carries both directions. Reading is not started here, so the caller can register
    // its channel handlers first.
    explicit KTPEnd(int descriptor)
    {
        VSmartPtr<VSocket> socket(newObject<VSocketPosix>(descriptor, 0, nullptr));
        dest->replaceOutputStream(VSocketOutputStream::create(socket), false);
        dest->startMultichannel();
        src = newObject<KTPTransportSrc>(dest, nullptr, nullptr);
        src->replaceStreams(VSocketInputStream::create(socket));
        src->setMultiplexed();
    }

    // Stops the reading side before the writing side that it was built with.
    ~KTPEnd()
    {
        src->cancel();
        dest->cancel();
    }
};

// Answers the server's question for shares with whatever list the benchmark put in; the list must
// be set before the session starts.
class Shares : public VObject, public MKTPFileShareProvider {
    V_OBJECT(Shares, VObject, MKTPFileShareProvider)
public:
    VSmartPtr<VArray> fileShares() override { return shares; }
    VSmartPtr<VArray> shares;
};

// Steady time cannot jump with the wall clock, and the result is in seconds, the unit
// SetIterationTime expects.
double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Turns off console output and these modules' logging, which would otherwise be part of the
// measured time.
void quiet()
{
    consoleVerbosity.store(0);
    for (const char* module : { "KTPTransportSrc", "KTPTransportDest", "KTPMultichnlWrt", "KTPFileServer", "ThreadPosix" })
        VLogger::sharedLogger()->muteModule(VString::stringWithCString(module));
}

void runSendSession(benchmark::State& state, const std::string& tree)
{
    quiet();
    // The viewer names the tree by its path below the host root.
    std::string source = KTPFTUtils::viewerPathOfHostPath(tree);
    if (source.empty()) {
        state.SkipWithError("the source tree lies outside the host root");
        return;
    }
    // Each pass starts from an empty destination and a new connection, so nothing carries over
    // between sessions.
    for (auto _ : state) {
        std::string destination = baseFolder() + "/received";
        removeTree(destination);
        mkdir(destination.c_str(), 0755);
        int descriptors[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, descriptors) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        // Lives outside the inner block, so it outlasts both ends that may still deliver to it and
        // can be asked for failure afterwards.
        VSmartPtr<Rebuilder> rebuilder = newObject<Rebuilder>(destination);
        double elapsed = 0;
        {
            KTPEnd agent(descriptors[0]);
            KTPEnd viewer(descriptors[1]);
            // Registered before startReading(), so that no reply can arrive without a handler.
            viewer.src->addChannelHandler(kChannel, rebuilder.get(), nullptr);
            agent.src->startReading();
            viewer.src->startReading();
            VSmartPtr<KTPServerParams> params = newObject<KTPServerParams>();
            VSmartPtr<Shares> provider = newObject<Shares>();
            VSmartPtr<VMutableArray> list = VMutableArray::array();
            // The share covers the base folder, which holds both source trees.
            list->addObject(newObject<KTPFileServerShare>("bench", baseFolder(), 1));
            provider->shares = list;
            params->setFileShareProvider(provider);
            VSmartPtr<KTPFileServer> module = newObject<KTPFileServer>();
            // The module writes its replies to the agent's end; they cross the socket pair and
            // come out at the viewer's handler.
            module->startWithChannelStream(params, agent.dest->multichannelWriter()->channelStream(kChannel));
            // The viewer's request: SendSession 61, number 1, one path.
            std::vector<uint8_t> request { 61, 2, 2 };
            // The 2s in the request are already encoded values, each standing for 1; the path
            // length is encoded here.
            uint8_t length[kVarIntMaxLength];
            int lengthBytes = encodeVarInt(int64_t(source.size()), length);
            request.insert(request.end(), length, length + lengthBytes);
            request.insert(request.end(), source.begin(), source.end());
            // The same framing that Rebuilder::parse() reads: the request's length, then the
            // request.
            std::vector<uint8_t> framed;
            lengthBytes = encodeVarInt(int64_t(request.size()), length);
            framed.insert(framed.end(), length, length + lengthBytes);
            framed.insert(framed.end(), request.begin(), request.end());
            auto start = std::chrono::steady_clock::now();
            // The request goes straight into the module instead of over the socket, so only the
            // reply crosses the connection.
            module->onData(kChannel, framed.data(), framed.size());
            rebuilder->wait();
            // Taken before stop() and the teardown, which are thereby left out of the result.
            elapsed = seconds(start);
            // Stopped while the agent's end still exists, since the module holds a stream of its
            // writer.
            module->stop();
        }
        if (rebuilder->failed())
            state.SkipWithError("the send session failed");
        state.SetIterationTime(elapsed);
        removeTree(destination);
    }
}

// Starts a program found through PATH, with the given descriptors as its standard input and
// output. A negative descriptor leaves that stream inherited; the result is -1 if the start fails.
pid_t spawn(const std::vector<std::string>& arguments, int input, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    std::vector<char*> argv;
    // The loop must go by reference: argv points into the caller's strings, which have to stay
    // alive until posix_spawnp returns.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

void runTar(benchmark::State& state, const std::string& source)
{
    for (auto _ : state) {
        std::string destination = baseFolder() + "/received";
        removeTree(destination);
        mkdir(destination.c_str(), 0755);
        int descriptors[2];
        // Close-on-exec leaves each tar with only the copy made by dup2. Otherwise the extracting
        // tar would hold the writing end itself and never see the end of the stream.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        // Splitting at the last slash, /tmp/bench-file-transfer/big gives the parent
        // /tmp/bench-file-transfer and the name big, so the archive stores relative names.
        std::string parent = source.substr(0, source.rfind('/'));
        std::string name = source.substr(source.rfind('/') + 1);
        auto start = std::chrono::steady_clock::now();
        pid_t reader = spawn({ "tar", "-C", destination, "-xf", "-" }, descriptors[1], -1);
        pid_t writer = spawn({ "tar", "-C", parent, "-cf", "-", name }, -1, descriptors[0]);
        // The parent's copies must go too, or the reader would wait for more input after the
        // writer has exited.
        close(descriptors[0]);
        close(descriptors[1]);
        int status = 0;
        waitpid(writer, &status, 0);
        // Waiting for the reader as well means that the time covers the extraction, not just the
        // sending.
        waitpid(reader, &status, 0);
        state.SetIterationTime(seconds(start));
        removeTree(destination);
    }
}

// The tree is built while the argument is evaluated, before any timing starts.
void BM_SendBigFile(benchmark::State& state) { runSendSession(state, bigTree()); }
void BM_TarBigFile(benchmark::State& state) { runTar(state, bigTree()); }
void BM_SendSmallFiles(benchmark::State& state) { runSendSession(state, smallTree()); }
void BM_TarSmallFiles(benchmark::State& state) { runTar(state, smallTree()); }

void BM_StatsWalk(benchmark::State& state)
{
    quiet();
    const std::string& tree = smallTree();
    for (auto _ : state) {
        KTPFileStats stats;
        std::string last;
        auto start = std::chrono::steady_clock::now();
        // The expected count takes in files alone; the 100 folders must not be part of
        // stats.files.
        if (KTPFTUtils::statsForPaths({ tree }, stats, last, nullptr).isFailure() || stats.files != 20000)
            state.SkipWithError("walk failed");
        state.SetIterationTime(seconds(start));
    }
}

// find stats every item it prints the size of, as the walk does.
void BM_Find(benchmark::State& state)
{
    const std::string& tree = smallTree();
    for (auto _ : state) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        auto start = std::chrono::steady_clock::now();
        // The doubled backslash passes \n on as two characters, which find itself turns into a
        // line end.
        pid_t child = spawn({ "find", tree, "-printf", "%s %y\\n" }, -1, null);
        int status = 0;
        waitpid(child, &status, 0);
        state.SetIterationTime(seconds(start));
        close(null);
    }
}

}

// Manual time makes the benchmark report what SetIterationTime was given, leaving out the set-up
// and clean-up inside the loop. One iteration keeps a case to a single transfer or walk.
#define FT_BENCH(function, name) \
    BENCHMARK(function)->Name(name)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)

FT_BENCH(BM_SendBigFile, "FileSendOneGiB:SendSession");
FT_BENCH(BM_TarBigFile, "FileSendOneGiB:tar");
FT_BENCH(BM_SendSmallFiles, "FileSend20000Files:SendSession");
FT_BENCH(BM_TarSmallFiles, "FileSend20000Files:tar");
FT_BENCH(BM_StatsWalk, "FileStatsWalk:KTPFTUtils");
FT_BENCH(BM_Find, "FileStatsWalk:find");

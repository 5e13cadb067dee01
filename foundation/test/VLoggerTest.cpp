/*
 * Follows log entries from VLogger to its outputs and compares the text that comes out. The logger
 * passes an entry to outputs according to their levels, where a lower number is more urgent, and
 * each output lays the line out by its own flags before it writes to a stream, a file, memory, the
 * console or the system log. Most tests make a logger of their own and switch off what they do not
 * study. Those that use the shared logger change state of the whole process, so they must leave
 * its memory switched on for the tests that read their lines back from it.
 */
#include "foundation/system/VLogger.h"

#include "foundation/base/VConsole.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/text/VString.h"
#include "foundation/text/VTextOutput.h"
#include "foundation/threads/VThread.h"
#include "foundation/threads/VTime.h"
#include "host/OSLog/fake/VOSLogCapture.h"
#include "host/base/VHostSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Stands for an object by its address alone: it is printed and never dereferenced.
const void* const kObject = reinterpret_cast<const void*>(uintptr_t(0x7f12345678));

std::string pointerText(const void* pointer)
{
    // Goes through the library's own formatter, so the expected text has the same spelling of %p
    // as the logged line.
    return VString::stringWithCStringFormat("%p", pointer)->UTF8String();
}

// The entry of 2021-03-04 05:06:07.123 local time.
VLogEntry fixedEntry(const char* module, const void* object)
{
    VLogEntry entry;
    // The components go in as day, month, year. The fraction of .1239 must print as .123, which
    // shows that milliseconds are cut and not rounded.
    entry.time = timeFromComponents(4, 3, 2021, 5, 6, 7, false) + 0.1239;
    entry.level = 3;
    entry.module = module;
    entry.object = object;
    // Lines show only the low 32 bits, so this prints as 55667788.
    entry.threadId = 0x1122334455667788ull;
    return entry;
}

// Calls writeLine directly, so the result is the bare layout: no level is checked and no newline
// is added.
std::string lineOf(VLoggerOutput* output, const VLogEntry& entry, const char* format, ...)
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    VSmartPtr<VTextToString> sink = VTextToString::textOutputWithString(text);
    va_list arguments;
    va_start(arguments, format);
    output->writeLine(sink.get(), &entry, format, arguments);
    va_end(arguments);
    return text->UTF8String();
}

// Returns everything the stream has taken so far, not just this entry, so expected texts pile up
// over several calls. The output must have been made on a VDataOutputStream, or the cast has
// nothing to give.
std::string streamWriteOf(VLoggerOutputStream* output, const VLogEntry& entry, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    output->write(&entry, format, arguments);
    va_end(arguments);
    VSmartPtr<VDataOutputStream> stream = output->outputStream().cast<VDataOutputStream>();
    VSmartPtr<VMutableData> data = stream->data();
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// The brace lists in the tests depend on this order of members: time, date, threadId, module,
// object.
struct Flags {
    bool time, date, threadId, module, object;
};

void setFlags(VLoggerOutput* output, Flags flags)
{
    output->m_time = flags.time;
    output->m_date = flags.date;
    output->m_threadId = flags.threadId;
    output->m_module = flags.module;
    output->m_object = flags.object;
}

// A logger of its own with nothing installed, and the outputs a test adds.
VSmartPtr<VLogger> bareLogger()
{
    VSmartPtr<VLogger> logger = VLogger::create();
    // Debug output, memory and system log are switched off, so an entry can reach only the outputs
    // that the test adds afterwards.
    logger->setDebugOutput(nullptr);
    logger->setMemoryLogLines(0);
    logger->setOSLogLevel(0);
    return logger;
}

class VLoggerFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = VHostSettings::root() + "/logger-XXXXXX";
        // mkdtemp replaces the X characters in place, so m_folder holds the real name from here
        // on, and a private folder for each test.
        ASSERT_NE(mkdtemp(m_folder.data()), nullptr);
    }

    void TearDown() override
    {
        // The quotes keep a root path with spaces together as one argument of the shell.
        std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string file(const char* name) const { return m_folder + "/" + name; }

    std::vector<std::string> lines(const char* name) const
    {
        std::ifstream in(file(name));
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    std::string m_folder;
};

TEST(VLoggerOutputTest, LineLayoutsByteForByte)
{
    // No stream is needed, because lineOf hands writeLine a text sink of its own.
    VSmartPtr<VLoggerOutputStream> output = VLoggerOutputStream::outputWithStream(3, nullptr);
    std::string p = pointerText(kObject);
    struct Case {
        Flags flags;
        const char* module;
        const void* object;
        std::string expected;
    };
    // With thread id and module both off, the time stands in brackets; with the module on, it
    // stands bare. A date without the time prints nothing, which leaves "[]" or a lone space. A
    // module is padded or cut to 16 bytes, so "VIOLoop" gets nine spaces; a null module drops the
    // field, while an empty one prints 16 spaces. A null object drops its field too.
    std::vector<Case> cases = {
        { { true, false, false, false, true }, "VSocketPosix", kObject, "[05:06:07.123] [" + p + "] hello 42" },
        { { true, true, true, true, true }, "VSocketPosix", kObject,
            "2021-03-04 05:06:07.123 55667788 [VSocketPosix    ] [" + p + "] hello 42" },
        { { true, false, true, true, true }, "VIOLoop", kObject, "05:06:07.123 55667788 [VIOLoop         ] [" + p + "] hello 42" },
        { { true, true, false, false, false }, "VIOLoop", nullptr, "[2021-03-04 05:06:07.123] hello 42" },
        { { false, true, false, false, false }, "VIOLoop", kObject, "[] hello 42" },
        { { false, true, false, true, false }, "VIOLoop", kObject, " [VIOLoop         ] hello 42" },
        { { false, false, false, false, false }, "VIOLoop", kObject, "hello 42" },
        { { false, false, false, true, true }, nullptr, nullptr, "hello 42" },
        { { false, false, false, true, false }, "VSocketConnector", nullptr, "[VSocketConnector] hello 42" },
        { { false, false, false, true, false }, "VSocketAddressResolver", nullptr, "[VSocketAddressRe] hello 42" },
        { { false, false, false, true, false }, "", nullptr, "[                ] hello 42" },
        // A cut never splits a character: the name ends before it and the
        // padding makes up the 16 bytes.
        { { false, false, false, true, false }, "VSocketAddress\xC3\xA9s", nullptr, "[VSocketAddress\xC3\xA9] hello 42" },
        { { false, false, false, true, false }, "VSocketAddressR\xC3\xA9", nullptr, "[VSocketAddressR ] hello 42" },
        { { false, false, false, true, false }, "VSocketAddr\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr,
            "[VSocketAddr\xE2\x82\xAC  ] hello 42" },
        { { false, false, true, false, false }, nullptr, nullptr, "55667788 hello 42" },
    };
    for (const Case& c : cases) {
        // One output serves all cases, so every flag is set anew and none is left over from the
        // case before.
        setFlags(output.get(), c.flags);
        EXPECT_EQ(lineOf(output.get(), fixedEntry(c.module, c.object), "hello %d", 42), c.expected);
    }
}

TEST(VLoggerOutputTest, StreamOutputsWriteWholeLinesAtTheirLevel)
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    VSmartPtr<VLoggerOutputStream> output =
        VLoggerOutputStream::outputWithStream(2, VDataOutputStream::outputStreamWithData(data));
    EXPECT_TRUE(output->m_time);
    EXPECT_TRUE(output->m_object);
    EXPECT_FALSE(output->m_date || output->m_threadId || output->m_module);
    VLogEntry entry = fixedEntry("VIOLoop", nullptr);
    // Level 3 is above the output's 2, so nothing is written. Levels 2 and 1 pass, and the text of
    // the last check holds both lines.
    entry.level = 3;
    EXPECT_EQ(streamWriteOf(output.get(), entry, "dropped"), "");
    entry.level = 2;
    EXPECT_EQ(streamWriteOf(output.get(), entry, "kept %s", "here"), "[05:06:07.123] kept here\n");
    entry.level = 1;
    // %N takes an object and prints its text. The cast is needed because the compiler does not
    // convert variadic arguments to the expected pointer type.
    EXPECT_EQ(streamWriteOf(output.get(), entry, "%N", static_cast<MObject*>(VSTR("text"))),
        "[05:06:07.123] kept here\n[05:06:07.123] text\n");

    VSmartPtr<VLoggerOutputMemory> memory = newObject<VLoggerOutputMemory>(10);
    EXPECT_EQ(memory->m_level, 3);
    EXPECT_TRUE(memory->m_time && memory->m_date && memory->m_threadId && memory->m_module && memory->m_object);
    VSmartPtr<VLoggerOutputDebug> debug = newObject<VLoggerOutputDebug>(consoleTextOutput(), 3, true, false);
    EXPECT_TRUE(debug->m_time && debug->m_threadId && debug->m_object);
    EXPECT_FALSE(debug->m_date || debug->m_module);
}

TEST_F(VLoggerFileTest, AFileWithEveryFlagOn)
{
    VSmartPtr<VLoggerOutputStream> output =
        VLoggerOutputStream::outputWithFile(3, VString::stringWithUTF8String(file("all.log").c_str()));
    ASSERT_TRUE(output);
    setFlags(output.get(), { true, true, true, true, true });
    VSmartPtr<VLogger> logger = bareLogger();
    EXPECT_EQ(logger->addOutput(output).m_code, 0);
    // The same offset is taken off before and after the logging, to bring the clock to the scale
    // that timeFromComponents uses; the stamps are compared with both.
    double before = currentTimeSince1970() - 978307200.0;
    logger->log(3, "VFileManager", kObject, "first %d", 1);
    logger->log(1, "A", nullptr, "second caf\xC3\xA9");
    // Level 4 is above the output's 3, so the file gets two lines from three calls.
    logger->log(4, "A", nullptr, "above every level");
    double after = currentTimeSince1970() - 978307200.0;
    EXPECT_EQ(output->flush().m_code, 0);

    char thread[16];
    // Logging happens on this thread, so its id can be predicted: the low 32 bits as eight
    // hexadecimal digits, padded with zeros.
    snprintf(thread, sizeof thread, "%08x", unsigned(VThread::currentThreadId() & 0xffffffffu));
    std::vector<std::string> got = lines("all.log");
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> tails = {
        std::string(" ") + thread + " [VFileManager    ] [" + pointerText(kObject) + "] first 1",
        std::string(" ") + thread + " [A               ] second caf\xC3\xA9",
    };
    std::regex stamp(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))");
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_GE(got[i].size(), 23u);
        // The stamp takes 23 characters, ten for the date, one space and twelve for the time. What
        // follows is known exactly; the stamp itself can only be checked for shape and range.
        EXPECT_EQ(got[i].substr(23), tails[i]);
        std::smatch match;
        std::string head = got[i].substr(0, 23);
        ASSERT_TRUE(std::regex_match(head, match, stamp)) << got[i];
        double when = timeFromComponents(std::stoi(match[3]), std::stoi(match[2]), std::stoi(match[1]),
                          std::stoi(match[4]), std::stoi(match[5]), std::stoi(match[6]), false)
            + std::stoi(match[7]) / 1000.0;
        // Cutting the milliseconds makes a printed time up to one millisecond early, so the range
        // is widened by two on either side.
        EXPECT_GE(when, before - 0.002);
        EXPECT_LE(when, after + 0.002);
    }

    // A second output on the same file appends to it.
    VSmartPtr<VLoggerOutputStream> again =
        VLoggerOutputStream::outputWithFile(3, VString::stringWithUTF8String(file("all.log").c_str()));
    setFlags(again.get(), { false, false, false, false, false });
    VSmartPtr<VLogger> other = bareLogger();
    (void)other->addOutput(again);
    other->log(3, "A", nullptr, "third");
    EXPECT_EQ(again->flush().m_code, 0);
    got = lines("all.log");
    ASSERT_EQ(got.size(), 3u);
    // The first two lines are still there and the new one comes third, so opening the file did not
    // empty it.
    EXPECT_EQ(got[2], "third");

    struct stat status;
    ASSERT_EQ(stat(file("all.log").c_str(), &status), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the file must have mode 0644, with 077 it must have 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0644u & ~mask);
    // A missing folder is not created: the caller gets null.
    EXPECT_FALSE(VLoggerOutputStream::outputWithFile(3, VString::stringWithUTF8String(file("no/such/dir.log").c_str())));
}

TEST_F(VLoggerFileTest, LinesFromManyThreadsStayWhole)
{
    VSmartPtr<VLoggerOutputStream> output =
        VLoggerOutputStream::outputWithFile(3, VString::stringWithUTF8String(file("threads.log").c_str()));
    ASSERT_TRUE(output);
    setFlags(output.get(), { true, true, true, true, false });
    VSmartPtr<VLogger> logger = bareLogger();
    (void)logger->addOutput(output);
    constexpr int kThreads = 8;
    constexpr int kEntries = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i)
                logger->log(2, "Worker", nullptr, "thread %d entry %d of a line long enough to be written in one piece", t, i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The flush comes after the joins, so that all 2000 lines are in the file before it is read.
    EXPECT_EQ(output->flush().m_code, 0);
    std::vector<std::string> got = lines("threads.log");
    ASSERT_EQ(got.size(), size_t(kThreads * kEntries));
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [0-9a-f]{8} \[Worker          \] thread (\d) entry (\d+) of a line long enough to be written in one piece)");
    // Holds the next entry number expected from each thread, starting at 0 by the map's default.
    // Threads may interleave freely, but the entries of one thread must keep their order, with
    // none lost or repeated.
    std::map<int, int> next;
    for (const std::string& line : got) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
}

TEST(VLoggerTest, MemoryKeepsTheLast500Lines)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    logger->setDebugOutput(nullptr);
    logger->setOSLogLevel(0);
    // The memory is on from the start and gives an empty array, not null. This copy is taken
    // before any entry and must stay empty.
    VSmartPtr<VMutableArray> before = logger->memoryLogLines();
    ASSERT_TRUE(before);
    for (int i = 1; i <= 501; ++i)
        logger->log(3, "Memory", nullptr, "entry %d", i);
    // The lines handed out are a copy, untouched by later entries.
    EXPECT_EQ(before->count(), 0);
    VSmartPtr<VMutableArray> lines = logger->memoryLogLines();
    ASSERT_EQ(lines->count(), 500);
    VSmartPtr<VString> first = lines->firstObject().cast<VString>();
    VSmartPtr<VString> last = lines->lastObject().cast<VString>();
    // 501 entries into 500 places push out the first, so the oldest line left is entry 2.
    EXPECT_TRUE(first->hasSuffix(VSTR("[Memory          ] entry 2"))) << first->UTF8String();
    EXPECT_TRUE(last->hasSuffix(VSTR("[Memory          ] entry 501"))) << last->UTF8String();
    // Lines in memory carry no newline, unlike those written to streams.
    EXPECT_EQ(last->rangeOfString(VSTR("\n")).location, VNotFound);
    std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [0-9a-f]{8} \[Memory          \] entry 501)");
    EXPECT_TRUE(std::regex_match(std::string(last->UTF8String()), shape)) << last->UTF8String();

    logger->setMemoryLogLines(0);
    // With the memory off there is no array at all, so callers have to be ready for null. Switched
    // on again with room for 3, it keeps three of the five new lines.
    EXPECT_FALSE(logger->memoryLogLines());
    logger->setMemoryLogLines(3);
    for (int i = 0; i < 5; ++i)
        logger->log(3, "Memory", nullptr, "again %d", i);
    EXPECT_EQ(logger->memoryLogLines()->count(), 3);
}

// Threads keep logging into a short memory, which drops its first line at
// every entry, while the lines handed out are walked and read.
TEST(VLoggerTest, TheMemoryLinesHandedOutStayWholeWhileThreadsLog)
{
    VSmartPtr<VLogger> logger = VLogger::create();
    logger->setDebugOutput(nullptr);
    logger->setOSLogLevel(0);
    logger->setMemoryLogLines(4);
    // Fills the memory before the threads start. From then on an entry drops one line as it adds
    // one, so each copy taken below must hold exactly 4.
    for (int i = 0; i < 4; ++i)
        logger->log(3, "Memory", nullptr, "seed %d", i);
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i)
                logger->log(3, "Memory", nullptr, "thread %d entry %d", t, i);
        });
    }
    size_t walked = 0;
    for (int round = 0; round < 200; ++round) {
        VSmartPtr<VMutableArray> lines = logger->memoryLogLines();
        ASSERT_EQ(lines->count(), 4);
        // Copied as characters and compared after 50 passes: if logging threads changed or freed a
        // string that was handed out, the text would differ.
        std::string first = lines->objectAtIndex(0).cast<VString>()->UTF8String();
        for (int pass = 0; pass < 50; ++pass) {
            for (int64_t index = 0; index < lines->count(); ++index)
                walked += strlen(lines->objectAtIndex(index).cast<VString>()->UTF8String());
        }
        EXPECT_EQ(lines->objectAtIndex(0).cast<VString>()->UTF8String(), first);
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(walked, 0u);
}

TEST(VLoggerTest, AMutedModuleReachesNoOutput)
{
    VSmartPtr<VMutableData> data = VMutableData::data();
    VSmartPtr<VLoggerOutputStream> stream =
        VLoggerOutputStream::outputWithStream(3, VDataOutputStream::outputStreamWithData(data));
    setFlags(stream.get(), { false, false, false, true, false });
    VSmartPtr<VLogger> logger = VLogger::create();
    logger->setDebugOutput(nullptr);
    logger->setOSLogLevel(0);
    (void)logger->addOutput(stream);
    logger->muteModule(VSTR("VIOLoop"));
    // Muting a module twice is harmless. The name must match as a whole, so "VIOLoopX" is still
    // heard, and an entry without a module cannot be muted by name.
    logger->muteModule(VSTR("VIOLoop"));
    logger->log(3, "VIOLoop", nullptr, "silent");
    logger->log(3, "VIOLoopX", nullptr, "loud");
    logger->log(3, nullptr, nullptr, "no module");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()),
        "[VIOLoopX        ] loud\nno module\n");
    // The muted entry is missing from the memory as well as from the stream.
    EXPECT_EQ(logger->memoryLogLines()->count(), 2);
}

// Outputs that note their name when written, to see the order of outputs.
class VNamingOutput : public VLoggerOutput {
    V_OBJECT(VNamingOutput, VLoggerOutput)
public:
    // Both pointers are borrowed, so the name and the vector must outlive the output.
    VNamingOutput(const char* name, std::vector<std::string>* log) : VLoggerOutput(3), m_name(name), m_log(log) { }

    void write(const VLogEntry*, const char*, va_list) override { m_log->push_back(m_name); }

private:
    const char* m_name;
    std::vector<std::string>* m_log;
};

TEST(VLoggerTest, AReplacedSlotMovesToTheEnd)
{
    // Declared before the logger and so destroyed after it, since the outputs the logger holds
    // write into this vector.
    std::vector<std::string> order;
    VSmartPtr<VLogger> logger = bareLogger();
    logger->setDebugOutput(newObject<VNamingOutput>("debug", &order));
    logger->setStdErrOutput(newObject<VNamingOutput>("stderr", &order));
    (void)logger->addOutput(newObject<VNamingOutput>("added", &order));
    logger->setStdOutOutput(newObject<VNamingOutput>("stdout", &order));
    // The slots were filled as debug, stderr, added, stdout. Setting debug again takes the old
    // output out and puts the new one last.
    logger->setDebugOutput(newObject<VNamingOutput>("debug2", &order));
    logger->log(3, "M", nullptr, "x");
    EXPECT_EQ(order, (std::vector<std::string> { "stderr", "added", "stdout", "debug2" }));
    order.clear();
    // Null empties the slot, and the outputs that remain keep their order.
    logger->setStdErrOutput(nullptr);
    logger->log(3, "M", nullptr, "x");
    EXPECT_EQ(order, (std::vector<std::string> { "added", "stdout", "debug2" }));
}

TEST(VLoggerTest, TheSystemLogTakesWarningsOnly)
{
    VOSLogCapture capture;
    VSmartPtr<VLogger> logger = VLogger::create();
    logger->setDebugOutput(nullptr);
    logger->log(3, "VIOLoop", nullptr, "debug line");
    logger->log(2, "VIOLoop", nullptr, "info line");
    logger->log(1, "VIOLoop", kObject, "warn %s", "line");
    std::vector<std::string> got = capture.lines();
    // By default only level 1 reaches the system log, so one of the three entries arrives.
    ASSERT_EQ(got.size(), 1u);
    // The pointer text is spliced between two raw literals. It needs no escaping, as it holds no
    // character special to a regular expression.
    std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[)" + pointerText(kObject) + R"(\] warn line)");
    EXPECT_TRUE(std::regex_match(got[0], shape)) << got[0];
    // The memory output took all three.
    EXPECT_EQ(logger->memoryLogLines()->count(), 3);

    // While the system version reads 10.10.5, even a level 1 entry stays out of the system log, so
    // the capture still holds one line. Raising the level to 2 later lets the info entry through
    // as the second.
    VHostSettings::setMacOSVersionForTesting("10.10.5");
    logger->log(1, "VIOLoop", nullptr, "too old a system");
    VHostSettings::setMacOSVersionForTesting("");
    EXPECT_EQ(capture.lines().size(), 1u);
    logger->setOSLogLevel(2);
    logger->log(2, "VIOLoop", nullptr, "info now");
    EXPECT_EQ(capture.lines().size(), 2u);
}

// Reads the stream without writing an entry, for tests that log through a VLogger.
std::string bytesWritten(VLoggerOutputStream* output)
{
    VSmartPtr<VMutableData> data = output->outputStream().cast<VDataOutputStream>()->data();
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

VSmartPtr<VLoggerOutputStream> dataOutput(int32_t level)
{
    VSmartPtr<VLoggerOutputStream> output
        = VLoggerOutputStream::outputWithStream(level, VDataOutputStream::outputStreamWithData(VMutableData::data()));
    // With these two off no default field is left, and a line is just the message and its newline.
    output->m_time = false;
    output->m_object = false;
    return output;
}

// Entries that no output takes are dropped before the mutex; the level that
// decides it follows every change of the outputs, on a logger of its own and
// on the shared one behind logMessage.
TEST(VLoggerTest, EntriesReachOutputsAsTheyComeAndGo)
{
    VSmartPtr<VLogger> logger = bareLogger();
    // An entry that nobody takes must pass quietly, and the outputs added later must not see it.
    logger->log(1, "M", nullptr, "to nobody");
    VSmartPtr<VLoggerOutputStream> warn = dataOutput(1);
    (void)logger->addOutput(warn);
    // The output at level 1 misses this entry and takes the next. The one at level 3 sees only
    // what is logged between its setting and its removal, so "debug again" reaches nobody.
    logger->log(2, "M", nullptr, "info");
    logger->log(1, "M", nullptr, "warn");
    VSmartPtr<VLoggerOutputStream> debug = dataOutput(3);
    logger->setStdErrOutput(debug);
    logger->log(3, "M", nullptr, "debug");
    logger->setStdErrOutput(nullptr);
    logger->log(3, "M", nullptr, "debug again");
    logger->setMemoryLogLines(2);
    // The memory has no upper level here: it keeps an entry at 7, which the stream outputs would
    // refuse.
    logger->log(7, "M", nullptr, "kept by memory");
    EXPECT_EQ(bytesWritten(warn.get()), "warn\n");
    EXPECT_EQ(bytesWritten(debug.get()), "debug\n");
    EXPECT_EQ(logger->memoryLogLines()->count(), 1);

    VSmartPtr<VLogger> shared = VLogger::sharedLogger();
    shared->setDebugOutput(nullptr);
    shared->setMemoryLogLines(0);
    shared->setOSLogLevel(0);
    VSmartPtr<VLoggerOutputStream> sharedOutput = dataOutput(2);
    shared->setStdOutOutput(sharedOutput);
    logMessage("M", nullptr, 3, "dropped");
    logMessage("M", nullptr, 2, "taken");
    VSmartPtr<VLoggerOutputStream> sharedDebug = dataOutput(3);
    // Replacing the output at level 2 with one at level 3 must raise the deciding level at once,
    // or the next debug entry would be dropped like the first one.
    shared->setStdOutOutput(sharedDebug);
    logMessage("M", nullptr, 3, "taken at debug");
    shared->setStdOutOutput(nullptr);
    // The shared logger lives on after this test, so its debug output, memory and system log are
    // switched on again. Later tests read their lines from that memory.
    shared->setDebugOutput(newObject<VLoggerOutputDebug>(consoleTextOutput(), 3, true, true));
    shared->setMemoryLogLines(500);
    shared->setOSLogLevel(1);
    EXPECT_EQ(bytesWritten(sharedOutput.get()), "taken\n");
    EXPECT_EQ(bytesWritten(sharedDebug.get()), "taken at debug\n");
}

// The console output falls silent with the console's verbosity at 0, as the
// console's own lines do, and speaks again when it rises.
TEST(VLoggerTest, TheConsoleOutputHonoursAVerbosityOfZero)
{
    VSmartPtr<VMutableString> text = VMutableString::string();
    VSmartPtr<VTextToString> sink = VTextToString::textOutputWithString(text);
    VSmartPtr<VLoggerOutputDebug> console = newObject<VLoggerOutputDebug>(sink.get(), 3, false, false);
    console->m_time = false;
    console->m_object = false;
    VSmartPtr<VLogger> logger = bareLogger();
    logger->setDebugOutput(console);
    // The verbosity is global to the process; exchange gives the old value, which is put back
    // after the two entries so that other tests are not silenced.
    int32_t before = consoleVerbosity.exchange(0);
    logger->log(1, "M", nullptr, "quiet");
    consoleVerbosity = 3;
    logger->log(1, "M", nullptr, "heard");
    consoleVerbosity = before;
    EXPECT_EQ(std::string(text->UTF8String()), "heard\n");
}

TEST(VLoggerTest, ALoggerLetsGoOfItsOutputsAndLines)
{
    // Whatever the library makes once and keeps for good must exist before the count, or it would
    // look like a leak of this logger.
    VLogger::sharedLogger()->log(3, "Warm", nullptr, "first use of the shared pieces");
    // Made ahead of the baseline for the same reason.
    VString* muted = VSTR("Muted");
    int64_t before = VObject::liveObjectTotal();
    {
        VSmartPtr<VLogger> logger = VLogger::create();
        logger->setDebugOutput(nullptr);
        logger->muteModule(muted);
        for (int i = 0; i < 20; ++i)
            logger->log(3, "Leak", nullptr, "line %d", i);
        logger->setOSLogLevel(2);
        // Shortens a memory that already holds twenty lines, so the old lines have to be let go of
        // too. The logger itself goes at the end of the block, before the total is compared.
        logger->setMemoryLogLines(5);
    }
    EXPECT_EQ(VObject::liveObjectTotal(), before);
}

// Gives empty text when the shared memory is off or holds no line yet.
std::string lastSharedLine()
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    if (!lines || !lines->count())
        return "";
    return lines->lastObject().cast<VString>()->UTF8String();
}

std::string afterModule(const std::string& line)
{
    // Finds the first "] ", which ends the module field once the stamp and thread id are cut off.
    // An entry with an object would leave the pointer field in the result, so the tests here pass
    // a null object.
    size_t end = line.find("] ");
    return end == std::string::npos ? line : line.substr(end + 2);
}

TEST(VLogMessageTest, GlobalCallsGoThroughTheSharedLogger)
{
    VSmartPtr<VLogger> shared = VLogger::sharedLogger();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared, VLogger::sharedLogger());

    logMessage("Global", nullptr, 3, "message %d", 7);
    // The fields before the module take 33 characters: 23 for the stamp, a space, eight for the
    // thread id and another space.
    EXPECT_EQ(afterModule(lastSharedLine().substr(33)), "message 7");
    logAction("Global", nullptr, "clicked %s %d", "button", 3);
    EXPECT_EQ(afterModule(lastSharedLine().substr(33)), "action: clicked button 3");
    logObject("Global", nullptr, 3, VSTR("an object"));
    EXPECT_EQ(afterModule(lastSharedLine().substr(33)), "an object");

    logHexDump("Global", nullptr, 3, "abc", 3);
    EXPECT_EQ(afterModule(lastSharedLine().substr(33)), "0000  616263 abc");

    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = uint8_t(i < 16 ? i : 'A' + i);
    logHexDump("Global", nullptr, 3, bytes, 20);
    VSmartPtr<VMutableArray> lines = shared->memoryLogLines();
    ASSERT_GE(lines->count(), 2);
    // Twenty bytes make two entries, sixteen and four, so the first row is the last line but one.
    // Row offsets are hexadecimal, which makes the second row 0010.
    std::string first = lines->objectAtIndex(lines->count() - 2).cast<VString>()->UTF8String();
    EXPECT_EQ(afterModule(first.substr(33)), "0000  00010203 04050607 08090A0B 0C0D0E0F  ................");
    EXPECT_EQ(afterModule(lastSharedLine().substr(33)), "0010  51525354  QRST");

    std::string last = lastSharedLine();
    logHexDump("Global", nullptr, 3, nullptr, 4);
    logHexDump("Global", nullptr, 3, bytes, 0);
    // Null data or a length of zero logs nothing. The whole line is compared, stamp included, so
    // even an entry with equal text would be likely to show.
    EXPECT_EQ(lastSharedLine(), last);
}

}

/*
 * Runs VHostMach against the live test process and compares its answers with what the C library,
 * the compiler and the test itself already know. Threads, images and processes are gathered
 * through caller-owned arrays or through plain callbacks that receive a context pointer. The
 * thread test follows one worker through listing, suspension, a memory read, resumption and exit,
 * and those steps depend on that order.
 */
#include "host/Mach/VHostMach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(VHostMachTest, SignalAndCodeNamesGoByMeaning)
{
    EXPECT_STREQ(VHostMach::signalName(SIGSEGV), "SIGSEGV");
    EXPECT_STREQ(VHostMach::signalName(SIGBUS), "SIGBUS");
    EXPECT_STREQ(VHostMach::signalName(SIGUSR1), "SIGUSR1");
    EXPECT_STREQ(VHostMach::signalName(SIGABRT), "SIGABRT");
    // Zero is not a signal, so the answer is a null pointer rather than an empty or placeholder
    // string.
    EXPECT_EQ(VHostMach::signalName(0), nullptr);
    EXPECT_STREQ(VHostMach::signalCodeName(SIGSEGV, SEGV_MAPERR), "SEGV_MAPERR");
    // Code 0 has a name for SIGSEGV but none for SIGTRAP further down, so the same code must be
    // looked up per signal.
    EXPECT_STREQ(VHostMach::signalCodeName(SIGSEGV, 0), "SEGV_NOOP");
    EXPECT_STREQ(VHostMach::signalCodeName(SIGILL, ILL_ILLOPC), "ILL_ILLOPC");
    EXPECT_STREQ(VHostMach::signalCodeName(SIGILL, ILL_ILLTRP), "ILL_ILLTRP");
    EXPECT_STREQ(VHostMach::signalCodeName(SIGFPE, FPE_INTDIV), "FPE_INTDIV");
    EXPECT_STREQ(VHostMach::signalCodeName(SIGBUS, BUS_ADRERR), "BUS_ADRERR");
    EXPECT_STREQ(VHostMach::signalCodeName(SIGTRAP, TRAP_BRKPT), "TRAP_BRKPT");
    EXPECT_EQ(VHostMach::signalCodeName(SIGTRAP, 0), nullptr);
    EXPECT_EQ(VHostMach::signalCodeName(SIGABRT, SI_TKILL), nullptr);
    // The order is alphabetical by name, not numeric. The loop bound comes from the class, so this
    // array needs at least kFatalSignalCount entries.
    const int order[] = { SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP };
    for (int i = 0; i < VHostMach::kFatalSignalCount; ++i)
        EXPECT_EQ(VHostMach::fatalSignal(i), order[i]);
}

TEST(VHostMachTest, ThreadsAreListedHeldAndRead)
{
    VHostMach::prepare();
    // Zero means that the worker has not published its id yet.
    std::atomic<int32_t> worker { 0 };
    std::atomic<bool> done { false };
    std::atomic<uint64_t> spins { 0 };
    std::thread thread([&] {
        worker = VHostMach::currentThread();
        while (!done)
            spins.fetch_add(1, std::memory_order_relaxed);
    });
    // Without this wait, an id of 0 could be looked up and suspended in place of the worker.
    while (!worker)
        std::this_thread::yield();
    int32_t threads[256];
    int count = VHostMach::threadList(threads, 256);
    // This thread and the worker are both running, so two is the least possible count.
    ASSERT_GE(count, 2);
    std::vector<int32_t> list(threads, threads + count);
    EXPECT_NE(std::find(list.begin(), list.end(), VHostMach::currentThread()), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), worker.load()), list.end());
    // With room for one id the result is 1: the count tells what was written, not how many threads
    // exist.
    EXPECT_EQ(VHostMach::threadList(threads, 1), 1);

    VHostMach::MachineContext context {};
    ASSERT_TRUE(VHostMach::suspendThread(worker, &context, 5.0));
    // Sampled only after the suspension succeeded, so any later change would mean the worker still
    // runs. The worker touches nothing but atomics in its loop, so it cannot be stopped while
    // owning a lock that the checks below need.
    uint64_t held = spins.load();
    uint64_t word = 0;
    // While held the thread does not run; its stack is readable.
    EXPECT_EQ(spins.load(), held);
    // The context began zeroed, so a nonzero instruction pointer shows that registers were filled
    // in.
    EXPECT_NE(context.rip, 0u);
    EXPECT_TRUE(VHostMach::readMemory(context.rsp, &word, sizeof word));
    VHostMach::resumeThread(worker);
    // Only the worker advances the counter, so a new value proves that it was resumed.
    while (spins.load() == held)
        std::this_thread::yield();
    // The worker loops until this is set; joining first would never return.
    done = true;
    thread.join();
    // A thread that is gone cannot be held.
    EXPECT_FALSE(VHostMach::suspendThread(worker, &context, 0.2));
}

TEST(VHostMachTest, UnmappedMemoryIsAnAnswerNotAFault)
{
    uint64_t word = 0;
    // Addresses 0 and 8 lie in the unmapped lowest page. The read has to return false instead of
    // raising a signal.
    EXPECT_FALSE(VHostMach::readMemory(0, &word, sizeof word));
    EXPECT_FALSE(VHostMach::readMemory(8, &word, sizeof word));
    // Every byte differs, so a partial or misordered copy cannot compare equal.
    uint64_t value = 0x1122334455667788ULL;
    EXPECT_TRUE(VHostMach::readMemory(uint64_t(reinterpret_cast<uintptr_t>(&value)), &word, sizeof word));
    EXPECT_EQ(word, value);
}

// Callback for forEachImage. It appends in visiting order, which the test relies on when it takes
// images[0] as the executable, and copies the path into a string of its own.
void visit(void* context, uint64_t header, uint64_t textEnd, const char* path)
{
    auto* images = static_cast<std::vector<std::tuple<uint64_t, uint64_t, std::string>>*>(context);
    images->emplace_back(header, textEnd, path);
}

TEST(VHostMachTest, ImagesStartWithTheExecutableAndSymbolsResolve)
{
    VHostMach::prepare();
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> images;
    VHostMach::forEachImage(visit, &images);
    ASSERT_FALSE(images.empty());
    char executable[4096];
    ASSERT_TRUE(VHostMach::executablePath(executable, sizeof executable));
    EXPECT_EQ(std::get<2>(images[0]), executable);
    // The executable's header is its ELF header, and this code lies in it.
    uint32_t magic = 0;
    ASSERT_TRUE(VHostMach::readMemory(std::get<0>(images[0]), &magic, 4));
    EXPECT_EQ(memcmp(&magic, "\x7f" "ELF", 4), 0);
    // visit is compiled into the test executable, so its address must fall between the first
    // image's header and the end of its text.
    uint64_t here = uint64_t(reinterpret_cast<uintptr_t>(&visit));
    EXPECT_GE(here, std::get<0>(images[0]));
    EXPECT_LE(here, std::get<1>(images[0]));
    bool libc = false;
    for (const auto& image : images)
        libc = libc || std::get<2>(image).find("libc.so") != std::string::npos;
    EXPECT_TRUE(libc);

    const char* name = nullptr;
    uint64_t start = 0;
    // One byte past the entry makes the lookup find the enclosing function. The start it reports
    // must then be exactly 1 below the address.
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(&getpid)) + 1;
    ASSERT_TRUE(VHostMach::symbolForAddress(address, &name, &start));
    // A substring is enough because one address may carry several names, such as getpid and
    // __getpid.
    EXPECT_NE(std::string(name).find("getpid"), std::string::npos);
    EXPECT_EQ(address - start, 1u);
}

void collect(void* context, pid_t process)
{
    static_cast<std::vector<pid_t>*>(context)->push_back(process);
}

TEST(VHostMachTest, ProcessesByIdAndName)
{
    char name[32];
    ASSERT_TRUE(VHostMach::processName(getpid(), name, sizeof name));
    char expected[32] = {};
    // On Linux the process name is the name of its main thread, so this comparison holds when the
    // test runs on that thread.
    pthread_getname_np(pthread_self(), expected, sizeof expected);
    EXPECT_STREQ(name, expected);
    EXPECT_LE(strlen(name), VHostMach::kProcessNameLength);
    // This number is above the largest process id that Linux hands out, so no process can have it.
    EXPECT_FALSE(VHostMach::processName(0x7ffffff0, name, sizeof name));
    std::vector<pid_t> processes;
    int error = 0;
    ASSERT_EQ(VHostMach::forEachProcess(collect, &processes, &error), 0);
    EXPECT_NE(std::find(processes.begin(), processes.end(), getpid()), processes.end());
    EXPECT_NE(std::find(processes.begin(), processes.end(), getppid()), processes.end());
}

}

/*
 * Gives the crash reporter its view of the process through Linux signals, /proc and the dynamic
 * loader. To read another thread's registers, suspendThread sends it a signal; holdHandler then
 * runs on that thread, saves the registers in the shared gHold and waits there until resumeThread
 * releases it. There is one gHold, so one thread can be held at a time, and prepare must have
 * installed the handler before that. Code meant for a crash handler uses raw system calls, stack
 * buffers and hand-written formatting in place of stdio and the heap.
 */
#include "host/Mach/VHostMach.h"


#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// The signal that holds a thread while its state is read: one of the
// real-time signals no library of the process uses.
int holdSignal()
{
    // SIGRTMIN is a run-time value, since the C library may keep the first real-time signals for
    // itself. That is why this is a function and not a constant.
    return SIGRTMIN + 5;
}

// The mailbox between the thread that asks and the thread that is held. The context is a plain
// struct: the handler fills it before it stores stage 2, and suspendThread reads it after it has
// seen stage 2, so the atomic stage orders the two accesses.
struct HoldState {
    std::atomic<int32_t> target { 0 };
    std::atomic<int> stage { 0 };
    VHostMach::MachineContext context;
};

// 0 idle, 1 asked, 2 held (context saved), 3 released.
HoldState gHold;
// Set by the first call of prepare; suspendThread refuses to work until then.
std::atomic<bool> gPrepared { false };

// The casts from the signed register type keep the bit pattern, so addresses in the upper half
// come out unchanged.
void readContext(const ucontext_t* ucontext, VHostMach::MachineContext* out)
{
    const greg_t* r = ucontext->uc_mcontext.gregs;
    out->rax = uint64_t(r[REG_RAX]);
    out->rbx = uint64_t(r[REG_RBX]);
    out->rcx = uint64_t(r[REG_RCX]);
    out->rdx = uint64_t(r[REG_RDX]);
    out->rdi = uint64_t(r[REG_RDI]);
    out->rsi = uint64_t(r[REG_RSI]);
    out->rbp = uint64_t(r[REG_RBP]);
    out->rsp = uint64_t(r[REG_RSP]);
    out->r8 = uint64_t(r[REG_R8]);
    out->r9 = uint64_t(r[REG_R9]);
    out->r10 = uint64_t(r[REG_R10]);
    out->r11 = uint64_t(r[REG_R11]);
    out->r12 = uint64_t(r[REG_R12]);
    out->r13 = uint64_t(r[REG_R13]);
    out->r14 = uint64_t(r[REG_R14]);
    out->r15 = uint64_t(r[REG_R15]);
    out->rip = uint64_t(r[REG_RIP]);
    out->rflags = uint64_t(r[REG_EFL]);
    // NOTE: Linux packs cs, gs and fs into one word, 16 bits each.
    uint64_t segments = uint64_t(r[REG_CSGSFS]);
    // For example, 0x002B000000000033 gives cs 0x33 and zero for gs and fs; the top 16 bits are
    // dropped.
    out->cs = segments & 0xffff;
    out->gs = (segments >> 16) & 0xffff;
    out->fs = (segments >> 32) & 0xffff;
}

// Runs on the thread to be held, so the context the kernel passes in is the state of the code it
// interrupted.
void holdHandler(int, siginfo_t*, void* signalContext)
{
    // The interrupted code may be about to look at errno, and the calls below can change it, so
    // each way out restores it.
    int savedErrno = errno;
    // Goes on at once unless this thread is the one asked for and the request is still open, for
    // example when the signal arrives after suspendThread has set the stage back to 0.
    if (gHold.target.load() != int32_t(syscall(SYS_gettid)) || gHold.stage.load() != 1) {
        errno = savedErrno;
        return;
    }
    readContext(static_cast<const ucontext_t*>(signalContext), &gHold.context);
    // This must follow the copy of the registers, because the waiting thread reads them as soon as
    // it sees 2.
    gHold.stage.store(2);
    // The thread stays inside the handler, its stack unchanged below this frame, until the stage
    // moves on. Yielding lets other threads run meanwhile.
    while (gHold.stage.load() == 2)
        sched_yield();
    errno = savedErrno;
}

// The monotonic clock doesn't jump when the system time is set, so a timeout keeps its length.
double monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Name {
    int value;
    const char* name;
};

// A linear search; a value that isn't in the table gives null.
const char* lookup(const Name* table, size_t count, int value)
{
    for (size_t i = 0; i < count; ++i) {
        if (table[i].value == value)
            return table[i].name;
    }
    return nullptr;
}

const Name kSignals[] = {
    { SIGHUP, "SIGHUP" }, { SIGINT, "SIGINT" }, { SIGQUIT, "SIGQUIT" }, { SIGILL, "SIGILL" },
    { SIGTRAP, "SIGTRAP" }, { SIGABRT, "SIGABRT" }, { SIGFPE, "SIGFPE" }, { SIGKILL, "SIGKILL" },
    { SIGBUS, "SIGBUS" }, { SIGSEGV, "SIGSEGV" }, { SIGSYS, "SIGSYS" }, { SIGPIPE, "SIGPIPE" },
    { SIGALRM, "SIGALRM" }, { SIGTERM, "SIGTERM" }, { SIGURG, "SIGURG" }, { SIGSTOP, "SIGSTOP" },
    { SIGTSTP, "SIGTSTP" }, { SIGCONT, "SIGCONT" }, { SIGCHLD, "SIGCHLD" }, { SIGTTIN, "SIGTTIN" },
    { SIGTTOU, "SIGTTOU" }, { SIGIO, "SIGIO" }, { SIGXCPU, "SIGXCPU" }, { SIGXFSZ, "SIGXFSZ" },
    { SIGVTALRM, "SIGVTALRM" }, { SIGPROF, "SIGPROF" }, { SIGWINCH, "SIGWINCH" }, { SIGUSR1, "SIGUSR1" },
    { SIGUSR2, "SIGUSR2" },
};

// Each signal has its own table because the code numbers overlap: ILL_ILLOPC, FPE_INTDIV and
// SEGV_MAPERR are all 1.
const Name kIllCodes[] = { { 0, "ILL_NOOP" }, { ILL_ILLOPC, "ILL_ILLOPC" }, { ILL_ILLTRP, "ILL_ILLTRP" },
    { ILL_PRVOPC, "ILL_PRVOPC" }, { ILL_ILLOPN, "ILL_ILLOPN" }, { ILL_ILLADR, "ILL_ILLADR" },
    { ILL_PRVREG, "ILL_PRVREG" }, { ILL_COPROC, "ILL_COPROC" }, { ILL_BADSTK, "ILL_BADSTK" } };
const Name kFpeCodes[] = { { 0, "FPE_NOOP" }, { FPE_FLTDIV, "FPE_FLTDIV" }, { FPE_FLTOVF, "FPE_FLTOVF" },
    { FPE_FLTUND, "FPE_FLTUND" }, { FPE_FLTRES, "FPE_FLTRES" }, { FPE_FLTINV, "FPE_FLTINV" },
    { FPE_FLTSUB, "FPE_FLTSUB" }, { FPE_INTDIV, "FPE_INTDIV" }, { FPE_INTOVF, "FPE_INTOVF" } };
const Name kSegvCodes[] = { { 0, "SEGV_NOOP" }, { SEGV_MAPERR, "SEGV_MAPERR" }, { SEGV_ACCERR, "SEGV_ACCERR" } };
const Name kBusCodes[] = { { 0, "BUS_NOOP" }, { BUS_ADRALN, "BUS_ADRALN" }, { BUS_ADRERR, "BUS_ADRERR" },
    { BUS_OBJERR, "BUS_OBJERR" } };
// Unlike the other tables this one has no entry for 0, so a trap with code 0 has no name.
const Name kTrapCodes[] = { { TRAP_BRKPT, "TRAP_BRKPT" }, { TRAP_TRACE, "TRAP_TRACE" } };

// Filled by prepare so that no lookup is needed during a crash. It is empty until then, which
// visitImage checks.
char gExecutablePath[4096];

// Carries the caller's visitor and context through the loader's single data pointer.
struct ImageWalk {
    VHostMach::ImageVisitor visitor;
    void* context;
    bool first;
};

// Called by the loader once per image. Returning 0 continues the walk, so an image that is skipped
// returns 0 as well.
int visitImage(dl_phdr_info* info, size_t, void* data)
{
    ImageWalk* walk = static_cast<ImageWalk*>(data);
    // The loader reports the program itself first. The flag is cleared before any early return, so
    // that no later image is taken for the program.
    bool program = walk->first;
    walk->first = false;
    uint64_t lowest = UINT64_MAX;
    uint64_t textEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        if (header.p_vaddr < lowest)
            lowest = header.p_vaddr;
        // The end of the highest executable segment; data segments behind the code don't count.
        if ((header.p_flags & PF_X) && header.p_vaddr + header.p_memsz > textEnd)
            textEnd = header.p_vaddr + header.p_memsz;
    }
    // No loadable segment, or none that is executable: there is no code to report.
    if (lowest == UINT64_MAX || textEnd == 0)
        return 0;
    const char* path = info->dlpi_name;
    // The loader usually gives the program an empty name, so the stored path stands in for it.
    if (program && (!path || !*path))
        path = gExecutablePath[0] ? gExecutablePath : "";
    if (!path || !*path)
        return 0;
    uint64_t base = uint64_t(info->dlpi_addr);
    // dlpi_addr is an offset to add to the file's addresses. With offset 0x7f0000000000, lowest 0
    // and code at 0x1000 of size 0x2500, the header is 0x7f0000000000 and the last code address
    // 0x7f00000034ff.
    walk->visitor(walk->context, base + lowest, base + textEnd - 1, path);
    return 0;
}

// Reads a small file whole into the buffer, NUL-ended; its length or -1.
ssize_t readSmallFile(const char* path, char* buffer, size_t size)
{
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    ssize_t total = 0;
    // One byte is kept for the NUL, so a 64-byte buffer takes at most 63 bytes and the rest of a
    // longer file is left unread.
    while (size_t(total) + 1 < size) {
        ssize_t got = read(descriptor, buffer + total, size - 1 - size_t(total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += got;
    }
    close(descriptor);
    buffer[total] = 0;
    return total;
}

// The machine's /proc under the machine root, as a fixed text.
void procPath(char* buffer, size_t size, const char* suffix)
{
    static const char kProc[] = "/proc";
    size_t at = 0;
    // Both loops stop one byte short of the size, so a text that is too long is cut and still ends
    // in NUL.
    for (const char* p = kProc; *p && at + 1 < size; ++p)
        buffer[at++] = *p;
    for (const char* p = suffix; *p && at + 1 < size; ++p)
        buffer[at++] = *p;
    buffer[at] = 0;
}

// Digits come out lowest first and are written back in reverse: 407 is collected as 7, 0, 4. The
// do loop makes zero print as "0", and 24 places are enough for the 20 digits of the largest
// value.
void appendNumber(char* buffer, size_t size, size_t* at, uint64_t value)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (count && *at + 1 < size)
        buffer[(*at)++] = digits[--count];
    buffer[*at] = 0;
}

}

int VHostMach::fatalSignal(int index)
{
    static const int kSignalsInOrder[kFatalSignalCount] = { SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP };
    // An index out of range gives 0, which is no signal.
    return index >= 0 && index < kFatalSignalCount ? kSignalsInOrder[index] : 0;
}

int VHostMach::trapSignal()
{
    return SIGTRAP;
}

const char* VHostMach::signalName(int signal)
{
    return lookup(kSignals, sizeof kSignals / sizeof kSignals[0], signal);
}

const char* VHostMach::signalCodeName(int signal, int code)
{
    switch (signal) {
    case SIGILL:
        return lookup(kIllCodes, sizeof kIllCodes / sizeof kIllCodes[0], code);
    case SIGFPE:
        return lookup(kFpeCodes, sizeof kFpeCodes / sizeof kFpeCodes[0], code);
    case SIGSEGV:
        return lookup(kSegvCodes, sizeof kSegvCodes / sizeof kSegvCodes[0], code);
    case SIGBUS:
        return lookup(kBusCodes, sizeof kBusCodes / sizeof kBusCodes[0], code);
    case SIGTRAP:
        return lookup(kTrapCodes, sizeof kTrapCodes / sizeof kTrapCodes[0], code);
    default:
        return nullptr;
    }
}

void VHostMach::prepare()
{
    // The exchange lets just the first caller through, even when several threads call at once.
    if (gPrepared.exchange(true))
        return;
    (void)executablePath(gExecutablePath, sizeof gExecutablePath);
    struct sigaction action {};
    action.sa_sigaction = holdHandler;
    // SA_SIGINFO makes the kernel pass the context that the handler reads. SA_RESTART resumes many
    // interrupted system calls, so holding a thread disturbs its code less.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(holdSignal(), &action, nullptr);
    // The loader's lock and symbol tables are ready before any crash.
    Dl_info info {};
    (void)dladdr(reinterpret_cast<void*>(&VHostMach::prepare), &info);
}

void VHostMach::contextFromSignal(const void* signalContext, MachineContext* context)
{
    if (signalContext)
        readContext(static_cast<const ucontext_t*>(signalContext), context);
    else
        memset(context, 0, sizeof *context);
}

uint64_t VHostMach::faultAddress(const void* signalInformation)
{
    // The kernel fills in this address for faults such as SIGSEGV and SIGBUS; for a signal sent by
    // a process the field has no such meaning.
    return signalInformation ? uint64_t(reinterpret_cast<uintptr_t>(static_cast<const siginfo_t*>(signalInformation)->si_addr)) : 0;
}

int VHostMach::signalCode(const void* signalInformation)
{
    return signalInformation ? static_cast<const siginfo_t*>(signalInformation)->si_code : 0;
}

int VHostMach::threadList(int32_t* threads, int capacity)
{
    // The directory has one numeric entry per thread. It is read with the raw system call because
    // opendir allocates memory.
    int descriptor = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    int count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, descriptor, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            // Mirrors the kernel's variable-length directory record. The name runs on past its one
            // declared byte up to a NUL, and length is the distance to the next record.
            struct Entry {
                uint64_t inode;
                int64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const Entry* entry = reinterpret_cast<const Entry*>(buffer + offset);
            // Advances before the check below, since its continue would otherwise see the same
            // record for ever.
            offset += entry->length;
            // Passes over "." and "..".
            if (entry->name[0] < '0' || entry->name[0] > '9')
                continue;
            int32_t thread = 0;
            for (const char* p = entry->name; *p >= '0' && *p <= '9'; ++p)
                thread = thread * 10 + (*p - '0');
            if (count < capacity)
                threads[count++] = thread;
        }
    }
    close(descriptor);
    return count;
}

int32_t VHostMach::currentThread()
{
    // The kernel's thread id, the same number that /proc/self/task lists and tgkill takes, and not
    // a pthread_t.
    return int32_t(syscall(SYS_gettid));
}

// After true the thread waits in holdHandler until resumeThread is called, so the caller must make
// that call. It must not pass its own id, because it would then wait for itself.
bool VHostMach::suspendThread(int32_t thread, MachineContext* context, double timeoutSeconds)
{
    // Without the handler installed, the default action of a real-time signal would end the
    // process.
    if (!gPrepared.load())
        return false;
    // The target goes in before the stage, so that an open request is not paired with the previous
    // target.
    gHold.target.store(thread);
    gHold.stage.store(1);
    // Naming the process as well keeps the signal from reaching a thread of another process that
    // has taken over the id.
    if (syscall(SYS_tgkill, getpid(), thread, holdSignal()) != 0) {
        gHold.stage.store(0);
        return false;
    }
    double deadline = monotonicSeconds() + timeoutSeconds;
    while (gHold.stage.load() != 2) {
        if (monotonicSeconds() > deadline) {
            // A late arrival finds the request withdrawn and goes on.
            gHold.stage.store(0);
            return false;
        }
        sched_yield();
    }
    *context = gHold.context;
    return true;
}

// The id is ignored because gHold knows a single held thread. With nothing held the call does
// nothing.
void VHostMach::resumeThread(int32_t)
{
    if (gHold.stage.load() == 2)
        gHold.stage.store(3);
}

// The kernel does the copying, so a bad address comes back as an error instead of raising SIGSEGV.
// Fewer bytes than asked for count as failure.
bool VHostMach::readMemory(uint64_t address, void* buffer, size_t length)
{
    iovec local { buffer, length };
    iovec remote { reinterpret_cast<void*>(uintptr_t(address)), length };
    return syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL) == long(length);
}

void VHostMach::forEachImage(ImageVisitor visitor, void* context)
{
    ImageWalk walk { visitor, context, true };
    dl_iterate_phdr(visitImage, &walk);
}

bool VHostMach::symbolForAddress(uint64_t address, const char** name, uint64_t* start)
{
    Dl_info info {};
    // dladdr can find the image that holds an address and still have no symbol for it, hence the
    // second test. The outputs are written on success alone.
    if (!dladdr(reinterpret_cast<void*>(uintptr_t(address)), &info) || !info.dli_sname)
        return false;
    *name = info.dli_sname;
    *start = uint64_t(reinterpret_cast<uintptr_t>(info.dli_saddr));
    return true;
}

bool VHostMach::executablePath(char* path, size_t size)
{
    if (!size)
        return false;
    // readlink adds no NUL, so one byte is held back for it. A path that is too long is cut.
    ssize_t length = readlink("/proc/self/exe", path, size - 1);
    if (length <= 0) {
        path[0] = 0;
        return false;
    }
    path[length] = 0;
    return true;
}

bool VHostMach::processName(pid_t process, char* name, size_t size)
{
    if (!size)
        return false;
    // Builds a path such as /proc/1234/comm on the stack.
    char path[64];
    size_t at = 0;
    procPath(path, sizeof path, "/");
    at = strlen(path);
    appendNumber(path, sizeof path, &at, uint64_t(process));
    static const char kComm[] = "/comm";
    for (const char* p = kComm; *p && at + 1 < sizeof path; ++p)
        path[at++] = *p;
    path[at] = 0;
    char text[64];
    ssize_t length = readSmallFile(path, text, sizeof text);
    if (length <= 0)
        return false;
    // The kernel ends the name with a newline, which isn't part of it.
    if (text[length - 1] == '\n')
        text[--length] = 0;
    size_t copy = size_t(length) < size - 1 ? size_t(length) : size - 1;
    memcpy(name, text, copy);
    name[copy] = 0;
    return true;
}

int VHostMach::forEachProcess(ProcessVisitor visitor, void* context, int* error)
{
    DIR* directory = opendir("/proc");
    if (!directory) {
        // Saved before any other call can overwrite errno. The caller may pass null if it doesn't
        // want the reason.
        if (error)
            *error = errno;
        return -1;
    }
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        pid_t process = 0;
        const char* p = entry->d_name;
        for (; *p >= '0' && *p <= '9'; ++p)
            process = process * 10 + (*p - '0');
        // The name must be digits to its end; an entry such as "12ab" is passed over.
        if (!*p)
            visitor(context, process);
    }
    closedir(directory);
    return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The task's threads, their registers and stacks, the loaded images and the
// process table, as far as the crash reporter needs them. Everything the
// crash path calls (marked async-signal-safe) uses no heap and no lock of its
// own, so it may run inside a fatal-signal handler; prepare must have run
// first, outside any handler.
class VHostMach {
public:
    // The saved machine state of one thread (x86-64).
    struct MachineContext {
        uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
        uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
        uint64_t rip, rflags, cs, fs, gs;
    };

    // The fatal signals the reporter handles, in the order it installs them:
    // abort, bus error, arithmetic error, illegal instruction, segmentation
    // fault, trap.
    static constexpr int kFatalSignalCount = 6;
    static int fatalSignal(int index);
    // Names by meaning ("SIGSEGV"); null for a signal or code without one.
    static const char* signalName(int signal);
    static const char* signalCodeName(int signal, int code);
    // The trap signal, which the uncaught-exception path raises.
    static int trapSignal();

    // Installs the handler that holds a thread while its state is read.
    // Outside a signal handler; idempotent.
    static void prepare();

    // The context a signal handler received (its third argument). Async-signal-safe.
    static void contextFromSignal(const void* signalContext, MachineContext* context);
    // The faulting address and code of a signal's information. Async-signal-safe.
    static uint64_t faultAddress(const void* signalInformation);
    static int signalCode(const void* signalInformation);

    // The identifiers of the task's threads, in the system's order; the count
    // (at most capacity), or -1. Async-signal-safe.
    static int threadList(int32_t* threads, int capacity);
    static int32_t currentThread();
    // Stops the thread and reads its state; false when it did not stop within
    // the time (it blocks the signal, or is gone). Async-signal-safe; one at a
    // time.
    static bool suspendThread(int32_t thread, MachineContext* context, double timeoutSeconds);
    static void resumeThread(int32_t thread);

    // Reads the task's own memory without faulting: false for an unmapped
    // address. Async-signal-safe.
    static bool readMemory(uint64_t address, void* buffer, size_t length);

    // Each loaded image: its header address, the last address of its code
    // and its path (the executable's full path for the program itself).
    using ImageVisitor = void (*)(void* context, uint64_t header, uint64_t textEnd, const char* path);
    static void forEachImage(ImageVisitor visitor, void* context);
    // The symbol that holds the address and its start; false when none.
    static bool symbolForAddress(uint64_t address, const char** name, uint64_t* start);

    // The executable's path (at most size - 1 bytes, NUL-ended); false when
    // it cannot be read. Outside a signal handler.
    static bool executablePath(char* path, size_t size);

    // The system's command name of the process (at most 15 characters),
    // NUL-ended in name; false when there is no such process. Async-signal-safe.
    static bool processName(pid_t process, char* name, size_t size);
    static constexpr size_t kProcessNameLength = 15;
    // Calls the visitor with every process id; -1 with errno out when the
    // table cannot be read.
    using ProcessVisitor = void (*)(void* context, pid_t process);
    static int forEachProcess(ProcessVisitor visitor, void* context, int* error);
};

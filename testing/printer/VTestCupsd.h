#pragma once

#include <string>
#include <sys/types.h>

// A private CUPS scheduler for the printer tests, on a loopback port of its
// own with its own tree in a temporary folder: ServerBin/backend holds only
// the test backend (this folder's KantoroVirtualPrinter, named by the device
// URI's scheme), the filters are those of cups-filters, TempDir is writable
// by lp, root administers through the scheduler's local certificate, and a
// self-signed certificate made with openssl serves the encryption that the
// clients require. Starting it points this process's libcups at it
// (CUPS_SERVER, CUPS_STATEDIR) and hands the backend the host root and the
// folder where it leaves a copy of each document it is handed.
class VTestCupsd {
public:
    VTestCupsd() = default;
    ~VTestCupsd();
    VTestCupsd(const VTestCupsd&) = delete;
    VTestCupsd& operator=(const VTestCupsd&) = delete;

    // The host root under which the backend finds the virtual-printer
    // socket: this process's own unless set before start (programs that run
    // under a root of their own).
    void setBackendHostRoot(const std::string& root) { m_backendHostRoot = root; }

    // Writes the tree, starts cupsd and waits until it answers.
    bool start();
    void stop();

    int port() const { return m_port; }
    const std::string& root() const { return m_root; }
    // Where the backend leaves a copy of what it was handed: <job>.pdf.
    std::string backendCopyFolder() const { return m_root + "/copies"; }
    // The PPD the scheduler keeps for a queue.
    std::string storedPPD(const std::string& queue) const { return m_root + "/etc/ppd/" + queue + ".ppd"; }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

    // The one scheduler of the test binary, started on first use and stopped
    // at exit: libcups keeps its state folder per thread from the thread's
    // first use, so a thread cannot move to a second scheduler.
    static VTestCupsd& shared();

    // The folder of this file: the backend and the codec.
    static std::string supportFolder();

private:
    bool waitAnswering();

    std::string m_root;
    std::string m_backendHostRoot;
    int m_port = 0;
    pid_t m_process = -1;
};

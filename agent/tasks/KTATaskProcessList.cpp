/*
 * Reads the kernel's process table and sends it as a list of dictionaries in one finished record.
 * run calls readProcessTable, which sizes and reads the table, retries with the lock released in
 * between, and then resolves users and commands through the helpers above it. Status 0 brings the
 * list along, -1 goes out alone, and kCancelled ends run without a record.
 */
#include "agent/tasks/KTATaskProcessList.h"

#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VNumber.h"
#include "foundation/threads/VThread.h"
#include "host/Mach/VHostProcessTable.h"

#include <cerrno>
#include <map>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "KTATaskProcessList";
constexpr size_t kMaxUserRecordBuffer = 1 << 20;

// The user database's name of a user, or "UNKNOWN".
std::string userName(uint32_t user)
{
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        passwd record {};
        passwd* found = nullptr;
        int error = getpwuid_r(uid_t(user), &record, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small. It doubles from 16 KiB and reaches the 1 MiB
        // limit after six rounds; a further ERANGE ends as "UNKNOWN".
        if (error == ERANGE && buffer.size() < kMaxUserRecordBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user id without a record is no error to getpwuid_r: it returns 0 and leaves found
        // null, so both are tested.
        if (error != 0 || !found || !found->pw_name)
            return "UNKNOWN";
        return found->pw_name;
    }
}

// The command of a process: its first argument, or its short name in
// parentheses when it has none that can be read.
std::string command(const VHostProcessTable::Process& process)
{
    std::vector<std::string> arguments;
    if (VHostProcessTable::readArguments(process.pid, &arguments) == 0 && !arguments.empty()
        && !arguments.front().empty())
        return arguments.front();
    return "(" + process.name + ")";
}

// Arguments are bytes; text that is not UTF-8 is read as Mac Roman, which
// takes any byte.
VSmartPtr<VString> text(const std::string& bytes)
{
    if (VSmartPtr<VString> string = VString::stringWithUTF8String(bytes.c_str()))
        return string;
    return VString::stringWithBytes(bytes.data(), bytes.size(), kVStringEncodingMacRoman);
}

}

void KTATaskProcessList::start(const VSmartPtr<VDictionary>&, double)
{
    run();
}

void KTATaskProcessList::cancel()
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    m_cancelled = true;
}

int64_t KTATaskProcessList::readProcessTable(VSmartPtr<VMutableArray>* processes)
{
    VTMutexLocker<VMutexInlineRec> locker(m_lock);
    std::vector<VHostProcessTable::Process> table;
    for (int retries = 0;; ++retries) {
        // Every attempt asks for the size afresh: the table may have grown
        // since the last one.
        size_t capacity = 0;
        if (VHostProcessTable::capacityNeeded(&capacity) != 0) {
            logMessage(kModule, this, 3, "Failure calling sysctl");
            return -1;
        }
        if (VHostProcessTable::readTable(capacity, &table) == 0)
            break;
        // Counted after a failed read, so with kMaxRetries at 1000 there are up to 1001 reads and
        // 1000 waits between them.
        if (retries == kMaxRetries) {
            logMessage(kModule, this, 3, "Failure calling sysctl");
            return -1;
        }
        // cancel needs this lock to set the flag, so holding it through the wait would shut a
        // cancel out.
        m_lock.unlock();
        VThread::sleep(kRetryDelay);
        // Taken again before the flag is read and before any return, because the locker above
        // unlocks when it goes out of scope.
        m_lock.lock();
        if (m_cancelled)
            return kCancelled;
    }
    // Names are remembered per user id for this one call, so many processes of one user cost a
    // single database lookup.
    std::map<uint32_t, std::string> users;
    VSmartPtr<VMutableArray> list = VMutableArray::array();
    for (const VHostProcessTable::Process& process : table) {
        if (process.pid == 0)
            continue;
        auto user = users.find(process.effectiveUser);
        if (user == users.end())
            user = users.emplace(process.effectiveUser, userName(process.effectiveUser)).first;
        VSmartPtr<VMutableDictionary> entry = VMutableDictionary::dictionary();
        entry->setObjectForKey(VNumber::numberWithInt(process.pid), VSTR("pid"));
        entry->setObjectForKey(text(command(process)), VSTR("cmd"));
        entry->setObjectForKey(text(user->second), VSTR("user"));
        // Microseconds as a double: 1700000000 seconds and 250000 microseconds give
        // 1700000000250000, which is below 2^53 and therefore exact.
        double start = double(process.startSeconds) * 1000000.0 + double(process.startMicroseconds);
        entry->setObjectForKey(VNumber::numberWithDouble(start), VSTR("starttime"));
        list->addObject(entry);
    }
    *processes = list;
    return 0;
}

void KTATaskProcessList::run()
{
    VSmartPtr<KTATask> protectedThis(this);
    VSmartPtr<VMutableArray> processes;
    int64_t status = readProcessTable(&processes);
    if (status == kCancelled) {
        logMessage(kModule, this, 3, "task cancelled");
        return;
    }
    VSmartPtr<VMutableDictionary> result = VMutableDictionary::dictionary();
    // On failure processes is still null, so the key is left out and the record carries the status
    // alone.
    if (status == 0)
        result->setObjectForKey(processes, VSTR("processes"));
    result->setObjectForKey(VNumber::numberWithLongLong(status), VSTR("status"));
    fireResult(result, true);
}

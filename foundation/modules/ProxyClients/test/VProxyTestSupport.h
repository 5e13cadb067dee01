#pragma once

#include "foundation/io/VInputStream.h"
#include "foundation/io/VOutputStream.h"
#include "foundation/net/VSocket.h"
#include "foundation/net/VSocketInputStream.h"
#include "foundation/net/VSocketOutputStream.h"
#include "foundation/system/VLogger.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "testing/net/VTestSockets.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One exchange of a fake proxy: the bytes it expects, then the bytes it
// answers with.
struct VFakeProxyStep {
    std::string expect;
    std::string reply;
};

// A proxy in the test's own process on the accepted end of a loopback pair:
// it reads exactly the bytes each step expects, records what it got, and
// answers. A step whose bytes differ ends the script.
class VFakeProxy {
public:
    VFakeProxy(const VSmartPtr<VSocket>& socket, std::vector<VFakeProxyStep> steps)
        : m_input(VSocketInputStream::create(socket))
        , m_output(VSocketOutputStream::create(socket))
        , m_steps(std::move(steps))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~VFakeProxy()
    {
        m_input->cancel();
        m_thread.join();
    }

    // Everything the proxy read, in order.
    std::string received()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_received;
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
        m_thread = std::thread([] {});
    }

private:
    void run()
    {
        for (const VFakeProxyStep& step : m_steps) {
            std::string bytes(step.expect.size(), '\0');
            uint64_t count = 0;
            VResult result = bytes.empty() ? VResult(0) : m_input->readFully(bytes.data(), bytes.size(), &count);
            if (result.m_code < 0)
                bytes.resize(size_t(count));
            {
                std::lock_guard<std::mutex> locker(m_lock);
                m_received += bytes;
            }
            if (result.m_code < 0 || bytes != step.expect)
                return;
            if (!step.reply.empty() && m_output->write(step.reply.data(), step.reply.size()).m_code < 0)
                return;
        }
    }

    VSmartPtr<VInputStream> m_input;
    VSmartPtr<VOutputStream> m_output;
    std::vector<VFakeProxyStep> m_steps;
    std::mutex m_lock;
    std::string m_received;
    std::thread m_thread;
};

inline std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int value : values)
        text.push_back(char(value));
    return text;
}

inline int64_t logLinesHolding(const std::string& text)
{
    VSmartPtr<VMutableArray> lines = VLogger::sharedLogger()->memoryLogLines();
    int64_t count = 0;
    for (int64_t i = 0; lines && i < lines->count(); ++i) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(i));
        const char* utf8 = line ? line->UTF8String() : nullptr;
        if (utf8 && std::string(utf8).find(text) != std::string::npos)
            ++count;
    }
    return count;
}

// Keep-alive GETs with a trivial handler, 64 connections from wrk, against
// the HTTP server on one run loop and libmicrohttpd on one epoll thread; both
// answer the same 200 with the body "hello". The time of a run is the time
// per request (one over wrk's requests per second).
#include "foundation/modules/HTTPProto/VHTTPAsyncServer.h"

#include "foundation/net/VServerSocket.h"
#include "foundation/net/VSocketAddress.h"
#include "foundation/net/VSocketEndpoint.h"
#include "foundation/text/VString.h"

#include <benchmark/benchmark.h>
#include <microhttpd.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Starts a server inside this process, lets the external wrk program load it, and turns the
// printed rate into a benchmark time. Both servers bind a port chosen by the kernel and serve from
// a thread of their own, while the benchmark thread waits for wrk to finish. The two benchmarks
// share the wrk runner and the reporting step, so they differ only in the server.
extern char** environ;

namespace {

// wrk's requests per second for 64 kept-alive connections over a second.
double wrkRequestsPerSecond(int port)
{
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<std::string> arguments
        = { "wrk", "-t", "2", "-c", "64", "-d", "1s", "-H", "Connection: keep-alive", url };
    // These pointers go into the strings of arguments, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int ends[2];
    if (pipe(ends) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes the read end
    // it does not use.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, "wrk", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its own write end, or the read loop below would never see the end of
    // the output.
    close(ends[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while (spawned == 0 && (got = read(ends[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, size_t(got));
    close(ends[0]);
    if (spawned == 0)
        waitpid(child, nullptr, 0);
    size_t at = output.find("Requests/sec:");
    // 13 is the length of "Requests/sec:", and atof skips the blanks after it, so "Requests/sec:
    // 51234.56" gives 51234.56. Output without that label gives 0, which report turns into an
    // error.
    return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 13);
}

void report(benchmark::State& state, double requestsPerSecond)
{
    if (requestsPerSecond <= 0) {
        state.SkipWithError("wrk gave no rate");
        return;
    }
    // A rate of 50000 requests per second is recorded as 0.00002 s, shown as 20 microseconds.
    state.SetIterationTime(1.0 / requestsPerSecond);
    state.counters["requests/s"] = requestsPerSecond;
}

void BM_Ours(benchmark::State& state)
{
    VSmartPtr<VServerSocket> listener
        = VServerSocket::createBound(VSocketEndpoint::create(VSocketAddress::loopbackIPv4(), 0), true);
    if (!listener || listener->listen(1024) < 0) {
        state.SkipWithError("no listener");
        return;
    }
    int port = int(listener->localEndpoint()->port());
    VSmartPtr<VRunLoop> loop = VRunLoop::create();
    VSmartPtr<VHTTPAsyncServer> server = newObject<VHTTPAsyncServer>(VMutableArray::arrayWithObject(listener.get()));
    server->setRequestHandler(
        [](VHTTPAsyncServer*, const VSmartPtr<VHTTPRequest>&) { return VHTTPResponse::responseWithText(VSTR("hello")); });
    server->start(loop);
    std::thread thread([loop] { (void)loop->run(); });
    for (auto _ : state)
        report(state, wrkRequestsPerSecond(port));
    // The loop is stopped and its thread joined first, so the server is stopped when nothing runs
    // on the loop any more.
    loop->stop();
    thread.join();
    server->stop();
}

MHD_Result answer(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*, size_t*,
    void**)
{
    static char body[] = "hello";
    // PERSISTENT means the library does not copy the body, which is why it is static. Queueing
    // takes a reference of its own, so the one held here can be released right after.
    MHD_Response* response = MHD_create_response_from_buffer(5, body, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
}

void BM_Microhttpd(benchmark::State& state)
{
    MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
        &answer, nullptr, MHD_OPTION_CONNECTION_LIMIT, 1024u, MHD_OPTION_END);
    if (!daemon) {
        state.SkipWithError("no daemon");
        return;
    }
    // The daemon was started on port 0, so the port it really got has to be asked for.
    const union MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    int port = info ? int(info->port) : 0;
    for (auto _ : state)
        report(state, wrkRequestsPerSecond(port));
    MHD_stop_daemon(daemon);
}

}

// One iteration is a whole one-second wrk run, and the manual time replaces that second with the
// time per request.
BENCHMARK(BM_Ours)->Name("HTTPServerKeepAliveGET:ours")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Microhttpd)
    ->Name("HTTPServerKeepAliveGET:libmicrohttpd")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

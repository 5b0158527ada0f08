// SPDX-License-Identifier: BSD-3-Clause
// link.cpp: the link family: the request's and the answer's bytes over a Unix stream socket pair
// (link/raw, the bare transfer), the answer as one list over a link of the link library (link/list),
// one call of each program through the host API, launched and installed beforehand (link/call,
// link/qform), whose answers must agree with the bodies run in this process to the bit, the first
// call of a freshly launched program (link/first_call), and the
// making of a loopback TCP link with and without a key (link/connect_tcp), and the printing of an
// answer as linkhost prints it (link/print_text, print_json, print_npy).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/programs.h"
#include "bench/workload.h"
#include "ml32i2.h"

#include "host/host.h"

namespace perf {
namespace {

constexpr int callRow = 0;  // the one row of each program's table

// Moves count bytes through fd; false on an error or an early end.
bool sendAll(int fd, const unsigned char *data, std::size_t count) {
    while (count > 0) {
        const ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, unsigned char *data, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, data, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The request's bytes (r) one way and the answer's bytes back over a connected Unix stream pair, the
// kind of socket that a launched program inherits. The receiver reads into one buffer that it keeps
// from call to call, as the link library keeps a list's block for the next list on the same link:
// the bare cost of moving the bytes.
void rawTransfer(benchmark::State &state) {
    const int n = orderOf(state);
    const std::size_t requestBytes = static_cast<std::size_t>(n) * sizeof(double);
    const std::size_t answerBytes = (static_cast<std::size_t>(n) * n + 1) * sizeof(double);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::vector<unsigned char> request(requestBytes, 1);
    std::thread peer([&] {
        std::vector<unsigned char> in(requestBytes);
        std::vector<unsigned char> answer(answerBytes, 2);
        while (receiveAll(fds[1], in.data(), in.size()) && sendAll(fds[1], answer.data(), answer.size())) {}
    });
    std::vector<unsigned char> answer(answerBytes, 3);
    auto transfer = [&] {
        const bool done =
            sendAll(fds[0], request.data(), request.size()) && receiveAll(fds[0], answer.data(), answerBytes);
        benchmark::DoNotOptimize(answer.data());
        return done;
    };
    if (!transfer()) state.SkipWithError("the transfer failed");
    for (auto _ : state) {
        if (!transfer()) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(requestBytes + answerBytes));
}

MLLink openFd(MLEnvironment env, int fd) {
    std::string name = std::to_string(fd);
    char mode[] = "-linkmode", inherit[] = "inherit", protocol[] = "-linkprotocol", kind[] = "fd",
         nameFlag[] = "-linkname";
    char *argv[] = {mode, inherit, protocol, kind, nameFlag, name.data()};
    int error = 0;
    return MLOpenArgv(env, argv, argv + 6, &error);
}

// The answer's n * n + 1 reals put on one end of a link over a Unix stream socket pair and got whole
// at the other end: the link library's share of a call, beside link/raw.
void linkList(benchmark::State &state) {
    const int n = orderOf(state);
    const int count = n * n + 1;
    const std::vector<double> values(static_cast<std::size_t>(count), 0.25);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    MLEnvironment env = MLInitialize(nullptr);
    MLLink sender = openFd(env, fds[0]);
    MLLink receiver = openFd(env, fds[1]);
    if (sender == nullptr || receiver == nullptr) {
        state.SkipWithError("the links did not open");
        MLDeinitialize(env);
        return;
    }
    std::thread connector([&] { MLConnect(sender); });
    MLConnect(receiver);
    connector.join();
    auto transfer = [&] {
        std::thread writer([&] {
            MLPutRealList(sender, values.data(), count);
            MLEndPacket(sender);
            MLFlush(sender);
        });
        double *data = nullptr;
        int got = 0;
        const bool done =
            MLNextPacket(receiver) == ML_PACKET_REPLY && MLGetRealList(receiver, &data, &got) != 0 && got == count;
        if (done) {
            benchmark::DoNotOptimize(data[count - 1]);
            MLDisownRealList(receiver, data, got);
        }
        MLNewPacket(receiver);
        writer.join();
        return done;
    };
    if (!transfer()) state.SkipWithError(MLErrorMessage(receiver));
    for (auto _ : state) {
        if (!transfer()) {
            state.SkipWithError(MLErrorMessage(receiver));
            break;
        }
    }
    MLClose(sender);
    MLClose(receiver);
    MLDeinitialize(env);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count) *
                            static_cast<std::int64_t>(sizeof(double)));
}

// Takes the answer as the host library hands it over, without holding or printing it.
class AnswerSink : public host::ReplyVisitor {
public:
    explicit AnswerSink(const double *wanted = nullptr) : expected(wanted) {}
    void integer(int) override { ++others; }
    void real(double) override { ++others; }
    void realList(const double *values, int count) override {
        received = count;
        if (expected != nullptr && count > 0) {
            const auto bytes = static_cast<std::size_t>(count) * sizeof(double);
            identical = std::memcmp(values, expected, bytes) == 0;
            worst = relativeDifference(values, expected, static_cast<std::size_t>(count));
        }
    }
    void string(std::string_view) override { ++others; }
    void symbol(std::string_view) override { ++others; }
    void beginNormal(std::string_view, int) override { ++others; }
    void endNormal() override {}
    const double *expected;
    int received = -1;
    int others = 0;
    bool identical = false;
    double worst = std::numeric_limits<double>::infinity();
};

std::vector<host::Expr> callArguments(const std::vector<std::vector<double>> &lists) {
    std::vector<host::Expr> arguments;
    for (const std::vector<double> &list : lists) {
        std::vector<host::Expr> elements;
        elements.reserve(list.size());
        for (double v : list) elements.push_back(host::makeReal(v));
        arguments.push_back(host::makeList(std::move(elements)));
    }
    arguments.push_back(host::makeReal(workloadEps));
    return arguments;
}

// One TrenchM call through the host API to toeplitz_inverse, launched and installed beforehand.
void linkCall(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    const std::vector<host::Expr> arguments = callArguments({r});
    std::string error;
    auto session = host::Session::launch({programPath("toeplitz_inverse")}, host::SessionOptions{}, error);
    if (!session || !session->install()) {
        state.SkipWithError(session ? session->error().c_str() : error.c_str());
        return;
    }
    const std::size_t count = static_cast<std::size_t>(n) * n + 1;
    auto call = [&] {
        AnswerSink sink;
        return session->sendCall(callRow, arguments) && session->receiveReply(sink) &&
               static_cast<std::size_t>(sink.received) == count;
    };
    // Three calls before the timed ones: the first of a size (link/first_call measures it in a fresh
    // program), the second, after which the program makes the block that it then reuses, and the
    // third, which may wait for that block (perf_memory --repeat reports them): what is timed is
    // the steady repeated call.
    constexpr int warmCalls = 3;
    for (int warm = 0; warm < warmCalls; ++warm)
        if (!call()) state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
            break;
        }
    }
    // Once more, compared with the body run in this process: the same bits are expected.
    double *ours = trenchMBody(r.data(), n, workloadEps);
    AnswerSink check(ours);
    if (ours != nullptr && session->sendCall(callRow, arguments) && session->receiveReply(check)) {
        state.counters["rel_diff"] = check.worst;
        state.counters["identical"] = check.identical ? 1 : 0;
    }
    releaseAnswer(ours);
    session->stop();
}

// The first TrenchM call of a freshly launched toeplitz_inverse: each iteration launches and installs
// a program (not timed), times its first call, and stops it (not timed), so that neither side has
// a block or a page of an earlier answer.
void linkFirstCall(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    const std::vector<host::Expr> arguments = callArguments({r});
    const std::size_t count = static_cast<std::size_t>(n) * n + 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        auto session = host::Session::launch({programPath("toeplitz_inverse")}, host::SessionOptions{}, error);
        if (!session || !session->install()) {
            state.SkipWithError(session ? session->error().c_str() : error.c_str());
            break;
        }
        state.ResumeTiming();
        AnswerSink sink;
        const bool ok = session->sendCall(callRow, arguments) && session->receiveReply(sink) &&
                        static_cast<std::size_t>(sink.received) == count;
        state.PauseTiming();
        if (!ok) {
            state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
            break;
        }
        session->stop();
        session.reset();
        state.ResumeTiming();
    }
}

// The answer of TrenchQFM through toeplitz_qform, to check that the body in this process is the
// program's own: its three reals must agree to the bit.
class TripleSink : public AnswerSink {
public:
    void realList(const double *values, int count) override {
        received = count;
        for (int i = 0; i < count && i < qformValues; ++i) got[i] = values[i];
    }
    double got[qformValues] = {};
};

void linkQuadraticForm(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = workloadRow(n);
    const std::vector<double> z = workloadVector(n);
    const std::vector<host::Expr> arguments = callArguments({r, z});
    std::string error;
    auto session = host::Session::launch({programPath("toeplitz_qform")}, host::SessionOptions{}, error);
    if (!session || !session->install()) {
        state.SkipWithError(session ? session->error().c_str() : error.c_str());
        return;
    }
    TripleSink sink;
    auto call = [&] {
        return session->sendCall(callRow, arguments) && session->receiveReply(sink) && sink.received == qformValues;
    };
    if (!call()) state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
            break;
        }
    }
    double ours[qformValues] = {};
    if (trenchQFMBody(r.data(), n, z.data(), n, workloadEps, ours)) {
        state.counters["identical"] = std::memcmp(ours, sink.got, sizeof ours) == 0 ? 1 : 0;
        state.counters["rel_diff"] =
            std::max(relativeDifference(sink.got[0], ours[0]), relativeDifference(sink.got[1], ours[1]));
    }
    session->stop();
}

MLLink openTcp(MLEnvironment env, const char *mode, const std::string &name) {
    char modeFlag[] = "-linkmode", protocolFlag[] = "-linkprotocol", tcp[] = "tcp", nameFlag[] = "-linkname";
    std::string modeText = mode, nameText = name;
    char *argv[] = {modeFlag, modeText.data(), protocolFlag, tcp, nameFlag, nameText.data()};
    int error = 0;
    return MLOpenArgv(env, argv, argv + 6, &error);
}

// The making of a loopback TCP link, open to the end of MLConnect on both sides, without a key and
// with one (keyed: 1 adds the challenge and response of both sides); microseconds per link.
void tcpConnect(benchmark::State &state) {
    const bool keyed = state.range(0) != 0;
    MLEnvironment env = MLInitialize(nullptr);
    char key[ML_KEY_TEXT_BYTES];
    MLNewKey(key, sizeof key);
    for (auto _ : state) {
        MLLink listener = openTcp(env, "listen", "127.0.0.1:0");
        MLLink client = openTcp(env, "connect", "127.0.0.1:" + std::to_string(MLLinkPort(listener)));
        if (listener == nullptr || client == nullptr ||
            (keyed && !(MLSetKey(listener, key) && MLSetKey(client, key)))) {
            state.SkipWithError("no link");
            break;
        }
        int accepted = 0;
        std::thread other([&] { accepted = MLConnect(listener); });
        const int connected = MLConnect(client);
        other.join();
        if (!connected || !accepted) {
            state.SkipWithError(MLErrorMessage(client));
            break;
        }
        MLClose(client);
        MLClose(listener);
    }
    MLDeinitialize(env);
}

// Prints an answer of n * n + 1 reals once per iteration as linkhost prints it: 0 text, 1 JSON (both
// to /dev/null), 2 an .npy file (--output); counted in reals a second.
void printAnswer(benchmark::State &state, int form) {
    const int n = orderOf(state);
    host::RealArray values(static_cast<std::size_t>(n) * n + 1);
    const std::vector<double> r = workloadRow(n);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = r[i % r.size()] / 3.0;
    const host::Expr answer = host::makeRealList(std::move(values));
    std::FILE *sink = std::fopen("/dev/null", "w");
    char folder[] = "/tmp/perf-bench-XXXXXX";
    if (sink == nullptr || ::mkdtemp(folder) == nullptr) {
        if (sink != nullptr) std::fclose(sink);
        state.SkipWithError("no /dev/null or temporary folder");
        return;
    }
    const std::string file = std::string(folder) + "/answer.npy";
    for (auto _ : state) {
        host::StreamPrinter printer(sink, form == 1);
        if (form == 2) printer.setOutput(file);
        printer.expr(answer);
        if (!printer.endLine()) {
            state.SkipWithError(printer.why().c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(host::length(answer)));
    std::fclose(sink);
    std::remove(file.c_str());
    ::rmdir(folder);
}

// The printing families stop at n = 4096 (16 Mi reals): beyond it a text line takes seconds.
constexpr int largestPrintedOrder = 4096;

void addPrinting(const char *name, int form) {
    auto *family = benchmark::RegisterBenchmark(name, [form](benchmark::State &s) { printAnswer(s, form); });
    for (const std::int64_t n : orders())
        if (n <= largestPrintedOrder) family->Arg(n);
    family->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void registerLink() {
    addPrinting("link/print_text", 0);
    addPrinting("link/print_json", 1);
    addPrinting("link/print_npy", 2);
    add("link/raw", rawTransfer);
    add("link/list", linkList);
    benchmark::RegisterBenchmark("link/connect_tcp", tcpConnect)
        ->ArgName("keyed")
        ->Arg(0)
        ->Arg(1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    add("link/call", linkCall);
    add("link/first_call", linkFirstCall);
    add("link/qform", linkQuadraticForm);
}

}  // namespace perf

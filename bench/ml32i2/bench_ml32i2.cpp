// bench_ml32i2.cpp: a list of 16 Mi reals (128 MiB) sent over a link and read back whole, side by
// side with a raw write and read of the same bytes over the same kind of socket (a socketpair and
// loopback TCP). The raw reader reads into a fresh block, as the link's reader does, or (warm:1)
// into one block that it reuses, the best case for a raw transfer. Also the making of a loopback TCP
// link, open to the end of MLConnect on both sides, with and without a key (keyed:1 adds the
// challenge and response of both sides).
#include "ml32i2.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 16 * 1048576 = 16777216 elements, which still fits the int count that the link calls take, so
// the casts from std::size_t below lose nothing.
constexpr std::size_t listLength = 16u << 20;
constexpr std::size_t listBytes = listLength * sizeof(double);

// Built on the first call and kept for the whole process, so both transfer benchmarks send the
// same values 0, 0.5, 1.0 and so on. Each calls it before its timed loop, which keeps the filling
// out of the measurement.
const std::vector<double> &sample() {
    static const std::vector<double> v = [] {
        std::vector<double> x(listLength);
        for (std::size_t i = 0; i < listLength; ++i) x[i] = static_cast<double>(i) * 0.5;
        return x;
    }();
    return v;
}

// A connected pair of stream sockets of the given kind.
bool socketPair(bool tcp, int fds[2]) {
    if (!tcp) return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then writes the real
    // port into a, which the connect below needs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this connection from the listen backlog before accept is called, so one
    // thread can make both ends in turn.
    if (connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    fds[1] = accept(listener, nullptr, nullptr);
    close(listener);
    int one = 1;
    // Without Nagle's algorithm a small last segment is sent at once instead of waiting for an
    // acknowledgement.
    setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fds[1] >= 0;
}

void rawTransfer(benchmark::State &state) {
    const bool tcp = state.range(0) != 0;
    const bool warm = state.range(1) != 0;
    int fds[2];
    if (!socketPair(tcp, fds)) {
        state.SkipWithError("no sockets");
        return;
    }
    // Filling with 1 touches each page before the timing starts, so the warm reader pays for no
    // first-touch page faults. The cold case leaves this vector empty.
    std::vector<unsigned char> reused(warm ? listBytes : 0, 1);
    const auto *src = reinterpret_cast<const unsigned char *>(sample().data());
    for (auto _ : state) {
        // The writer needs its own thread: 128 MiB is far more than the socket buffers hold, so a
        // single thread would block in write with nobody reading.
        std::thread writer([&] {
            for (std::size_t done = 0; done < listBytes;) {
                // A stream write may take only part of what is offered, so done moves on by what
                // was accepted; the read loop below does the same.
                const ssize_t n = write(fds[0], src + done, listBytes - done);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        });
        // The cold block is allocated and freed inside the timed loop, so its page faults count as
        // part of the transfer.
        auto *dst = warm ? reused.data() : static_cast<unsigned char *>(std::malloc(listBytes));
        for (std::size_t done = 0; done < listBytes;) {
            const ssize_t n = read(fds[1], dst + done, listBytes - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(dst[listBytes - 1]);
        if (!warm) std::free(dst);
        // Joined before the next iteration, so two writers never mix their bytes on the same
        // socket.
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(listBytes));
    close(fds[0]);
    close(fds[1]);
}

// The options sit in local char arrays because argv holds pointers to non-const char, and argv + 6
// is one past the last of the six entries.
MLLink openFd(MLEnvironment env, int fd) {
    std::string name = std::to_string(fd);
    char mode[] = "-linkmode", inherit[] = "inherit", protocol[] = "-linkprotocol", kind[] = "fd",
         nameFlag[] = "-linkname";
    char *argv[] = {mode, inherit, protocol, kind, nameFlag, name.data()};
    int error = 0;
    return MLOpenArgv(env, argv, argv + 6, &error);
}

void linkTransfer(benchmark::State &state) {
    const bool tcp = state.range(0) != 0;
    int fds[2];
    if (!socketPair(tcp, fds)) {
        state.SkipWithError("no sockets");
        return;
    }
    MLEnvironment env = MLInitialize(nullptr);
    MLLink a = openFd(env, fds[0]);
    MLLink b = openFd(env, fds[1]);
    // The two ends connect at the same time, one on a helper thread, since both belong to this
    // process and each may wait for the other.
    std::thread connector([&] { MLConnect(a); });
    MLConnect(b);
    connector.join();
    const std::vector<double> &v = sample();
    for (auto _ : state) {
        std::thread writer([&] {
            MLPutRealList(a, v.data(), static_cast<int>(v.size()));
            MLEndPacket(a);
        });
        double *data = nullptr;
        int n = 0;
        // The tests run in order and stop at the first that fails: a reply packet, then a real
        // list, then its full length. The failing path joins the writer before it breaks, because
        // destroying a joinable std::thread ends the process.
        if (MLNextPacket(b) != ML_PACKET_REPLY || !MLGetRealList(b, &data, &n) || n != static_cast<int>(listLength)) {
            state.SkipWithError(MLErrorMessage(b));
            writer.join();
            break;
        }
        benchmark::DoNotOptimize(data[listLength - 1]);
        // Hands the list's block back to the link, so data must not be read after this line.
        MLDisownRealList(b, data, n);
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(listBytes));
    MLClose(a);
    MLClose(b);
    MLDeinitialize(env);
}

MLLink openTcp(MLEnvironment env, const char *mode, const std::string &name) {
    char modeFlag[] = "-linkmode", protocolFlag[] = "-linkprotocol", tcp[] = "tcp", nameFlag[] = "-linkname";
    // Copies give writable text for argv; they live until MLOpenArgv returns.
    std::string modeText = mode, nameText = name;
    char *argv[] = {modeFlag, modeText.data(), protocolFlag, tcp, nameFlag, nameText.data()};
    int error = 0;
    return MLOpenArgv(env, argv, argv + 6, &error);
}

void tcpConnect(benchmark::State &state) {
    const bool keyed = state.range(0) != 0;
    MLEnvironment env = MLInitialize(nullptr);
    char key[ML_KEY_TEXT_BYTES];
    // One key is made before the loop and serves every iteration, so making it is not timed.
    MLNewKey(key, sizeof key);
    for (auto _ : state) {
        MLLink listener = openTcp(env, "listen", "127.0.0.1:0");
        MLLink client = openTcp(env, "connect", "127.0.0.1:" + std::to_string(MLLinkPort(listener)));
        // Both ends get the same key before either calls MLConnect; with keyed:0 the short circuit
        // skips MLSetKey.
        if (listener == nullptr || client == nullptr ||
            (keyed && !(MLSetKey(listener, key) && MLSetKey(client, key)))) {
            state.SkipWithError("no link");
            break;
        }
        int accepted = 0;
        // accepted is written on this thread and read only after the join, so it needs no lock.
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

}  // namespace

BENCHMARK(tcpConnect)
    ->Name("link_tcp_connect")
    ->ArgName("keyed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// The product gives four runs, each socket kind with a fresh and a reused block. Wall time is used
// because the writing happens on another thread, which the main thread's CPU time would leave out.
BENCHMARK(rawTransfer)
    ->Name("raw_16Mi_reals")
    ->ArgNames({"tcp", "warm"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(linkTransfer)
    ->Name("link_16Mi_reals")
    ->ArgName("tcp")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();

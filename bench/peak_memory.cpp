// SPDX-License-Identifier: BSD-3-Clause
// peak_memory.cpp: the peak resident memory of each program over one call, against the 8 n^2 bytes of
// one n x n matrix of doubles, and that of the host (this process) over the same call. Each program is
// launched and installed through the host API, called once, and its high-water mark (VmHWM of
// /proc/PID/status) is read while it still runs, before the stop. The host's own high-water mark is
// reset just before the call (clear_refs), so that its peak is the call's.
// The time of that first call is printed too, on a process that has never mapped a large block,
// and beside it the median of --repeat further calls in the same process, the first of them alone
// (second_call_ms), and the peaks over every call.
// Usage: perf_memory [--n N] [--transport inherit|tcp] [--repeat K] [--read] [--only inverse|qform]
//   (default n = 4096 over the inherited socket pair, no repeats); --read reads the whole answer on
//   the host side once, so that its pages count too. Prints one JSON object per program.
// With --in-process, the core's two whole-answer functions are measured instead, each in a child of
// this process, without a link: the body's own peak and time (the answer's storage included).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/programs.h"
#include "bench/workload.h"
#include "core/toeplitz_steps.h"
#include "host/host.h"

namespace {

constexpr int defaultOrder = 4096;
constexpr int smallestOrder = 2;
constexpr int largestOrder = 46340;  // the largest n whose n * n + 1 reals fit a list
constexpr long kibibyte = 1024;
constexpr double memoryShare = 0.9;  // of MemAvailable, at most, for one in-process matrix

// A "Name: value kB" field of a /proc file in bytes; -1 when it cannot be read.
long fieldBytes(const std::string &file, const char *field) {
    std::ifstream in(file);
    std::string line;
    const std::size_t fieldLength = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, fieldLength, field) == 0 && line.size() > fieldLength && line[fieldLength] == ':')
            return std::strtol(line.c_str() + fieldLength + 1, nullptr, 10) * kibibyte;
    }
    return -1;
}

// A field of /proc/PID/status in bytes (the file gives kB; pid 0 is this process); -1 when it
// cannot be read.
long statusBytes(long pid, const char *field) {
    return fieldBytes(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status", field);
}

class CountSink : public host::ReplyVisitor {
public:
    explicit CountSink(bool readAll) : read(readAll) {}
    void integer(int) override {}
    void real(double) override {}
    void realList(const double *values, int count) override {
        received = count;
        if (!read) return;
        std::uint64_t mix = 0;  // every value read once, as a host that uses the answer would
        for (int i = 0; i < count; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &values[i], sizeof bits);
            mix = mix * 31 + bits;
        }
        checksum = mix;
        hostRssWhileHeld = statusBytes(0, "VmRSS");
        hostShmemWhileHeld = statusBytes(0, "RssShmem");
    }
    void string(std::string_view) override {}
    void symbol(std::string_view) override {}
    void beginNormal(std::string_view, int) override {}
    void endNormal() override {}
    bool read;
    int received = -1;
    std::uint64_t checksum = 0;
    long hostRssWhileHeld = -1;
    long hostShmemWhileHeld = -1;
};

host::Expr realList(const std::vector<double> &values) {
    std::vector<host::Expr> elements;
    elements.reserve(values.size());
    for (double v : values) elements.push_back(host::makeReal(v));
    return host::makeList(std::move(elements));
}

// Resets this process's high-water mark to its current resident size.
void resetOwnPeak() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

struct Options {
    int n = defaultOrder;
    host::Transport transport = host::Transport::inherit;
    int repeat = 0;
    bool read = false;
    const char *only = nullptr;
    bool inProcess = false;
};

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool measure(const char *program, const std::vector<host::Expr> &arguments, int expected, const Options &o) {
    std::string error;
    host::SessionOptions sessionOptions;
    sessionOptions.transport = o.transport;
    auto session = host::Session::launch({perf::programPath(program)}, sessionOptions, error);
    if (!session || !session->install()) {
        std::fprintf(stderr, "perf_memory: %s: %s\n", program, session ? session->error().c_str() : error.c_str());
        return false;
    }
    const long before = statusBytes(session->pid(), "VmHWM");
    const long hostBefore = statusBytes(0, "VmRSS");
    resetOwnPeak();
    CountSink sink(o.read);
    const auto start = std::chrono::steady_clock::now();
    const bool called = session->sendCall(0, arguments) && session->receiveReply(sink) && sink.received == expected;
    const double callMs = msSince(start);
    const long hostPeak = statusBytes(0, "VmHWM");
    const long peak = statusBytes(session->pid(), "VmHWM");
    if (!called) std::fprintf(stderr, "perf_memory: %s: %s\n", program, session->error().c_str());
    std::vector<double> repeats;
    bool sameBits = true;
    for (int k = 0; called && k < o.repeat; ++k) {
        CountSink again(o.read);
        const auto t = std::chrono::steady_clock::now();
        if (!session->sendCall(0, arguments) || !session->receiveReply(again) || again.received != expected) {
            std::fprintf(stderr, "perf_memory: %s: repeat: %s\n", program, session->error().c_str());
            break;
        }
        repeats.push_back(msSince(t));
        sameBits = sameBits && again.checksum == sink.checksum;
    }
    // Over every call: the program's peak, and the host's (from its level before the first call).
    const long peakAll = statusBytes(session->pid(), "VmHWM");
    const long hostPeakAll = statusBytes(0, "VmHWM");
    session->stop();
    if (!called || peak < 0) return false;
    const double matrixBytes = 8.0 * o.n * o.n;
    const double secondMs = repeats.empty() ? -1 : repeats.front();  // the first repeat, before sorting
    const double thirdMs = repeats.size() < 2 ? -1 : repeats[1];
    double repeatMs = -1;
    if (!repeats.empty()) {
        std::sort(repeats.begin(), repeats.end());
        repeatMs = repeats[repeats.size() / 2];
    }
    std::printf("{\"program\": \"%s\", \"n\": %d, \"transport\": \"%s\", \"peak_bytes\": %ld, "
                "\"peak_before_call_bytes\": %ld, \"matrix_bytes\": %.0f, \"ratio\": %.4f, \"first_call_ms\": %.3f, "
                "\"repeated_call_ms\": %.3f, \"repeats\": %zu, \"host_start_bytes\": %ld, \"host_peak_bytes\": %ld, "
                "\"host_ratio\": %.4f, \"host_read\": %s, \"host_rss_holding_bytes\": %ld, "
                "\"host_shmem_holding_bytes\": %ld, \"repeats_same_bits\": %s, \"second_call_ms\": %.3f, "
                "\"third_call_ms\": %.3f, \"ratio_all_calls\": %.4f, \"host_ratio_all_calls\": %.4f}\n",
                program, o.n, o.transport == host::Transport::tcp ? "tcp" : "inherit", peak, before, matrixBytes,
                static_cast<double>(peak) / matrixBytes, callMs, repeatMs, repeats.size(), hostBefore, hostPeak,
                static_cast<double>(hostPeak - hostBefore) / matrixBytes, o.read ? "true" : "false",
                sink.hostRssWhileHeld, sink.hostShmemWhileHeld, sameBits ? "true" : "false", secondMs, thirdMs,
                static_cast<double>(peakAll) / matrixBytes,
                static_cast<double>(hostPeakAll - hostBefore) / matrixBytes);
    std::fflush(stdout);
    return true;
}

// A field of /proc/meminfo in bytes (the file gives kB); -1 when it cannot be read.
long meminfoBytes(const char *field) { return fieldBytes("/proc/meminfo", field); }

// One whole-answer function in a child process: its time and the child's high-water mark.
bool measureInProcess(const char *name, int n, bool inverse) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const std::vector<double> r = perf::workloadRow(n);
        const std::vector<double> z = perf::workloadVector(n);
        const long before = statusBytes(0, "VmHWM");
        const auto start = std::chrono::steady_clock::now();
        int status = toeplitzStatusNoMemory;
        if (inverse) {
            Vector answer = newVector(n * n + 1);  // the answer's n * n + 1 reals, status last
            if (answer != nullptr) status = toeplitzInverse(r.data(), n, perf::workloadEps, answer);
            freeVector(answer);
        } else {
            double S = 0.0, L = 0.0;
            status = toeplitzQuadraticForm(r.data(), n, z.data(), n, perf::workloadEps, &S, &L);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const long peak = statusBytes(0, "VmHWM");
        const double matrixBytes = 8.0 * n * n;
        std::printf("{\"program\": \"%s\", \"n\": %d, \"status\": %d, \"peak_bytes\": %ld, "
                    "\"peak_before_call_bytes\": %ld, \"matrix_bytes\": %.0f, \"ratio\": %.4f, \"call_ms\": %.3f}\n",
                    name, n, status, peak, before, matrixBytes, static_cast<double>(peak) / matrixBytes, ms);
        std::fflush(stdout);
        _exit(status == toeplitzStatusSuccess ? 0 : 1);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child) return false;
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// The core's two functions at order n, unless the machine cannot hold the matrix now: that would
// only wake the OOM killer.
int measureCore(int n) {
    const long available = meminfoBytes("MemAvailable");
    if (available > 0 && 8.0 * n * n > memoryShare * static_cast<double>(available)) {
        std::fprintf(stderr, "perf_memory: 8 n^2 = %.1f GB exceeds %.0f%% of the %.1f GB available now\n", 8e-9 * n * n,
                     100 * memoryShare, 1e-9 * static_cast<double>(available));
        return 1;
    }
    bool ok = measureInProcess("toeplitzInverse", n, true);
    ok = measureInProcess("toeplitzQuadraticForm", n, false) && ok;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (std::strcmp(argv[i], "--n") == 0 && more) {
            o.n = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--repeat") == 0 && more) {
            o.repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--transport") == 0 && more) {
            const char *t = argv[++i];
            if (std::strcmp(t, "tcp") == 0) {
                o.transport = host::Transport::tcp;
            } else if (std::strcmp(t, "inherit") != 0) {
                std::fprintf(stderr, "perf_memory: --transport inherit or tcp\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--read") == 0) {
            o.read = true;
        } else if (std::strcmp(argv[i], "--in-process") == 0) {
            o.inProcess = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && more) {
            o.only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: perf_memory [--n N] [--transport inherit|tcp] [--repeat K] [--read] "
                                 "[--only inverse|qform] [--in-process]\n");
            return 2;
        }
    }
    if (o.n < smallestOrder || o.n > largestOrder || o.repeat < 0) {
        std::fprintf(stderr, "perf_memory: n must lie in [%d, %d]\n", smallestOrder, largestOrder);
        return 2;
    }
    if (o.inProcess) return measureCore(o.n);
    const std::vector<double> r = perf::workloadRow(o.n);
    const std::vector<double> z = perf::workloadVector(o.n);
    const host::Expr eps = host::makeReal(perf::workloadEps);
    bool ok = true;
    if (o.only == nullptr || std::strcmp(o.only, "inverse") == 0)
        ok = measure("toeplitz_inverse", {realList(r), eps}, o.n * o.n + 1, o) && ok;
    if (o.only == nullptr || std::strcmp(o.only, "qform") == 0)
        ok = measure("toeplitz_qform", {realList(r), realList(z), eps}, 3, o) && ok;
    return ok ? 0 : 1;
}

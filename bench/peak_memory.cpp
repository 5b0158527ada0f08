// peak_memory.cpp: the peak resident memory of each program over one call, against the 8 n^2 bytes of
// one n x n matrix of doubles. Each program is launched and installed through the host API, called
// once, and its high-water mark (VmHWM of /proc/PID/status) is read while it still runs, before the stop.
// The time of that call is printed too: a program's first call, on a process that has never mapped
// a large block, which the repeated calls of perf_bench do not show.
// With --in-process, the core's two whole-answer functions are measured instead, each in a child of
// this process, without a link: the body's own peak and time at orders the link cannot carry yet.
// Usage: perf_memory [--n N] [--in-process]   (default 4096); prints one JSON object per program.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "core/toeplitz.h"
#include "host/host.h"

namespace {

constexpr int defaultOrder = 4096;
constexpr int smallestOrder = 2;
constexpr int largestOrder = 16384;           // through the link: its longest list of reals
constexpr int largestInProcessOrder = 46340;  // n * n + 1 reals must fit an int
constexpr double memoryShare = 0.9;           // of MemAvailable, at most, for one in-process matrix
constexpr long kibibyte = 1024;
constexpr std::size_t selfPathBytes = 4096;  // this tool's own path, to find the programs beside it

std::string programPath(const char *program) {
    char self[selfPathBytes];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return program;
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/') + 1) + program;
}

// A field of a /proc file that counts in kB (status, meminfo), in bytes; -1 when it cannot be read.
long fieldBytes(const std::string &path, const char *field) {
    std::ifstream in(path);
    std::string line;
    const std::size_t fieldLength = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, fieldLength, field) == 0 && line.size() > fieldLength && line[fieldLength] == ':')
            return std::strtol(line.c_str() + fieldLength + 1, nullptr, 10) * kibibyte;
    }
    return -1;
}

long statusBytes(long pid, const char *field) { return fieldBytes("/proc/" + std::to_string(pid) + "/status", field); }

class CountSink : public host::ReplyVisitor {
public:
    void integer(int) override {}
    void real(double) override {}
    void realList(const double *, int count) override { received = count; }
    void string(std::string_view) override {}
    void symbol(std::string_view) override {}
    void beginNormal(std::string_view, int) override {}
    void endNormal() override {}
    int received = -1;
};

host::Expr realList(const std::vector<double> &values) {
    std::vector<host::Expr> elements;
    elements.reserve(values.size());
    for (double v : values) elements.push_back(host::makeReal(v));
    return host::makeList(std::move(elements));
}

bool measure(const char *program, const std::vector<host::Expr> &arguments, int expected, int n) {
    std::string error;
    auto session = host::Session::launch({programPath(program)}, host::SessionOptions{}, error);
    if (!session || !session->install()) {
        std::fprintf(stderr, "perf_memory: %s: %s\n", program, session ? session->error().c_str() : error.c_str());
        return false;
    }
    const long before = statusBytes(session->pid(), "VmHWM");
    CountSink sink;
    const auto start = std::chrono::steady_clock::now();
    const bool called = session->sendCall(0, arguments) && session->receiveReply(sink) && sink.received == expected;
    const double callMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusBytes(session->pid(), "VmHWM");
    if (!called) std::fprintf(stderr, "perf_memory: %s: %s\n", program, session->error().c_str());
    session->stop();
    if (!called || peak < 0) return false;
    const double matrixBytes = 8.0 * n * n;
    std::printf("{\"program\": \"%s\", \"n\": %d, \"peak_bytes\": %ld, \"peak_before_call_bytes\": %ld, "
                "\"matrix_bytes\": %.0f, \"ratio\": %.4f, \"first_call_ms\": %.3f}\n",
                program, n, peak, before, matrixBytes, static_cast<double>(peak) / matrixBytes, callMs);
    return true;
}

// One whole-answer function in a child process: its time and the child's high-water mark.
bool measureInProcess(const char *name, int n, bool inverse) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const std::vector<double> r = perf::workloadRow(n);
        const std::vector<double> z = perf::workloadVector(n);
        const long before = statusBytes(getpid(), "VmHWM");
        const auto start = std::chrono::steady_clock::now();
        int status = statusNoMemory;
        if (inverse) {
            Vector answer = newVector(n * n + 1);  // as toeplitz_inverse makes it
            if (answer != nullptr) status = toeplitzInverse(r.data(), n, perf::workloadEps, answer);
            freeVector(answer);
        } else {
            double S = 0.0, L = 0.0;
            status = toeplitzQuadraticForm(r.data(), n, z.data(), n, perf::workloadEps, &S, &L);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const long peak = statusBytes(getpid(), "VmHWM");
        const double matrixBytes = 8.0 * n * n;
        std::printf("{\"program\": \"%s\", \"n\": %d, \"status\": %d, \"peak_bytes\": %ld, "
                    "\"peak_before_call_bytes\": %ld, \"matrix_bytes\": %.0f, \"ratio\": %.4f, \"call_ms\": %.3f}\n",
                    name, n, status, peak, before, matrixBytes, static_cast<double>(peak) / matrixBytes, ms);
        std::fflush(stdout);
        _exit(status == statusSuccess ? 0 : 1);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child) return false;
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    int n = defaultOrder;
    bool inProcess = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--in-process") == 0) {
            inProcess = true;
        } else {
            std::fprintf(stderr, "usage: perf_memory [--n N] [--in-process]\n");
            return 2;
        }
    }
    const int largest = inProcess ? largestInProcessOrder : largestOrder;
    if (n < smallestOrder || n > largest) {
        std::fprintf(stderr, "perf_memory: n must lie in [%d, %d]\n", smallestOrder, largest);
        return 2;
    }
    if (inProcess) {
        // A matrix that the machine cannot hold now is not attempted: it would only wake the OOM killer.
        const long available = fieldBytes("/proc/meminfo", "MemAvailable");
        if (available > 0 && 8.0 * n * n > memoryShare * static_cast<double>(available)) {
            std::fprintf(stderr, "perf_memory: 8 n^2 = %.1f GB exceeds %.0f%% of the %.1f GB available now\n",
                         8e-9 * n * n, 100 * memoryShare, 1e-9 * static_cast<double>(available));
            return 1;
        }
        bool ok = measureInProcess("toeplitzInverse", n, true);
        ok = measureInProcess("toeplitzQuadraticForm", n, false) && ok;
        return ok ? 0 : 1;
    }
    const std::vector<double> r = perf::workloadRow(n);
    const std::vector<double> z = perf::workloadVector(n);
    const host::Expr eps = host::makeReal(perf::workloadEps);
    bool ok = measure("toeplitz_inverse", {realList(r), eps}, n * n + 1, n);
    ok = measure("toeplitz_qform", {realList(r), realList(z), eps}, 3, n) && ok;
    return ok ? 0 : 1;
}

// perf_bench.cpp: the side-by-side timings of the two call bodies against their peers, for one order n
// per run of a family: the TrenchM body against the dense LAPACK inverse (dpotrf, dpotri, then the
// lower triangle mirrored) and the memory floor; the TrenchQFM body against the LAPACK Cholesky solve
// with its log-determinant; and one TrenchM call through the host API against a raw transfer of the
// same bytes over the same kind of socket. Each family that has a peer reports, as the counter
// rel_diff, the largest relative difference between the two answers (see docs/performance.md).
// Every family runs its work once, untimed, before it is timed: the first large fresh blocks of a
// process may wait for the kernel to gather huge pages, a cost that perf_memory's first call shows.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/perf/bodies.h"
#include "bench/perf/workload.h"
#include "core/toeplitz.h"

#if TL_PERF_HAVE_HOST
#include "host/host.h"
#endif

namespace {

using perf::workloadEps;

constexpr int smallestOrder = 256;
constexpr int largestOrder = 8192;
constexpr std::size_t hugePageBytes = std::size_t{2} << 20;
constexpr int callRow = 0;                   // the one row of each program's table
constexpr std::size_t selfPathBytes = 4096;  // the bench's own path, to find the programs beside it

constexpr int largestChosenOrder = 46340;  // --orders: the largest n whose answer fits one list

std::vector<std::int64_t> chosenOrders;  // --orders N,N,...: these instead of the powers of two

std::vector<std::int64_t> orders() {
    if (!chosenOrders.empty()) return chosenOrders;
    std::vector<std::int64_t> all;
    for (int n = smallestOrder; n <= largestOrder; n *= 2) all.push_back(n);
    return all;
}

// Takes "--orders N,N,..." out of the arguments; false when it is malformed.
bool takeOrders(int &argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--orders=", 9) != 0) continue;
        for (const char *p = argv[i] + 9; *p != '\0';) {
            char *end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p || n < 2 || n > largestChosenOrder) return false;
            chosenOrders.push_back(n);
            p = *end == ',' ? end + 1 : end;
            if (*end != ',' && *end != '\0') return false;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return true;
}

int orderOf(const benchmark::State &state) { return static_cast<int>(state.range(0)); }

// Largest |a - b| over the largest |b|: a norm-wise relative difference, so that tiny elements of
// the inverse do not dominate it.
double relativeDifference(const double *a, const double *b, std::size_t count) {
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return scale > 0.0 ? worst / scale : worst;
}

double relativeDifference(double a, double b) { return b != 0.0 ? std::fabs(a - b) / std::fabs(b) : std::fabs(a - b); }

// ---- Memory floor ---------------------------------------------------------------------------------

enum class Pages { small, huge };

// Maps bytes of fresh anonymous memory, writes every byte once and unmaps it.
bool writeFresh(std::size_t bytes, Pages pages) {
    const std::size_t slack = pages == Pages::huge ? hugePageBytes : 0;
    void *mapped = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    auto *start = static_cast<unsigned char *>(mapped);
    if (pages == Pages::huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        start += (hugePageBytes - address % hugePageBytes) % hugePageBytes;
        madvise(start, bytes, MADV_HUGEPAGE);
    } else {
        madvise(start, bytes, MADV_NOHUGEPAGE);
    }
    std::memset(start, 0x3F, bytes);
    benchmark::DoNotOptimize(start);
    benchmark::ClobberMemory();
    munmap(mapped, bytes + slack);
    return true;
}

// The bytes that the TrenchM body must write at least once: B and the answer.
std::size_t floorBytes(int n) {
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    return cells * sizeof(double) + (cells + 1) * sizeof(double);
}

void floorFresh(benchmark::State &state, Pages pages) {
    const int n = orderOf(state);
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    writeFresh(cells * sizeof(double), pages);
    for (auto _ : state) {
        if (!writeFresh(cells * sizeof(double), pages) || !writeFresh((cells + 1) * sizeof(double), pages)) {
            state.SkipWithError("mmap refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(floorBytes(n)));
}

void floorTouched(benchmark::State &state) {
    const int n = orderOf(state);
    std::vector<unsigned char> block(floorBytes(n), 1);
    for (auto _ : state) {
        std::memset(block.data(), 0x3F, block.size());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(block.size()));
}

// ---- The call bodies ------------------------------------------------------------------------------

void inverseBody(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = perf::workloadRow(n);
    perf::releaseAnswer(perf::trenchMBody(r.data(), n, workloadEps));
    for (auto _ : state) {
        double *answer = perf::trenchMBody(r.data(), n, workloadEps);
        if (answer == nullptr) {
            state.SkipWithError("the heap refused");
            return;
        }
        benchmark::DoNotOptimize(answer);
        benchmark::ClobberMemory();
        perf::releaseAnswer(answer);
    }
    state.counters["status"] = perf::trenchMStatus(r.data(), n, workloadEps);
}

void qformBody(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = perf::workloadRow(n);
    const std::vector<double> z = perf::workloadVector(n);
    double answer[perf::qformValues] = {};
    perf::trenchQFMBody(r.data(), n, z.data(), n, workloadEps, answer);
    for (auto _ : state) {
        if (!perf::trenchQFMBody(r.data(), n, z.data(), n, workloadEps, answer)) {
            state.SkipWithError("the heap refused");
            return;
        }
        benchmark::DoNotOptimize(answer);
        benchmark::ClobberMemory();
    }
    state.counters["S"] = answer[0];
    state.counters["L"] = answer[1];
    state.counters["status"] = answer[2];
}

// The steps of the TrenchM body, timed one by one.
constexpr int stepCount = 6;
const char *const stepNames[stepCount] = {"alloc_ms",    "recursion_ms", "fill_ms",
                                          "complete_ms", "copy_ms",      "release_ms"};

// One TrenchM body with each step's milliseconds added to spent; false when the heap refuses. The
// allocations and releases come in the body's order.
bool timedSteps(const std::vector<double> &r, int n, double *spent) {
    using StepClock = std::chrono::steady_clock;
    const int cells = n * n;
    StepClock::time_point t[stepCount + 1];
    t[0] = StepClock::now();
    Matrix B = newMatrix(n, n);
    Vector e = newVector(n);
    Vector result = newVector(cells + 1);
    Vector a = newVector(n - 1);
    if (!B || !e || !result || !a) {
        if (B) freeMatrix(B);
        freeVector(e);
        freeVector(result);
        freeVector(a);
        return false;
    }
    t[1] = StepClock::now();
    double x = 0.0;
    const int status = levinsonRecursion(r.data(), n, a, e, &x, workloadEps);
    t[2] = StepClock::now();
    if (status == statusSuccess) trenchFill(a, x, n, B);
    freeVector(a);  // where trenchInverse releases it, so that the heap sees the body's sequence
    t[3] = StepClock::now();
    completeSymmetric(n, B);
    t[4] = StepClock::now();
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) result[i * n + j] = B[i][j];
    result[cells] = 0.0;
    t[5] = StepClock::now();
    freeMatrix(B);
    freeVector(e);
    benchmark::DoNotOptimize(result);
    freeVector(result);
    t[6] = StepClock::now();
    for (int k = 0; k < stepCount; ++k) spent[k] += std::chrono::duration<double, std::milli>(t[k + 1] - t[k]).count();
    return true;
}

// Where the TrenchM body's time goes: the same steps, each timed on its own (counters in ms per
// call). The recursion and the fill run apart here, as trenchInverse runs them in turn.
void inverseSteps(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = perf::workloadRow(n);
    double warmUp[stepCount] = {};
    double spent[stepCount] = {};
    if (!timedSteps(r, n, warmUp)) state.SkipWithError("the heap refused");
    for (auto _ : state) {
        if (!timedSteps(r, n, spent)) {
            state.SkipWithError("the heap refused");
            break;
        }
    }
    for (int k = 0; k < stepCount; ++k)
        state.counters[stepNames[k]] =
            spent[k] / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

// ---- Dense LAPACK (OpenBLAS) ----------------------------------------------------------------------

#if TL_PERF_HAVE_OPENBLAS
extern "C" {
// Fortran interfaces; the trailing length is that of the character argument.
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uploLength);
void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uploLength);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda, double *b,
             const int *ldb, int *info, std::size_t uploLength);
void openblas_set_num_threads(int threads);
int openblas_get_num_threads(void);
char *openblas_get_corename(void);
}

int allCores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

struct FreeDeleter {
    void operator()(double *p) const { std::free(p); }
};
using Block = std::unique_ptr<double, FreeDeleter>;

// T in fresh heap memory, as a user of LAPACK would form it from r. Symmetric, so either order.
Block denseToeplitz(const std::vector<double> &r, int n) {
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    Block t(static_cast<double *>(std::malloc(cells * sizeof(double))));
    if (!t) return t;
    double *a = t.get();
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a[static_cast<std::size_t>(i) * n + j] = r[static_cast<std::size_t>(std::abs(i - j))];
    return t;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The inverse of T: Cholesky factor, inverse from it (lower triangle), then mirrored. 0 on success.
// lapackSeconds receives the time spent in LAPACK alone, without forming T or mirroring.
int denseInverse(const std::vector<double> &r, int n, Block &out, double &lapackSeconds) {
    out = denseToeplitz(r, n);
    if (!out) return -1;
    double *a = out.get();
    int info = 0;
    const Clock::time_point start = Clock::now();
    dpotrf_("L", &n, a, &n, &info, 1);
    if (info != 0) return info;
    dpotri_("L", &n, a, &n, &info, 1);
    lapackSeconds = secondsSince(start);
    if (info != 0) return info;
    // Column-major: the lower triangle A(i, j), i >= j, is at a[j * n + i]; copy it to A(j, i).
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i) a[static_cast<std::size_t>(i) * n + j] = a[static_cast<std::size_t>(j) * n + i];
    return 0;
}

// S = z' T^-1 z and the log-determinant 2 sum ln L(i, i) from a Cholesky solve. 0 on success.
int denseQuadraticForm(const std::vector<double> &r, const std::vector<double> &z, int n, double &S, double &L,
                       double &lapackSeconds) {
    Block t = denseToeplitz(r, n);
    if (!t) return -1;
    double *a = t.get();
    int info = 0;
    std::vector<double> x(z);
    const int one = 1;
    const Clock::time_point start = Clock::now();
    dpotrf_("L", &n, a, &n, &info, 1);
    if (info != 0) return info;
    dpotrs_("L", &n, &one, a, &n, x.data(), &n, &info, 1);
    lapackSeconds = secondsSince(start);
    if (info != 0) return info;
    S = 0.0;
    for (int i = 0; i < n; ++i) S += z[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
    double logDiagonal = 0.0;
    for (int i = 0; i < n; ++i) logDiagonal += std::log(a[static_cast<std::size_t>(i) * n + i]);
    L = 2.0 * logDiagonal;
    return 0;
}

void lapackInverse(benchmark::State &state, int threads) {
    const int n = orderOf(state);
    const std::vector<double> r = perf::workloadRow(n);
    openblas_set_num_threads(threads);
    Block inverse;
    double lapackSeconds = 0.0;
    double lapackTotal = 0.0;
    denseInverse(r, n, inverse, lapackSeconds);
    for (auto _ : state) {
        if (denseInverse(r, n, inverse, lapackSeconds) != 0) {
            state.SkipWithError("dpotrf or dpotri failed");
            return;
        }
        lapackTotal += lapackSeconds;
        benchmark::DoNotOptimize(inverse.get());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = openblas_get_num_threads();
    state.counters["lapack_ms"] = 1e3 * lapackTotal / static_cast<double>(state.iterations());
    double *ours = perf::trenchMBody(r.data(), n, workloadEps);
    if (ours != nullptr) {
        state.counters["rel_diff"] = relativeDifference(ours, inverse.get(), static_cast<std::size_t>(n) * n);
        perf::releaseAnswer(ours);
    }
}

void lapackQuadraticForm(benchmark::State &state, int threads) {
    const int n = orderOf(state);
    const std::vector<double> r = perf::workloadRow(n);
    const std::vector<double> z = perf::workloadVector(n);
    openblas_set_num_threads(threads);
    double S = 0.0;
    double L = 0.0;
    double lapackSeconds = 0.0;
    double lapackTotal = 0.0;
    denseQuadraticForm(r, z, n, S, L, lapackSeconds);
    for (auto _ : state) {
        if (denseQuadraticForm(r, z, n, S, L, lapackSeconds) != 0) {
            state.SkipWithError("dpotrf or dpotrs failed");
            return;
        }
        lapackTotal += lapackSeconds;
        benchmark::DoNotOptimize(S);
        benchmark::DoNotOptimize(L);
    }
    state.counters["threads"] = openblas_get_num_threads();
    state.counters["lapack_ms"] = 1e3 * lapackTotal / static_cast<double>(state.iterations());
    double ours[perf::qformValues] = {};
    if (perf::trenchQFMBody(r.data(), n, z.data(), n, workloadEps, ours)) {
        state.counters["rel_diff"] = std::max(relativeDifference(ours[0], S), relativeDifference(ours[1], L));
    }
    state.counters["S"] = S;
    state.counters["L"] = L;
}
#endif

// ---- Transfers ------------------------------------------------------------------------------------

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

#if TL_PERF_HAVE_HOST
std::string programPath(const char *program) {
    char self[selfPathBytes];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return program;
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/') + 1) + program;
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
    const std::vector<double> r = perf::workloadRow(n);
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
    if (!call()) state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
            break;
        }
    }
    // Once more, compared with the body run in this process: the same bits are expected.
    double *ours = perf::trenchMBody(r.data(), n, workloadEps);
    AnswerSink check(ours);
    if (ours != nullptr && session->sendCall(callRow, arguments) && session->receiveReply(check)) {
        state.counters["rel_diff"] = check.worst;
        state.counters["identical"] = check.identical ? 1 : 0;
    }
    perf::releaseAnswer(ours);
    session->stop();
}

// The answer of TrenchQFM through toeplitz_qform, to check that the body in this process is the
// program's own: its three reals must agree to the bit.
class TripleSink : public AnswerSink {
public:
    void realList(const double *values, int count) override {
        received = count;
        for (int i = 0; i < count && i < perf::qformValues; ++i) got[i] = values[i];
    }
    double got[perf::qformValues] = {};
};

void linkQuadraticForm(benchmark::State &state) {
    const int n = orderOf(state);
    const std::vector<double> r = perf::workloadRow(n);
    const std::vector<double> z = perf::workloadVector(n);
    const std::vector<host::Expr> arguments = callArguments({r, z});
    std::string error;
    auto session = host::Session::launch({programPath("toeplitz_qform")}, host::SessionOptions{}, error);
    if (!session || !session->install()) {
        state.SkipWithError(session ? session->error().c_str() : error.c_str());
        return;
    }
    TripleSink sink;
    auto call = [&] {
        return session->sendCall(callRow, arguments) && session->receiveReply(sink) &&
               sink.received == perf::qformValues;
    };
    if (!call()) state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError(session->error().empty() ? "wrong answer" : session->error().c_str());
            break;
        }
    }
    double ours[perf::qformValues] = {};
    if (perf::trenchQFMBody(r.data(), n, z.data(), n, workloadEps, ours)) {
        state.counters["identical"] = std::memcmp(ours, sink.got, sizeof ours) == 0 ? 1 : 0;
        state.counters["rel_diff"] =
            std::max(relativeDifference(sink.got[0], ours[0]), relativeDifference(sink.got[1], ours[1]));
    }
    session->stop();
}
#endif

template <typename Body>
void add(const char *name, Body body) {
    benchmark::RegisterBenchmark(name, body)->ArgsProduct({orders()})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void registerAll() {
    add("floor/fresh_4k", [](benchmark::State &s) { floorFresh(s, Pages::small); });
    add("floor/fresh_huge", [](benchmark::State &s) { floorFresh(s, Pages::huge); });
    add("floor/touched", floorTouched);
    add("inverse/body", inverseBody);
    add("qform/body", qformBody);
    add("inverse/steps", inverseSteps);
    add("link/raw", rawTransfer);
#if TL_PERF_HAVE_HOST
    add("link/call", linkCall);
    add("link/qform", linkQuadraticForm);
#endif
#if TL_PERF_HAVE_OPENBLAS
    add("inverse/lapack_1", [](benchmark::State &s) { lapackInverse(s, 1); });
    add("inverse/lapack_all", [](benchmark::State &s) { lapackInverse(s, allCores()); });
    add("qform/lapack_1", [](benchmark::State &s) { lapackQuadraticForm(s, 1); });
    add("qform/lapack_all", [](benchmark::State &s) { lapackQuadraticForm(s, allCores()); });
#endif
}

}  // namespace

int main(int argc, char **argv) {
    if (!takeOrders(argc, argv)) {
        std::fprintf(stderr, "perf_bench: --orders=N,N,... with 2 <= N <= %d\n", largestChosenOrder);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if TL_PERF_HAVE_OPENBLAS
    benchmark::AddCustomContext("openblas_core", openblas_get_corename());
    benchmark::AddCustomContext("openblas_all_threads", std::to_string(allCores()));
#endif
    const char *thp = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (std::FILE *f = std::fopen(thp, "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) {
            line[std::strcspn(line, "\n")] = '\0';
            benchmark::AddCustomContext("transparent_hugepage", line);
        }
        std::fclose(f);
    }
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// bench_host.cpp: one TrenchM call of order n (n * n + 1 reals in the answer) through the host API,
// with the program launched and installed beforehand, against the same computation by the core alone
// (the call body: the answer's allocation and toeplitzInverse into it).
// The answer is received into the link library's block and checked, not printed. At the end the
// ratio of the two times is printed. BENCH_HOST_N sets n (default 4096); TOEPLITZ_INVERSE the program.
// Then the printing of such an answer, as linkhost prints it: as text, as JSON (to /dev/null) and
// as an .npy file (--output), each counted in reals a second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/toeplitz.h"
#include "host/host.h"

namespace {

constexpr int defaultOrder = 4096;
constexpr double eps = 1e-9;

int order() {
    const char *text = std::getenv("BENCH_HOST_N");
    const int n = text != nullptr ? std::atoi(text) : defaultOrder;
    return n >= 2 && n <= 16384 ? n : defaultOrder;
}

// A well-conditioned row with no special values: r[0] = 1 and r[k] = c (-1)^k / k^2 with
// 2 sum |r[k]| <= 0.8, so T is diagonally dominant with a condition number below 9.
std::vector<double> benchRow(int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    r[0] = 1.0;
    double sum = 0;
    for (int k = 1; k < n; ++k) sum += 1.0 / (static_cast<double>(k) * k);
    for (int k = 1; k < n; ++k)
        r[static_cast<std::size_t>(k)] = (k % 2 ? -0.4 : 0.4) / (static_cast<double>(k) * k) / sum;
    return r;
}

// The steps of the inverse call's body, on the core alone.
void BM_CoreTrenchM(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> r = benchRow(n);
    for (auto _ : state) {
        Vector result = newVector(n * n + 1);
        if (result == nullptr) {
            state.SkipWithError("out of memory");
            break;
        }
        result[static_cast<std::size_t>(n) * n] = toeplitzInverse(r.data(), n, eps, result);
        benchmark::DoNotOptimize(result[0]);
        freeVector(result);
    }
}

// Takes the answer as it arrives and keeps only what the check needs.
class AnswerCheck : public host::ReplyVisitor {
public:
    long count = -1;
    double status = -1;
    void integer(int) override {}
    void real(double) override {}
    void realList(const double *values, int n) override {
        count = n;
        status = n > 0 ? values[n - 1] : -1;
    }
    void string(std::string_view) override {}
    void symbol(std::string_view) override {}
    void beginNormal(std::string_view, int) override {}
    void endNormal() override {}
};

void BM_HostTrenchM(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const char *program = std::getenv("TOEPLITZ_INVERSE");
    std::string error;
    host::SessionOptions options;
    std::unique_ptr<host::Session> session =
        host::Session::launch({program != nullptr ? program : TOEPLITZ_INVERSE_PATH}, options, error);
    if (!session || !session->install() || session->definitions().empty()) {
        state.SkipWithError(session ? session->error().c_str() : error.c_str());
        return;
    }
    std::vector<host::Expr> row;
    for (const double v : benchRow(n)) row.push_back(host::makeReal(v));
    const std::vector<host::Expr> arguments = {host::makeList(std::move(row)), host::makeReal(eps)};
    for (auto _ : state) {
        AnswerCheck check;
        if (!session->sendCall(session->definitions()[0].row, arguments) || !session->receiveReply(check)) {
            state.SkipWithError(session->error().c_str());
            break;
        }
        if (check.count != static_cast<long>(n) * n + 1 || check.status != 0.0) {
            state.SkipWithError("wrong answer");
            break;
        }
    }
    session->stop();
}

// Prints an answer of n * n + 1 reals once per iteration, as linkhost does: 0 text, 1 JSON, 2 .npy.
void BM_PrintAnswer(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int form = static_cast<int>(state.range(1));
    host::RealArray values(static_cast<std::size_t>(n) * n + 1);
    const std::vector<double> r = benchRow(n);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = r[i % r.size()] / 3.0;
    const host::Expr answer = host::makeRealList(std::move(values));
    std::FILE *sink = std::fopen("/dev/null", "w");
    char folder[] = "/tmp/bench-host-XXXXXX";
    if (sink == nullptr || ::mkdtemp(folder) == nullptr) {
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

// Prints what ConsoleReporter prints, then the ratio of the host call to the core alone.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // With repetitions the median stands for the benchmark; without, its one run.
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !medians.count(run.run_name.function_name)))
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            if (median) medians.insert(run.run_name.function_name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto core = seconds.find("BM_CoreTrenchM");
        const auto host = seconds.find("BM_HostTrenchM");
        if (core != seconds.end() && host != seconds.end() && core->second > 0)
            std::printf("host call / core alone = %.3f\n", host->second / core->second);
    }

private:
    std::map<std::string, double> seconds;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char **argv) {
    const int n = order();
    benchmark::RegisterBenchmark("BM_CoreTrenchM", BM_CoreTrenchM)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_HostTrenchM", BM_HostTrenchM)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const int form : {0, 1, 2})
        benchmark::RegisterBenchmark(form == 0   ? "BM_PrintAnswer/text"
                                     : form == 1 ? "BM_PrintAnswer/json"
                                                 : "BM_PrintAnswer/npy",
                                     BM_PrintAnswer)
            ->Args({n, form})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

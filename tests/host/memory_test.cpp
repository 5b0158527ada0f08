// memory_test.cpp: the host holds one copy of a long answer: a TrenchM answer of 4 Mi reals, printed
// from the block it arrived in once it is whole, raises this process's peak resident memory by little more than the answer's bytes.
// A process of its own, so that no other test's allocations blur the peak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/host.h"

namespace {

constexpr int order = 2048;
constexpr double allowedCopies = 1.5;  // the library's block, plus buffers and slack; two copies would fail

long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;  // its allocator copies on growth and keeps freed blocks a while
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

TEST(HostMemory, ALongAnswerIsHeldOnce) {
    if (sanitized) GTEST_SKIP() << "peak memory says nothing under the address sanitizer";
    const char *program = std::getenv("TOEPLITZ_INVERSE");
    if (program == nullptr) FAIL() << "TOEPLITZ_INVERSE is not set";
    std::string error;
    const host::SessionOptions options;
    std::unique_ptr<host::Session> session = host::Session::launch({program}, options, error);
    ASSERT_TRUE(session) << error;
    ASSERT_TRUE(session->install()) << session->error();
    ASSERT_FALSE(session->definitions().empty());
    std::vector<host::Expr> row;
    double v = 1.0;
    for (int k = 0; k < order; ++k, v *= 0.5) row.push_back(host::makeReal(v));
    const std::vector<host::Expr> arguments = {host::makeList(std::move(row)), host::makeReal(1e-9)};
    std::FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    {
        // A first small call sets up everything that stays.
        host::StreamPrinter warm(sink, false);
        ASSERT_TRUE(
            session->sendCall(0, {host::makeList({host::makeReal(1.0), host::makeReal(0.5)}), host::makeReal(1e-9)}));
        ASSERT_TRUE(session->receiveReply(warm));
        warm.endLine();
        session->releaseRealLists();
    }
    if (!resetPeak()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    const long before = peakKilobytes();
    {
        host::StreamPrinter printer(sink, false);
        ASSERT_TRUE(session->sendCall(0, arguments)) << session->error();
        ASSERT_TRUE(session->receiveReply(printer)) << session->error();
        printer.endLine();  // the answer is printed from the link's block, which it holds until now
        session->releaseRealLists();
    }
    const long after = peakKilobytes();
    std::fclose(sink);
    const double answerKilobytes = 8.0 * order * order / 1024;
    std::printf("peak resident memory rose by %ld kB for an answer of %.0f kB\n", after - before, answerKilobytes);
    EXPECT_LE(after - before, allowedCopies * answerKilobytes) << "peak rose by " << after - before << " kB";
    EXPECT_EQ(session->stop().exitValue, 0);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// memory_test.cpp: the host holds one copy of a long answer: a TrenchM answer of 4 Mi reals, printed
// from the block it arrived in once it is whole, raises this process's peak resident memory by little more than the answer's bytes.
// As shared memory it holds none: the answer is a view of the program's sealed memory file, with
// the same bits as the answer that crossed TCP as bytes.
// A process of its own, so that no other test's allocations blur the peak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fstream>
#include <string>

#include "tests/sanitized.h"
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

TEST(HostMemory, ALongAnswerIsHeldOnce) {
    if (addressSanitized) GTEST_SKIP() << "peak memory says nothing under the address sanitizer";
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

// The name of the mapping that holds address p ("" for anonymous memory).
std::string mappingOf(const void *p) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<unsigned long long>(p);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2 || at < from || at >= to) continue;
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return "(unmapped)";
}

// Keeps a copy of the answer's bits, or only notes where it lay (without reading it).
class AnswerBits : public host::ReplyVisitor {
public:
    explicit AnswerBits(bool keep) : copy(keep) {}
    void integer(int) override {}
    void real(double) override {}
    void realList(const double *values, int count) override {
        where = mappingOf(values);  // while the session still holds the list
        received = count;
        if (copy) bits.assign(values, values + count);
    }
    void string(std::string_view) override {}
    void symbol(std::string_view) override {}
    void beginNormal(std::string_view, int) override {}
    void endNormal() override {}
    bool copy;
    std::string where;
    int received = -1;
    std::vector<double> bits;
};

TEST(HostMemory, ASharedAnswerIsNoCopyAndHasTheSameBits) {
    if (addressSanitized) GTEST_SKIP() << "peak memory says nothing under the address sanitizer";
    const char *program = std::getenv("TOEPLITZ_INVERSE");
    if (program == nullptr) FAIL() << "TOEPLITZ_INVERSE is not set";
    setenv("ML32I2_SHARED_LIST_BYTES", "1048576", 1);  // the program shares from 1 MiB on
    // The forms in which the host maps the program's memory file (tests/ml32i2/paths_test.cpp
    // covers the list read from the program's memory, which the host then holds alone).
    setenv("ML32I2_SHARED_LISTS", "sealed,reusable", 1);
    std::vector<host::Expr> row;
    double v = 1.0;
    for (int k = 0; k < order; ++k, v *= 0.5) row.push_back(host::makeReal(v));
    const std::vector<host::Expr> arguments = {host::makeList(std::move(row)), host::makeReal(1e-9)};
    std::vector<double> answers[2];
    for (const host::Transport transport : {host::Transport::tcp, host::Transport::inherit}) {
        host::SessionOptions options;
        options.transport = transport;
        std::string error;
        std::unique_ptr<host::Session> session = host::Session::launch({program}, options, error);
        ASSERT_TRUE(session) << error;
        ASSERT_TRUE(session->install()) << session->error();
        const bool shared = transport == host::Transport::inherit;
        if (shared) {
            // Only looked at where it lies: its pages are the program's, and none is copied here.
            if (!resetPeak()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
            const long before = peakKilobytes();
            AnswerBits look(false);
            ASSERT_TRUE(session->sendCall(0, arguments) && session->receiveReply(look)) << session->error();
            EXPECT_NE(look.where.find("memfd:ml32i2-list"), std::string::npos) << look.where;
            const double answerKilobytes = 8.0 * order * order / 1024;
            EXPECT_LE(peakKilobytes() - before, 0.3 * answerKilobytes);
        }
        AnswerBits answer(true);
        ASSERT_TRUE(session->sendCall(0, arguments) && session->receiveReply(answer)) << session->error();
        ASSERT_EQ(answer.received, order * order + 1);
        answers[shared ? 1 : 0] = answer.bits;
        EXPECT_EQ(session->stop().exitValue, 0);
    }
    ASSERT_EQ(answers[0].size(), answers[1].size());
    EXPECT_EQ(std::memcmp(answers[0].data(), answers[1].data(), answers[0].size() * sizeof(double)), 0);
    unsetenv("ML32I2_SHARED_LIST_BYTES");
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// answer_paths_test.cpp: TrenchM answers of toeplitz_inverse through the host API over every form
// in which a long answer can cross (chosen automatically, or forced with ML32I2_SHARED_LISTS, and
// over TCP): the same bits as the core in this process on the first call and on repeated ones, a
// host that keeps the answers or lets go of them at once, and the program's peak within its rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/reliability/harness.h"

namespace reliability {
namespace {

constexpr int order = 1200;              // an answer of 11.5 MB: shared from 1 MiB on
constexpr int calls = 3;                 // the first call, the first repeat, a warm repeat
constexpr double programPeakRule = 1.1;  // the program's peak above its start, in 8 n^2
constexpr int limitMs = 120000;
const double eps = 1e-9;

// VmHWM of process pid in bytes, -1 when it cannot be read.
double peakBytes(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return -1;
}

// Compares the answer with the expected bits where it lies; keeps the lists when asked to.
class Compare : public host::ReplyVisitor {
public:
    Compare(const std::vector<double> &wanted, bool keepLists) : want(wanted), keep(keepLists) {}
    bool keepsRealLists() const override { return keep; }
    void integer(int) override { same = false; }
    void real(double) override { same = false; }
    void realList(const double *values, int count) override {
        same = static_cast<std::size_t>(count) == want.size() &&
               std::memcmp(values, want.data(), want.size() * sizeof(double)) == 0;
    }
    void string(std::string_view) override { same = false; }
    void symbol(std::string_view) override { same = false; }
    void beginNormal(std::string_view, int) override { same = false; }
    void endNormal() override {}
    const std::vector<double> &want;
    bool keep;
    bool same = false;
};

struct Case {
    const char *paths;  // ML32I2_SHARED_LISTS of both sides
    host::Transport transport;
    bool keep;  // the host holds every answer until the end
};

TEST(AnswerPaths, EveryPathGivesTheCoresBitsWithinThePeakRule) {
    setenv("ML32I2_SHARED_LIST_BYTES", "1048576", 1);
    const std::vector<double> r = decayingRow(order, 0.7);
    const std::vector<double> want = expectedInverse(r, eps);
    const std::vector<host::Expr> arguments = {realList(r), host::makeReal(eps)};
    const Case cases[] = {
        {"auto", host::Transport::inherit, false},     {"auto", host::Transport::inherit, true},
        {"sealed", host::Transport::inherit, false},   {"reusable", host::Transport::inherit, true},
        {"reusable", host::Transport::inherit, false}, {"read", host::Transport::inherit, false},
        {"none", host::Transport::inherit, false},     {"auto", host::Transport::tcp, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.paths) + (c.transport == host::Transport::tcp ? ", TCP" : ", socket pair") +
                     (c.keep ? ", answers kept" : ""));
        setenv("ML32I2_SHARED_LISTS", c.paths, 1);
        host::SessionOptions o;
        o.transport = c.transport;
        o.connectLimitMs = o.callLimitMs = o.stopLimitMs = limitMs;
        std::string error;
        auto session = host::Session::launch({inverseProgram()}, o, error);
        unsetenv("ML32I2_SHARED_LISTS");
        ASSERT_TRUE(session) << error;
        ASSERT_TRUE(session->install()) << session->error();
        const double start = peakBytes(session->pid());
        std::vector<std::shared_ptr<host::RealList>> kept;
        for (int k = 0; k < calls; ++k) {
            Compare answer(want, c.keep);
            ASSERT_TRUE(session->sendCall(0, arguments) && session->receiveReply(answer)) << session->error();
            EXPECT_TRUE(answer.same) << "call " << k;
            for (auto &l : session->takeRealLists()) kept.push_back(std::move(l));
        }
        if (!sanitizedBuild()) {
            const double matrix = 8.0 * order * order;
            EXPECT_LE(peakBytes(session->pid()) - start, programPeakRule * matrix);
        }
        for (const auto &l : kept) EXPECT_EQ(std::memcmp(l->data(), want.data(), want.size() * sizeof(double)), 0);
        EXPECT_EQ(session->stop().exitValue, 0);
    }
}

}  // namespace
}  // namespace reliability

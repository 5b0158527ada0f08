// SPDX-License-Identifier: BSD-3-Clause
// Faults seen through the host API: a program that runs out of memory, a program that dies in the
// middle of its answer (in-process host and the linkhost command), and a program killed while it
// answers. Each must be reported, bounded in time, and leave the host able to go on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/checker.h"
#include "tests/reliability/harness.h"

namespace reliability {
namespace {

constexpr int stopLimitMs = 60000;                 // generous: a loaded 2-core machine, sanitizers on
constexpr int exhaustingOrder = 40000;             // a matrix of 12.8 GB: never fits
constexpr char memoryLimitBytes[] = "1073741824";  // 1 GiB of address space for the program
constexpr int heapOrder = 12000;                   // 1.15 GB for one matrix: beyond the limit as well
constexpr int qformHeapOrder = 17000;              // TrenchQFM holds half a matrix: 1.16 GB here
constexpr int fittingOrder = 1200;                 // under the same limit: 2 x 11.5 MB, fits easily
constexpr int dyingExitValue = 3;                  // what dying_server ends with
constexpr int killedExitValue = 128 + SIGKILL;
constexpr int bigOrder = 1500;  // an answer of 18 MB: still being written when killed
const double eps = 1e-9;

host::SessionOptions options() {
    host::SessionOptions o;
    o.connectLimitMs = stopLimitMs;
    o.callLimitMs = stopLimitMs;
    o.stopLimitMs = stopLimitMs;
    return o;
}

std::unique_ptr<host::Session> start(const std::vector<std::string> &command) {
    std::string error;
    auto session = host::Session::launch(command, options(), error);
    EXPECT_NE(session, nullptr) << error;
    if (session && !session->install()) {
        ADD_FAILURE() << "installation failed: " << session->error();
        return nullptr;
    }
    return session;
}

std::vector<host::Expr> inverseArguments(const std::vector<double> &r) { return {realList(r), host::makeReal(eps)}; }

std::vector<host::Expr> qformArguments(const std::vector<double> &r, const std::vector<double> &z) {
    return {realList(r), realList(z), host::makeReal(eps)};
}

// One program's call of order n, with the answer that the core gives for it.
struct Call {
    std::vector<host::Expr> arguments;
    std::vector<double> expected;
};

// Without `expect` only the arguments: the answer of an order that cannot fit is not computed here.
Call makeCall(bool inverse, const std::vector<double> &r, bool expect = true) {
    const std::vector<double> z(r.size(), 1.0);
    Call c{inverse ? inverseArguments(r) : qformArguments(r, z), {}};
    if (expect) c.expected = inverse ? expectedInverse(r, eps) : expectedQForm(r, z, eps);
    return c;
}

struct MemoryCase {
    const char *name;
    bool inverse;
    int order;
};

void PrintTo(const MemoryCase &c, std::ostream *out) { *out << c.name; }
std::string memoryName(const ::testing::TestParamInfo<MemoryCase> &param) { return param.param.name; }

class ExhaustedMemory : public ::testing::TestWithParam<MemoryCase> {};

// Under a 1 GiB address-space limit a call whose storage cannot be had is answered "$Failed"; the
// program holds nothing of it afterwards and answers the next small call, and a call that fits the
// limit, exactly.
TEST_P(ExhaustedMemory, CallAnswersFailedAndTheNextCallsWork) {
    const MemoryCase &c = GetParam();
    auto session = start({limitExecProgram(), memoryLimitBytes, c.inverse ? inverseProgram() : qformProgram()});
    ASSERT_NE(session, nullptr);
    host::Expr reply;
    ASSERT_TRUE(session->call(0, makeCall(c.inverse, decayingRow(c.order, 0.5), false).arguments, reply))
        << session->error();
    EXPECT_TRUE(isFailed(reply)) << host::toText(reply).substr(0, 200);

    const Call small = makeCall(c.inverse, {1.0, 0.5});
    ASSERT_TRUE(session->call(0, small.arguments, reply)) << session->error();
    std::string why;
    EXPECT_TRUE(isRealList(reply, small.expected, why)) << why;

    const Call fitting = makeCall(c.inverse, decayingRow(fittingOrder, 0.25));
    ASSERT_TRUE(session->sendCall(0, fitting.arguments)) << session->error();
    ListChecker checker(fitting.expected);
    ASSERT_TRUE(session->receiveReply(checker)) << session->error();
    EXPECT_TRUE(checker.matched()) << checker.why();

    const host::StopResult end = session->stop();
    EXPECT_TRUE(end.ended) << end.text;
    EXPECT_EQ(end.exitValue, 0) << end.text;
}

// 40000 (an answer of 12.8 GB) and 12000 (1.15 GB; 17000 for TrenchQFM, which holds only the upper
// wedge's rows of its inverse) both meet the refusal of the memory under the address-space limit;
// neither is held back by the link's bound on lists (n <= 46340).
INSTANTIATE_TEST_SUITE_P(Calls, ExhaustedMemory,
                         ::testing::Values(MemoryCase{"Inverse40000", true, exhaustingOrder},
                                           MemoryCase{"Inverse12000", true, heapOrder},
                                           MemoryCase{"QForm40000", false, exhaustingOrder},
                                           MemoryCase{"QForm17000", false, qformHeapOrder}),
                         memoryName);

struct DyingCase {
    const char *mode;
    int exitValue;
};

std::string dyingName(const ::testing::TestParamInfo<DyingCase> &param) { return param.param.mode; }
void PrintTo(const DyingCase &c, std::ostream *out) { *out << c.mode; }

class DiesMidAnswer : public ::testing::TestWithParam<DyingCase> {};

// linkhost calling the dying program in `mode`, standard error redirected as `stderrTo` says; what it
// wrote to standard output, and its wait status (-1 when it could not be run).
std::string runLinkhost(const char *mode, const char *stderrTo, int &status) {
    std::string command = "'";
    command += linkhostProgram();
    command += "' -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' '";
    command += dyingServerProgram();
    command += "' ";
    command += mode;
    command += ' ';
    command += stderrTo;
    command += " </dev/null";
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    status = pclose(pipe);
    return output;
}

TEST_P(DiesMidAnswer, HostReportsItAndStops) {
    auto session = start({dyingServerProgram(), GetParam().mode});
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->sendCall(0, inverseArguments({1.0, 0.5}))) << session->error();
    host::TreeBuilder builder;
    EXPECT_FALSE(session->receiveReply(builder));
    EXPECT_FALSE(session->error().empty());
    const host::StopResult end = session->stop();
    EXPECT_TRUE(end.ended) << end.text;
    EXPECT_EQ(end.exitValue, GetParam().exitValue) << end.text;
}

// linkhost as a user runs it: it must report the program's end and end non-zero itself.
TEST_P(DiesMidAnswer, LinkhostReportsItAndEndsNonZero) {
    int status = -1;
    const std::string output = runLinkhost(GetParam().mode, "2>&1", status);
    ASSERT_NE(status, -1) << "linkhost could not be run";
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(output.find("1.3333"), std::string::npos) << "no answer can have been printed: " << output;
}

// What arrived of an answer that never ended is no result: standard output must not show any of it
// (linkhost prints a reply only once it is whole; the report goes to standard error), only the
// $Failed line that keeps the output in step with the input.
TEST_P(DiesMidAnswer, LinkhostPrintsNoPartOfAnUnfinishedAnswer) {
    int status = -1;
    const std::string output = runLinkhost(GetParam().mode, "2>/dev/null", status);
    ASSERT_NE(status, -1) << "linkhost could not be run";
    EXPECT_NE(status, 0);
    EXPECT_EQ(output, "$Failed\n") << "standard output shows part of an answer";
}

INSTANTIATE_TEST_SUITE_P(Modes, DiesMidAnswer,
                         ::testing::Values(DyingCase{"exit", dyingExitValue}, DyingCase{"kill", killedExitValue}),
                         dyingName);

// The real program killed while it computes or writes a large answer.
TEST(KilledProgram, ReplyFailsAndStopReportsTheSignal) {
    auto session = start({inverseProgram()});
    ASSERT_NE(session, nullptr);
    const std::vector<double> r = decayingRow(bigOrder, 0.5);
    ASSERT_TRUE(session->sendCall(0, inverseArguments(r))) << session->error();
    ASSERT_EQ(kill(static_cast<pid_t>(session->pid()), SIGKILL), 0);
    ListChecker checker(expectedInverse(r, eps));
    EXPECT_FALSE(session->receiveReply(checker) && checker.matched());
    const host::StopResult end = session->stop();
    EXPECT_TRUE(end.ended) << end.text;
    EXPECT_EQ(end.exitValue, killedExitValue) << end.text;
}

}  // namespace
}  // namespace reliability

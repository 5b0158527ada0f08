// SPDX-License-Identifier: BSD-3-Clause
// qform_link_test.cpp: toeplitz_qform's frame over a real link: what it installs, the answers of
// TrenchQFM for the examples and edge cases, "$Failed" for argument lists of the wrong length,
// and exhausted memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/storage.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "qform/qform.h"
#include "tests/frame/checks.h"
#include "tests/frame/harness.h"

namespace {

using frametest::Child;
using frametest::stop;

constexpr double eps = 1e-9;

void putArguments(MLLink link, const std::vector<double> &r, const std::vector<double> &z, double tolerance) {
    MLPutFunction(link, "List", 3);
    MLPutRealList(link, r.data(), static_cast<int>(r.size()));
    MLPutRealList(link, z.data(), static_cast<int>(z.size()));
    MLPutDouble(link, tolerance);
}

std::vector<double> callQForm(MLLink link, const std::vector<double> &r, const std::vector<double> &z,
                              double tolerance) {
    EXPECT_TRUE(frametest::sendCall(link, 0, [&](MLLink l) { putArguments(l, r, z, tolerance); }));
    std::vector<double> answer;
    EXPECT_TRUE(frametest::readRealReply(link, answer));
    return answer;
}

TEST(QFormLink, InstallsItsDefinitionUsageAndEnd) {
    Child child(frametest::serveBody);
    const std::vector<std::string> items = frametest::readInstallation(child.link());
    const std::string usage =
        "TrenchQFM::usage = \"TrenchQFM[r,z,EPS] - Takes arguments r,z and EPS and returns S and log(det) \"";
    ASSERT_EQ(usage.size(), 97u);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "DefineExternal[\"TrenchQFM[r_List,z_List,EPS_Real]\", \"{ r,z,EPS}\", 0]");
    EXPECT_EQ(items[1], "\"" + usage + "\"");
    EXPECT_EQ(items[2], "End");
    stop(child);
}

struct AnswerCase {
    const char *what;
    std::vector<double> r;
    std::vector<double> z;
    double tolerance;
    std::vector<double> expected;
};

TEST(QFormLink, AnswersTheExamplesAndEdgeCases) {
    const double L = std::log(0.75);
    const std::vector<AnswerCase> cases = {
        {"order 2", {1.0, 0.5}, {1.0, 1.0}, eps, {4.0 / 3.0, L, 0.0}},
        {"z too short", {1.0, 0.5}, {1.0}, eps, {0.0, 0.0, 3.0}},
        {"r empty", {}, {1.0}, eps, {0.0, 0.0, 3.0}},
        {"z empty", {1.0}, {}, eps, {0.0, 0.0, 3.0}},
        {"not normalised", {2.0, 0.5}, {1.0, 2.0}, eps, {0.0, 0.0, 2.0}},
        {"length test first", {2.0, 0.5}, {1.0}, eps, {0.0, 0.0, 3.0}},
        {"breakdown", {1.0, 1.0}, {1.0, 2.0}, eps, {0.0, 0.0, 1.0}},
        {"z zero", {1.0, 0.5}, {0.0, 0.0}, eps, {0.0, L, 0.0}},
        {"r0 within EPS", {1.0 + 1e-12, 0.5}, {1.0, 1.0}, eps, {4.0 / 3.0, L, 0.0}},
        {"negative EPS", {1.0, 0.5}, {1.0, 1.0}, -eps, {0.0, 0.0, 2.0}},
        {"order 1", {1.0}, {3.0}, eps, {9.0, 0.0, 0.0}},
        {"order 1 not normalised", {1.5}, {3.0}, eps, {0.0, 0.0, 2.0}},
        {"order 0", {}, {}, eps, {0.0, 0.0, 0.0}},
        // Never a non-finite answer with status 0: a zero error breaks down, a NaN is not normalised.
        {"zero error, EPS 0", {1.0, 1.0}, {1.0, 1.0}, 0.0, {0.0, 0.0, 1.0}},
        {"NaN EPS", {5.0}, {1.0}, std::numeric_limits<double>::quiet_NaN(), {0.0, 0.0, 2.0}},
    };
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    for (const AnswerCase &c : cases) {
        const std::vector<double> answer = callQForm(child.link(), c.r, c.z, c.tolerance);
        ASSERT_EQ(answer.size(), 3u) << c.what;
        EXPECT_NEAR(answer[0], c.expected[0], 1e-15) << c.what;
        EXPECT_EQ(answer[1], c.expected[1]) << c.what;
        EXPECT_EQ(answer[2], c.expected[2]) << c.what;
    }
    // For order 2 the log-determinant is ln(1 - r[1]^2).
    const std::vector<double> answer = callQForm(child.link(), {1.0, 0.3}, {1.0, -1.0}, eps);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_NEAR(answer[1], std::log(1.0 - 0.3 * 0.3), 1e-15);
    stop(child);
}

TEST(QFormLink, MatchesTheClosedFormOfAFirstOrderProcess) {
    // r[k] = 0.5^k: T^-1 is tridiagonal, so with z all ones S = n/3 + 2/3 and L = (n - 1) ln 0.75.
    constexpr int n = 200;
    std::vector<double> r(n);
    for (int k = 0; k < n; ++k) r[k] = std::pow(0.5, k);
    const std::vector<double> z(n, 1.0);
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    const std::vector<double> answer = callQForm(child.link(), r, z, eps);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_NEAR(answer[0], n / 3.0 + 2.0 / 3.0, 1e-9);
    EXPECT_NEAR(answer[1], (n - 1) * std::log(0.75), 1e-9);
    EXPECT_EQ(answer[2], 0.0);
    stop(child);
}

TEST(QFormLink, AnswersFailedToTwoOrFourArgumentsAndGoesOn) {
    Child child(frametest::serveBody);
    MLLink link = child.link();
    ASSERT_EQ(frametest::readInstallation(link).size(), 3u);
    const double r[] = {1.0, 0.5};
    for (const int count : {2, 4}) {
        ASSERT_TRUE(frametest::sendCall(link, 0, [&](MLLink l) {
            MLPutFunction(l, "List", count);
            for (int i = 0; i + 1 < count; ++i) MLPutRealList(l, r, 2);
            MLPutDouble(l, eps);
        }));
        EXPECT_EQ(frametest::readReply(link).expr, "$Failed") << count;
        EXPECT_EQ(callQForm(link, {1.0, 0.5}, {0.0, 0.0}, eps).size(), 3u) << count;
    }
    stop(child);
}

TEST(QFormLink, ExhaustedMemoryAnswersFailedHoldsNothingAndGoesOn) {
    frametest::sweepRefusedAllocations(
        [](MLLink l) {
            putArguments(l, {1.0, 0.5}, {1.0, 1.0}, eps);
        },
        [](const frametest::Reply &answer, int n) { EXPECT_EQ(answer.kind, ML_PACKET_REPLY) << n; },
        [](MLLink link, int n) {
            EXPECT_EQ(callQForm(link, {1.0, 0.5}, {1.0, 1.0}, eps).size(), 3u) << n;
        });
}

// A call that the machine cannot hold is answered "$Failed" at once, before it allocates (the kernel
// would grant the allocation and the first touch of its pages would bring in the OOM killer), and
// serving goes on.
TEST(QFormLink, ACallTooLargeForTheMachineIsAnsweredFailedAtOnce) {
    constexpr int hugeOrder = 1 << 18;  // 2 MB of input asking for 512 GiB
    std::vector<double> r(hugeOrder, 0.0), z(hugeOrder, 1.0);
    r[0] = 1.0;
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    ASSERT_TRUE(frametest::sendCall(child.link(), 0, [&](MLLink l) { putArguments(l, r, z, eps); }));
    EXPECT_EQ(frametest::readReply(child.link()).expr, "$Failed");
    EXPECT_EQ(callQForm(child.link(), {1.0, 0.5}, {1.0, 1.0}, eps).size(), 3u);
    stop(child);
}

TEST(CallMemory, TheRuleRefusesWhatCannotFit) {
    EXPECT_TRUE(callMemoryFits(callBytes(1024)));
    EXPECT_FALSE(callMemoryFits(callBytes(std::uint64_t{1} << 60)));  // 8 EiB
    EXPECT_EQ(callBytes(UINT64_MAX / 2), UINT64_MAX);                 // too many to say: never fits
    EXPECT_FALSE(callMemoryFits(UINT64_MAX));
}

}  // namespace

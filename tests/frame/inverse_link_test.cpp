// SPDX-License-Identifier: BSD-3-Clause
// inverse_link_test.cpp: toeplitz_inverse's frame over a real link: what it installs, the answers
// of TrenchM for the examples and the edge cases, every call that is answered "$Failed" (serving
// goes on after each), exhausted memory, and the fixed limits of an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/storage.h"
#include "inverse/inverse.h"
#include "frame/frame.h"
#include "tests/frame/checks.h"
#include "tests/frame/harness.h"
#include "wire.h"

namespace {

using frametest::Child;
using frametest::stop;

// Used as EPS by most calls here. An r[0] of 1 + 1e-12 lies within it of 1 and counts as
// normalised, while 1.5 does not.
constexpr double eps = 1e-9;
const double nan = std::numeric_limits<double>::quiet_NaN();

// Puts only List[r, EPS], without the row or the packet around it, so that both sendCall (which
// adds the row) and the hand-built calls further down (which put their own) can use it.
void putTrenchArguments(MLLink link, const std::vector<double> &r, double tolerance) {
    MLPutFunction(link, "List", 2);
    MLPutRealList(link, r.data(), static_cast<int>(r.size()));
    MLPutDouble(link, tolerance);
}

// Calls TrenchM and reads its real-list answer.
std::vector<double> callTrench(MLLink link, const std::vector<double> &r, double tolerance) {
    // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
    // returns void. After a failure the caller goes on with whatever was read.
    EXPECT_TRUE(frametest::sendCall(link, 0, [&](MLLink l) { putTrenchArguments(l, r, tolerance); }));
    std::vector<double> answer;
    EXPECT_TRUE(frametest::readRealReply(link, answer));
    return answer;
}

TEST(InverseLink, InstallsItsDefinitionUsageAndEnd) {
    Child child(frametest::serveBody);
    ASSERT_NE(child.link(), nullptr);
    const std::vector<std::string> items = frametest::readInstallation(child.link());
    const std::string usage = "Trench::usage = \"TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz matrix\"";
    // Checks the literal above, so that a slip in editing it shows here and not as a difference in
    // the frame.
    ASSERT_EQ(usage.size(), 82u);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "DefineExternal[\"TrenchM[r_List,EPS_Real]\", \"{ r,EPS }\", 0]");
    // readExpr puts quotes round a string but leaves the quotes inside it as they are, so the
    // expected text has no backslashes.
    EXPECT_EQ(items[1], "\"" + usage + "\"");
    EXPECT_EQ(items[2], "End");
    stop(child);
}

// For order n, expected holds n * n + 1 reals: the inverse row by row, then the status. With a
// status other than 0 the matrix part keeps its size and is all zeros; order 0 leaves the status
// alone.
struct AnswerCase {
    const char *what;
    std::vector<double> r;
    double tolerance;
    std::vector<double> expected;
};

TEST(InverseLink, AnswersTheExamplesAndEdgeCases) {
    // For r = {1, 0.5} the determinant is 1 - 0.25 = 0.75, which gives 1 / 0.75 = 4/3 on the
    // diagonal and -0.5 / 0.75 = -2/3 beside it.
    const double third = 4.0 / 3.0;
    const std::vector<AnswerCase> cases = {
        {"order 2", {1.0, 0.5}, eps, {third, -2.0 / 3.0, -2.0 / 3.0, third, 0.0}},
        {"not normalised", {1.5, 0.5}, eps, {0.0, 0.0, 0.0, 0.0, 2.0}},
        {"breakdown", {1.0, 1.0}, eps, {0.0, 0.0, 0.0, 0.0, 1.0}},
        {"NaN breaks down", {1.0, nan}, eps, {0.0, 0.0, 0.0, 0.0, 1.0}},
        {"r0 within EPS", {1.0 + 1e-12, 0.5}, eps, {third, -2.0 / 3.0, -2.0 / 3.0, third, 0.0}},
        {"negative EPS", {1.0, 0.5}, -eps, {0.0, 0.0, 0.0, 0.0, 2.0}},
        {"order 1", {1.0}, eps, {1.0, 0.0}},
        {"order 1 not normalised", {1.5}, eps, {0.0, 2.0}},
        {"order 0", {}, eps, {0.0}},
        // Never a non-finite answer with status 0: a zero error breaks down, a NaN is not normalised.
        {"zero error, EPS 0", {1.0, 1.0}, 0.0, {0.0, 0.0, 0.0, 0.0, 1.0}},
        {"zero error at order 2, EPS 0", {1.0, 0.5, 1.0}, 0.0, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0}},
        {"NaN r0", {nan, 0.5}, 1e-12, {0.0, 0.0, 0.0, 0.0, 2.0}},
        {"NaN EPS", {5.0}, nan, {0.0, 2.0}},
    };
    Child child(frametest::serveBody);
    // The installation comes before any reply, so it has to be read off first or the first reply
    // read would be one of its entries.
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    for (const AnswerCase &c : cases) {
        // With 17 digits two different finite doubles print differently, so comparing the texts is
        // an exact comparison, and it shows a wrong length as well.
        EXPECT_EQ(frametest::listText(callTrench(child.link(), c.r, c.tolerance)), frametest::listText(c.expected))
            << c.what;
    }
    stop(child);
}

TEST(InverseLink, AnswersOrderThreeRowByRow) {
    // The first row of an AR(1) covariance with coefficient 0.5: its inverse is tridiagonal.
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    const std::vector<double> answer = callTrench(child.link(), {1.0, 0.5, 0.25}, eps);
    // s is 1 / (1 - 0.5^2). The middle diagonal entry is (1 + 0.5^2) s = 1.25 s, and the corners
    // away from the diagonal are 0.
    const double s = 4.0 / 3.0;
    const std::vector<double> expected = {s, -0.5 * s, 0.0, -0.5 * s, 1.25 * s, -0.5 * s, 0.0, -0.5 * s, s, 0.0};
    // Fatal, because the loop below indexes answer by the size of expected.
    ASSERT_EQ(answer.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(answer[i], expected[i], 1e-15) << i;
    stop(child);
}

TEST(InverseLink, ALargerOrderGivesTheInverseOfTheMatrix) {
    // r[k] = 0.9^k / (1 + k): positive definite, with no closed form to lean on; T B must be I.
    constexpr int n = 120;
    std::vector<double> r(n);
    for (int k = 0; k < n; ++k) r[k] = std::pow(0.9, k) / (1.0 + k);
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    const std::vector<double> answer = callTrench(child.link(), r, eps);
    ASSERT_EQ(answer.size(), static_cast<std::size_t>(n * n + 1));
    EXPECT_EQ(answer[n * n], 0.0);
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            // T is never built: its entry (i, k) is r[|i - k|], so this sums row i of T times
            // column j of the answer.
            for (int k = 0; k < n; ++k) sum += r[static_cast<std::size_t>(std::abs(i - k))] * answer[k * n + j];
            worst = std::max(worst, std::abs(sum - (i == j ? 1.0 : 0.0)));
            // Exact equality, although these are computed reals: mirrored entries must carry the
            // same rounding. For i = 0, j = 1 the second check compares answer[1] with answer[118
            // * 120 + 119], which is answer[14279].
            EXPECT_EQ(answer[i * n + j], answer[j * n + i]);                      // symmetric
            EXPECT_EQ(answer[i * n + j], answer[(n - 1 - j) * n + (n - 1 - i)]);  // persymmetric
        }
    }
    EXPECT_LT(worst, 1e-9);
    stop(child);
}

// Puts one malformed call; the reply must be "$Failed".
struct FailedCase {
    const char *what;
    // Puts the row and the arguments; sendPacket adds the packet round them. A plain function
    // pointer takes only lambdas that capture nothing.
    void (*put)(MLLink link);
};

void putGoodArguments(MLLink link) { putTrenchArguments(link, {1.0, 0.5}, eps); }

// Unlike sendCall this puts no row, so that the body can put a wrong one. The flush hands the
// packet over before the test starts waiting for the reply.
void sendPacket(MLLink link, void (*body)(MLLink)) {
    MLPutPacket(link, ML_PACKET_CALL);
    body(link);
    MLEndPacket(link);
    MLFlush(link);
}

const double goodRow[] = {1.0, 0.5};

TEST(InverseLink, AnswersFailedToCallsThatCannotBeTakenApartAndGoesOn) {
    // Static, so that the lambdas can use it without a capture; a capture would keep them from
    // converting to FailedCase::put.
    static const double *const r = goodRow;
    const std::vector<FailedCase> cases = {
        {"row 1",
         [](MLLink l) {
             MLPutInteger(l, 1);
             putGoodArguments(l);
         }},
        {"row -1",
         [](MLLink l) {
             MLPutInteger(l, -1);
             putGoodArguments(l);
         }},
        {"unreadable row",
         [](MLLink l) {
             // The string spells a row that exists, but it is not an integer and must not pass for
             // row 0.
             MLPutString(l, "0");
             putGoodArguments(l);
         }},
        {"head other than List",
         [](MLLink l) {
             MLPutInteger(l, 0);
             // Count and elements are those of a good call, so the head alone must cause the
             // refusal.
             MLPutFunction(l, "Sequence", 2);
             MLPutRealList(l, r, 2);
             MLPutDouble(l, eps);
         }},
        {"one argument too few",
         [](MLLink l) {
             MLPutInteger(l, 0);
             MLPutFunction(l, "List", 1);
             MLPutRealList(l, r, 2);
         }},
        {"one argument too many",
         [](MLLink l) {
             MLPutInteger(l, 0);
             // The count matches the three elements that follow, so the packet itself is well
             // formed and only the number of arguments is wrong.
             MLPutFunction(l, "List", 3);
             MLPutRealList(l, r, 2);
             MLPutDouble(l, eps);
             MLPutDouble(l, eps);
         }},
        {"r not a list",
         [](MLLink l) {
             MLPutInteger(l, 0);
             MLPutFunction(l, "List", 2);
             MLPutString(l, "r");
             MLPutDouble(l, eps);
         }},
        {"EPS not a number",
         [](MLLink l) {
             MLPutInteger(l, 0);
             MLPutFunction(l, "List", 2);
             MLPutRealList(l, r, 2);
             MLPutSymbol(l, "EPS");
         }},
        {"r of symbols",
         [](MLLink l) {
             MLPutInteger(l, 0);
             MLPutFunction(l, "List", 2);
             // The inner list has the right length, so the refusal must come from its elements.
             MLPutFunction(l, "List", 2);
             MLPutSymbol(l, "a");
             MLPutSymbol(l, "b");
             MLPutDouble(l, eps);
         }},
    };
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    const std::string good = frametest::listText({4.0 / 3.0, -2.0 / 3.0, -2.0 / 3.0, 4.0 / 3.0, 0.0});
    for (const FailedCase &c : cases) {
        sendPacket(child.link(), c.put);
        const frametest::Reply reply = frametest::readReply(child.link());
        EXPECT_EQ(reply.kind, ML_PACKET_REPLY) << c.what;
        EXPECT_EQ(reply.expr, "$Failed") << c.what;
        // A good call after each bad one shows that the rest of the refused packet was skipped;
        // leftovers would be read as part of this call.
        EXPECT_EQ(frametest::listText(callTrench(child.link(), {1.0, 0.5}, eps)), good) << "after " << c.what;
    }
    stop(child);
}

TEST(InverseLink, ExhaustedMemoryAnswersFailedHoldsNothingAndGoesOn) {
    const std::string good = frametest::listText({4.0 / 3.0, -2.0 / 3.0, -2.0 / 3.0, 4.0 / 3.0, 0.0});
    // The answer's expression can be compared with good directly, because listText prints reals as
    // readExpr does.
    frametest::sweepRefusedAllocations(
        putGoodArguments, [&](const frametest::Reply &answer, int n) { EXPECT_EQ(answer.expr, good) << n; },
        [&](MLLink link, int n) {
            EXPECT_EQ(frametest::listText(callTrench(link, {1.0, 0.5}, eps)), good) << n;
        });
}

TEST(InverseLink, AnswersThatDoNotFitAreRefusedBeforeAnythingIsMade) {
    static_assert(maxAnswerCount <= mlwire::maxListLength, "the answer limit follows the link's");
    // Only two values stand behind r, whatever n claims, so the refusal has to come before r is
    // read. 46341 is the first order whose square overflows: 46340 * 46340 = 2147395600 still
    // fits.
    const double r[] = {1.0, 0.5};
    // 46341 * 46341 overflows an int, and with it the link's list length (2^31 - 1).
    for (const int n : {46341, -1}) EXPECT_EQ(trenchM(r, n, eps), 0) << n;
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// The end of serving asked for while a call is being answered: message code 1, SIGTERM, SIGINT or a
// host that closes its side of the link, during the computation or during the write of the answer,
// for a small and a large answer. A host that keeps reading gets the whole answer, bit for bit, then
// the end of the link, and the program ends with its exit value; a host that stops reading after
// code 1 sees the program end within the time that a stopped write waits.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <linux/sockios.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "ml32i2/link.h"
#include "tests/reliability/harness.h"

namespace reliability {
namespace {

constexpr int limitMs = 60000;  // any wait of the host: generous, for a loaded machine with sanitizers
constexpr int smallOrder = 300;
constexpr int largeOrder = 2000;  // an answer of 32 MB: far beyond what the socket holds
// An answer of 0.98 MB: beyond what the socket holds, yet below the size that a launched program's
// link sends as shared memory, so that its bytes must travel.
constexpr int bytesOrder = 350;
constexpr int exitLinkError = 1;  // a link that failed, or that the host closed
constexpr int callRow = 0;
const double eps = 1e-9;

// Every wait of the host ends at the deadline of the case, so that no case can hang.
std::chrono::steady_clock::time_point deadline;
int pastDeadline(MLLink, void *) { return std::chrono::steady_clock::now() >= deadline ? 1 : 0; }

enum class Request { message, terminateSignal, interruptSignal, hostCloses };
enum class Moment { computing, writing };

struct Case {
    const char *name;
    Request request;
    Moment moment;
    int order;
};

// The host's end of a launched toeplitz_inverse, installed.
struct Program {
    MLEnvironment env = nullptr;
    MLLink link = nullptr;
    long pid = 0;

    Program() {
        env = MLInitialize(nullptr);
        const std::string path = inverseProgram();
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        int error = ML_OK;
        link = MLLaunch(env, argv, &pid, &error);
        if (link == nullptr) return;
        MLSetYieldFunction(link, MLCreateYieldFunction(env, pastDeadline, nullptr));
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    }
    ~Program() {
        if (link != nullptr) MLClose(link);
        if (pid > 0) {
            int value = 0;
            if (!MLWaitProcess(pid, 0, &value))
                ::kill(static_cast<pid_t>(pid), SIGKILL), MLWaitProcess(pid, -1, &value);
        }
        MLDeinitialize(env);
    }

    // Reads DefineExternal[...], the usage string and End.
    bool install() {
        int count = 0;
        if (!MLConnect(link) || !MLCheckFunction(link, "DefineExternal", &count) || count != 3) return false;
        const char *text = nullptr;
        int row = -1;
        for (int i = 0; i < 2; ++i) {
            if (!MLGetString(link, &text, nullptr)) return false;
            MLReleaseString(link, text);
        }
        if (!MLGetInteger(link, &row) || !MLGetString(link, &text, nullptr)) return false;
        MLReleaseString(link, text);
        const char *end = nullptr;
        if (!MLGetSymbol(link, &end)) return false;
        const bool isEnd = std::strcmp(end, "End") == 0;
        MLReleaseSymbol(link, end);
        return isEnd;
    }

    bool call(const std::vector<double> &r) {
        MLPutPacket(link, ML_PACKET_CALL);
        MLPutInteger(link, callRow);
        MLPutFunction(link, "List", 2);
        MLPutRealList(link, r.data(), static_cast<int>(r.size()));
        MLPutDouble(link, eps);
        return MLEndPacket(link) != 0;
    }

    // Whether the program has taken every byte sent to it: the call has arrived whole.
    bool callTaken() {
        for (;;) {
            int queued = 0;
            if (::ioctl(link->socket, SIOCOUTQ, &queued) != 0) return false;
            if (queued == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool ask(Request request) {
        switch (request) {
        case Request::message: return MLPutMessage(link, ML_MESSAGE_TERMINATE, 0) != 0;
        case Request::terminateSignal: return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
        case Request::interruptSignal: return ::kill(static_cast<pid_t>(pid), SIGINT) == 0;
        case Request::hostCloses: return ::shutdown(link->socket, SHUT_WR) == 0;
        }
        return false;
    }

    int exitValue(int waitMs) {
        int value = -1;
        if (!MLWaitProcess(pid, waitMs, &value)) return -1;
        pid = 0;
        return value;
    }
};

bool sameBits(const double *got, int count, const std::vector<double> &want) {
    return static_cast<std::size_t>(count) == want.size() &&
           std::memcmp(got, want.data(), want.size() * sizeof(double)) == 0;
}

TEST(EndRequest, ACallThatArrivedIsAnsweredWhole) {
    const Request requests[] = {Request::message, Request::terminateSignal, Request::interruptSignal,
                                Request::hostCloses};
    const char *requestNames[] = {"code 1", "SIGTERM", "SIGINT", "host closes"};
    std::vector<Case> cases;
    for (int q = 0; q < 4; ++q)
        for (Moment m : {Moment::computing, Moment::writing})
            for (int order : {smallOrder, largeOrder}) cases.push_back({requestNames[q], requests[q], m, order});
    std::vector<std::vector<double>> expected(2);
    const std::vector<double> small = decayingRow(smallOrder, 0.6), large = decayingRow(largeOrder, 0.6);
    expected[0] = expectedInverse(small, eps);
    expected[1] = expectedInverse(large, eps);
    ASSERT_EQ(cases.size(), 16u);

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.moment == Moment::computing ? ", computing" : ", writing") + ", order " +
                     std::to_string(c.order));
        // One case per call of the lambda: a failed assertion ends that case only.
        [&] {
            const bool isLarge = c.order == largeOrder;
            Program p;
            ASSERT_NE(p.link, nullptr);
            ASSERT_TRUE(p.install()) << MLErrorMessage(p.link);
            ASSERT_TRUE(p.call(isLarge ? large : small)) << MLErrorMessage(p.link);
            if (c.moment == Moment::computing) {
                ASSERT_TRUE(p.callTaken());
                ASSERT_TRUE(p.ask(c.request));
                ASSERT_EQ(MLNextPacket(p.link), ML_PACKET_REPLY) << MLErrorMessage(p.link);
            } else {
                // The first bytes of the answer are here; the rest is still being written.
                ASSERT_EQ(MLNextPacket(p.link), ML_PACKET_REPLY) << MLErrorMessage(p.link);
                ASSERT_TRUE(p.ask(c.request));
            }
            double *answer = nullptr;
            int count = 0;
            ASSERT_TRUE(MLGetRealList(p.link, &answer, &count)) << MLErrorMessage(p.link);
            EXPECT_TRUE(sameBits(answer, count, expected[isLarge ? 1 : 0])) << count << " reals";
            MLDisownRealList(p.link, answer, count);
            ASSERT_TRUE(MLNewPacket(p.link)) << MLErrorMessage(p.link);
            // Then the end of the link, and nothing else.
            EXPECT_EQ(MLNextPacket(p.link), ML_PACKET_NONE);
            EXPECT_EQ(MLError(p.link), ML_E_CLOSED) << MLErrorMessage(p.link);
            EXPECT_EQ(p.exitValue(limitMs), c.request == Request::hostCloses ? exitLinkError : exitDone);
        }();
    }
}

// A host that asks for the end and then reads nothing: the write gives up once the host has taken
// nothing for ML_STOPPED_WRITE_MS, and the program ends.
TEST(EndRequest, AHostThatStopsReadingIsNotWaitedForForever) {
    Program p;
    ASSERT_NE(p.link, nullptr);
    ASSERT_TRUE(p.install()) << MLErrorMessage(p.link);
    ASSERT_TRUE(p.call(decayingRow(bytesOrder, 0.6)));
    ASSERT_EQ(MLNextPacket(p.link), ML_PACKET_REPLY) << MLErrorMessage(p.link);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.ask(Request::message));
    EXPECT_EQ(p.exitValue(ML_STOPPED_WRITE_MS + limitMs), exitDone);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_GE(took.count(), ML_STOPPED_WRITE_MS - 100);  // the limit, not at once
}

}  // namespace
}  // namespace reliability

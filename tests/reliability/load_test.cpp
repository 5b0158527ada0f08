// SPDX-License-Identifier: BSD-3-Clause
// Load: 100,000 calls of mixed sizes through one link, with the program's resident memory and open
// descriptors flat from the first thousand calls to the last; and 50 programs served at once by one
// host process, each over its own link, every answer bit for bit what the core computes.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/harness.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int manyCalls = 100000;
constexpr int warmCalls = 1000;          // memory and descriptors are measured from here on
constexpr long residentSlackKiB = 2048;  // allowed growth of resident memory over the run
constexpr int programCount = 50;
constexpr int limitMs = 120000;  // every wait of these tests: a loaded 2-core machine
const double eps = 1e-9;

host::SessionOptions options() {
    host::SessionOptions o;
    o.connectLimitMs = limitMs;
    o.callLimitMs = limitMs;
    o.stopLimitMs = limitMs;
    return o;
}

// The sizes of the mix: mostly tiny rows, some medium, a few large, in a fixed pattern.
int orderOfCall(int i) {
    if (i % 1000 == 999) return 120;
    if (i % 100 == 50) return 24;
    return 2 + i % 5;
}

struct CallCase {
    std::vector<host::Expr> arguments;
    std::vector<double> expected;
};

CallCase inverseCase(int n, int variant) {
    const std::vector<double> r = decayingRow(n, 0.1 + 0.05 * variant);
    return {{realList(r), host::makeReal(eps)}, expectedInverse(r, eps)};
}

CallCase qformCase(int n, int variant) {
    const std::vector<double> r = decayingRow(n, 0.2 + 0.03 * variant);
    std::vector<double> z(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i)] = 1.0 + variant - 0.5 * i;
    return {{realList(r), realList(z), host::makeReal(eps)}, expectedQForm(r, z, eps)};
}

std::unique_ptr<host::Session> start(const std::string &program) {
    std::string error;
    auto session = host::Session::launch({program}, options(), error);
    EXPECT_NE(session, nullptr) << error;
    if (session && !session->install()) {
        ADD_FAILURE() << session->error();
        return nullptr;
    }
    return session;
}

TEST(Load, HundredThousandCallsThroughOneLink) {
    auto session = start(inverseProgram());
    ASSERT_NE(session, nullptr);
    std::map<int, CallCase> cases;  // by order: the arguments and answers are made once
    long warmResident = -1, warmDescriptors = -1;
    const auto started = Clock::now();
    for (int i = 0; i < manyCalls; ++i) {
        const int n = orderOfCall(i);
        auto found = cases.find(n);
        if (found == cases.end()) found = cases.emplace(n, inverseCase(n, n % 7)).first;
        host::Expr reply;
        ASSERT_TRUE(session->call(0, found->second.arguments, reply)) << "call " << i << ": " << session->error();
        std::string why;
        ASSERT_TRUE(isRealList(reply, found->second.expected, why)) << "call " << i << ": " << why;
        if (i + 1 == warmCalls) {
            warmResident = residentKiB(session->pid());
            warmDescriptors = openDescriptors(session->pid());
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long endResident = residentKiB(session->pid());
    const long endDescriptors = openDescriptors(session->pid());
    std::printf("%d calls in %.1f s; resident %ld KiB after %d calls, %ld KiB at the end; descriptors %ld, %ld\n",
                manyCalls, seconds, warmResident, warmCalls, endResident, warmDescriptors, endDescriptors);
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("resident_kib_warm", std::to_string(warmResident));
    RecordProperty("resident_kib_end", std::to_string(endResident));
    ASSERT_GT(warmResident, 0);
    EXPECT_EQ(endDescriptors, warmDescriptors);
    // Under the sanitizers freed memory sits in quarantine for a while; leaks are LeakSanitizer's part.
    if (!sanitizedBuild()) {
        EXPECT_LE(endResident, warmResident + residentSlackKiB);
    }
    const host::StopResult end = session->stop();
    EXPECT_TRUE(end.ended) << end.text;
    EXPECT_EQ(end.exitValue, 0) << end.text;
}

TEST(Load, FiftyProgramsAtOnce) {
    struct Served {
        std::unique_ptr<host::Session> session;
        CallCase call;
    };
    std::vector<Served> served;
    for (int k = 0; k < programCount; ++k) {
        const bool inverse = k % 2 == 0;
        auto session = start(inverse ? inverseProgram() : qformProgram());
        ASSERT_NE(session, nullptr) << "program " << k;
        const int n = 2 + k % 9;
        served.push_back({std::move(session), inverse ? inverseCase(n, k % 5) : qformCase(n, k % 5)});
    }
    // Every call goes out before any answer is read: the 50 programs compute side by side.
    for (auto &s : served) ASSERT_TRUE(s.session->sendCall(0, s.call.arguments)) << s.session->error();
    for (std::size_t k = 0; k < served.size(); ++k) {
        host::TreeBuilder builder;
        ASSERT_TRUE(served[k].session->receiveReply(builder)) << "program " << k << ": " << served[k].session->error();
        std::string why;
        EXPECT_TRUE(isRealList(builder.take(), served[k].call.expected, why)) << "program " << k << ": " << why;
    }
    for (auto &s : served) {
        const host::StopResult end = s.session->stop();
        EXPECT_TRUE(end.ended) << end.text;
        EXPECT_EQ(end.exitValue, 0) << end.text;
    }
}

}  // namespace
}  // namespace reliability

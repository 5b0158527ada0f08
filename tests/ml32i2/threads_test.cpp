// SPDX-License-Identifier: BSD-3-Clause
// threads_test.cpp: links share no state but their environment: several threads, each with its
// own pair of links, exchange packets at once (run under the thread sanitizer too).
#include "pair.h"

#include <thread>
#include <vector>

namespace {

void exchange(MLEnvironment env, int rounds, int *failures) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ++*failures;
        return;
    }
    MLLink a = testlink::openDescriptor(env, fds[0]);
    MLLink b = testlink::openDescriptor(env, fds[1]);
    if (a == nullptr || b == nullptr || !testlink::connectBoth(a, b)) ++*failures;
    std::vector<double> v(5000, 0.5);
    for (int i = 0; i < rounds && *failures == 0; ++i) {
        MLPutPacket(a, ML_PACKET_CALL);
        MLPutInteger(a, i);
        MLPutRealList(a, v.data(), static_cast<int>(v.size()));
        if (!MLEndPacket(a)) ++*failures;
        int k = -1;
        double *d = nullptr;
        int n = 0;
        if (MLNextPacket(b) != ML_PACKET_CALL || !MLGetInteger(b, &k) || k != i || !MLGetRealList(b, &d, &n) ||
            n != 5000 || !MLNewPacket(b))
            ++*failures;
        MLDisownRealList(b, d, n);
    }
    MLClose(a);
    MLClose(b);
}

TEST(Threads, OneLinkPairPerThread) {
    MLEnvironment env = MLInitialize(nullptr);
    constexpr int threads = 4;
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Handles created from several threads at once land in the shared environment.
        pool.emplace_back([env, &failures, t] {
            MLCreateYieldFunction(
                env, [](MLLink, void *) { return 0; }, nullptr);
            exchange(env, 200, &failures[static_cast<std::size_t>(t)]);
        });
    }
    for (auto &th : pool) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    MLDeinitialize(env);
}

// Open failures on different threads keep their own texts.
TEST(Threads, OpenErrorTextsPerThread) {
    MLEnvironment env = MLInitialize(nullptr);
    std::vector<std::thread> pool;
    std::vector<std::string> texts(4);
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([env, &texts, t] {
            int error = 0;
            std::string name = std::to_string(t);
            name.insert(name.begin(), 'x');
            testlink::openArgs(env, {"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname", name}, &error);
            texts[static_cast<std::size_t>(t)] = MLErrorString(env, error);
        });
    }
    for (auto &th : pool) th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(texts[static_cast<std::size_t>(t)],
                  std::string("-linkname 'x").append(std::to_string(t)).append("' is not a descriptor number"));
    MLDeinitialize(env);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// messages_test.cpp: messages travel beside the data and reach the handler, also while the
// receiver is blocked writing; the yield function runs only when a read or a write would block,
// and a non-zero result abandons the wait.
#include "pair.h"

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

using testlink::Pair;

namespace {

struct Watch {
    std::atomic<int> yields{0};
    std::atomic<int> stopAfter{-1};  // yield returns 1 from this call on (-1: never)
    std::atomic<int> done{0};        // set by message code 1, returned by the yield function
    std::atomic<MLLink> lastLink{nullptr};
    std::atomic<bool> reservedWasNull{true};
    std::vector<std::pair<int, int>> messages;
};
Watch *watch = nullptr;

int countingYield(MLLink link, void *reserved) {
    watch->lastLink = link;
    if (reserved != nullptr) watch->reservedWasNull = false;
    const int n = ++watch->yields;
    if (watch->done) return 1;
    return watch->stopAfter >= 0 && n >= watch->stopAfter ? 1 : 0;
}

void recordMessage(MLLink, int code, int argument) {
    watch->messages.emplace_back(code, argument);
    if (code == ML_MESSAGE_TERMINATE) watch->done = 1;
}

struct Watched : Pair {
    Watch w;
    Watched() {
        watch = &w;
        MLSetYieldFunction(b, MLCreateYieldFunction(env, countingYield, nullptr));
        MLSetMessageHandler(b, MLCreateMessageHandler(env, recordMessage, nullptr));
    }
    ~Watched() { watch = nullptr; }
};

// A message between every two tokens reaches the handler, in order, and never the data.
TEST(Messages, BetweenEveryTwoTokens) {
    Watched p;
    constexpr int tokens = 6;
    MLPutMessage(p.a, 100, -1);
    MLPutPacket(p.a, ML_PACKET_CALL);
    for (int i = 0; i < tokens; ++i) {
        MLFlush(p.a);
        ASSERT_TRUE(MLPutMessage(p.a, 100 + i, i * 10));
        if (i % 2 == 0)
            MLPutInteger(p.a, i);
        else
            MLPutDouble(p.a, i + 0.5);
    }
    MLFlush(p.a);
    MLPutMessage(p.a, 200, 0);
    ASSERT_TRUE(MLEndPacket(p.a));
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
    for (int i = 0; i < tokens; ++i) {
        if (i % 2 == 0) {
            int v = -1;
            ASSERT_TRUE(MLGetInteger(p.b, &v));
            EXPECT_EQ(v, i);
        } else {
            double d = 0;
            ASSERT_TRUE(MLGetDouble(p.b, &d));
            EXPECT_EQ(d, i + 0.5);
        }
    }
    ASSERT_TRUE(MLNewPacket(p.b));
    ASSERT_EQ(p.w.messages.size(), static_cast<std::size_t>(tokens + 2));
    EXPECT_EQ(p.w.messages.front(), std::make_pair(100, -1));
    for (int i = 0; i < tokens; ++i)
        EXPECT_EQ(p.w.messages[static_cast<std::size_t>(i) + 1], std::make_pair(100 + i, i * 10));
    EXPECT_EQ(p.w.messages.back(), std::make_pair(200, 0));
}

// Data already received is read without calling the yield function.
TEST(Yield, NotCalledWhenDataIsThere) {
    Watched p;
    for (int i = 0; i < 3; ++i) {
        MLPutPacket(p.a, ML_PACKET_CALL);
        MLPutInteger(p.a, i);
        ASSERT_TRUE(MLEndPacket(p.a));
    }
    MLPutPacket(p.b, ML_PACKET_REPLY);
    MLPutSymbol(p.b, "ok");
    ASSERT_TRUE(MLEndPacket(p.b));  // a write that has room does not wait either
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
        int v = -1;
        ASSERT_TRUE(MLGetInteger(p.b, &v));
        EXPECT_EQ(v, i);
        ASSERT_TRUE(MLNewPacket(p.b));
    }
    EXPECT_EQ(p.w.yields.load(), 0);
}

// A read with nothing to read calls the yield function (with the link and null); a non-zero
// result abandons the wait, with its own clearable error, and the link goes on working.
TEST(Yield, NonZeroAbandonsARead) {
    Watched p;
    p.w.stopAfter = 3;
    EXPECT_EQ(MLNextPacket(p.b), ML_PACKET_NONE);
    EXPECT_EQ(MLError(p.b), ML_E_ABANDONED);
    EXPECT_EQ(p.w.yields.load(), 3);
    EXPECT_EQ(p.w.lastLink.load(), p.b);
    EXPECT_TRUE(p.w.reservedWasNull.load());
    EXPECT_STREQ(MLErrorString(p.env, MLError(p.b)), "the wait on the link was abandoned by the yield function");
    ASSERT_TRUE(MLClearError(p.b));
    p.w.stopAfter = -1;
    MLPutPacket(p.a, ML_PACKET_CALL);
    MLPutInteger(p.a, 9);
    ASSERT_TRUE(MLEndPacket(p.a));
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
    int v = 0;
    ASSERT_TRUE(MLGetInteger(p.b, &v));
    EXPECT_EQ(v, 9);
}

// The frame's case: a program waiting for a packet gets message code 1; its handler sets the done
// flag, its yield function returns it, and the wait ends.
TEST(Yield, MessageEndsAWaitingRead) {
    Watched p;
    auto reader = std::async(std::launch::async, [&] { return MLNextPacket(p.b); });
    ASSERT_TRUE(MLPutMessage(p.a, ML_MESSAGE_TERMINATE, 0));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reader.get(), ML_PACKET_NONE);
    EXPECT_EQ(p.w.done.load(), 1);
    EXPECT_EQ(MLError(p.b), ML_E_ABANDONED);
}

// A program blocked writing an answer that the host does not read still gets the host's message,
// and its yield function can then end the write: once the host has taken nothing for
// ML_STOPPED_WRITE_MS.
TEST(Messages, ReachAProgramBlockedWriting) {
    Watched p;
    std::vector<double> big(16u << 20, 1.25);
    auto writer = std::async(std::launch::async, [&] {
        const int put = MLPutRealList(p.b, big.data(), static_cast<int>(big.size()));
        return put && MLEndPacket(p.b);
    });
    // Wait until the writer is stuck in its yield loop, then send the message.
    while (p.w.yields.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(MLPutMessage(p.a, ML_MESSAGE_TERMINATE, 7));
    const auto status = writer.wait_for(std::chrono::seconds(60));
    if (status != std::future_status::ready) MLClose(p.a), p.a = nullptr;  // unblock before failing
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_FALSE(writer.get());
    ASSERT_EQ(p.w.messages.size(), 1u);
    EXPECT_EQ(p.w.messages[0], std::make_pair(ML_MESSAGE_TERMINATE, 7));
    EXPECT_EQ(MLError(p.b), ML_E_ABANDONED);
    EXPECT_FALSE(MLClearError(p.b));  // half a list went out: the stream is cut
}

// Messages keep arriving at a link that only writes, and a full socket does not lose them.
TEST(Messages, ManyWhileBlockedWriting) {
    Watched p;
    std::vector<double> big(4u << 20, 2.5);
    constexpr int count = 200;
    auto writer = std::async(std::launch::async, [&] {
        return MLPutRealList(p.b, big.data(), static_cast<int>(big.size())) && MLEndPacket(p.b);
    });
    while (p.w.yields.load() == 0) std::this_thread::yield();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(MLPutMessage(p.a, 50, i));
    // Now read the answer: the write completes.
    ASSERT_EQ(MLNextPacket(p.a), ML_PACKET_REPLY);
    double *d = nullptr;
    int n = 0;
    ASSERT_TRUE(MLGetRealList(p.a, &d, &n));
    EXPECT_EQ(n, static_cast<int>(big.size()));
    MLDisownRealList(p.a, d, n);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    // Messages that arrived after the write are read by the next operation on the link.
    MLPutPacket(p.a, ML_PACKET_RESUME);
    MLEndPacket(p.a);
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_RESUME);
    ASSERT_EQ(p.w.messages.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(p.w.messages[static_cast<std::size_t>(i)].second, i);
}

}  // namespace

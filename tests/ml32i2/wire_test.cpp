// SPDX-License-Identifier: BSD-3-Clause
// wire_test.cpp: the exact bytes of docs/wire-format.md, and peers that break the rules: a wrong
// greeting, a close in the middle of a token, messages inside tokens, malformed frames, hostile
// counts. Every case ends in an error with its own code, never in a hang or a large allocation.
#include "raw_peer.h"

#include <malloc.h>

#include <cstring>
#include <fstream>
#include <string>

using testlink::Bytes;
using testlink::RawPeer;

namespace {

struct Log {
    std::vector<std::pair<int, int>> messages;
};
Log *currentLog = nullptr;
void logMessage(MLLink, int code, int argument) {
    if (currentLog != nullptr) currentLog->messages.emplace_back(code, argument);
}

// Reads the documented call packet the way the frame does; returns the first failing step, or 0.
int readCall(MLLink link) {
    if (MLNextPacket(link) != ML_PACKET_CALL) return 1;
    int row = -1, n = 0;
    if (!MLGetInteger(link, &row) || row != 0) return 2;
    if (!MLCheckFunction(link, "List", &n) || n != 2) return 3;
    double *r = nullptr;
    int count = 0;
    if (!MLGetRealList(link, &r, &count)) return 4;
    const bool values = count == 2 && r[0] == 1.0 && r[1] == 0.5;
    MLDisownRealList(link, r, count);
    if (!values) return 5;
    double eps = 0;
    if (!MLGetDouble(link, &eps) || eps != 1e-9) return 6;
    if (!MLNewPacket(link)) return 7;
    return 0;
}

TEST(Wire, DocumentedCallAndReply) {
    RawPeer p;
    ASSERT_TRUE(p.greet());
    ASSERT_TRUE(p.send(testlink::dataFrame(testlink::callTokens())));
    ASSERT_EQ(readCall(p.link), 0);
    const double answer[5] = {4.0 / 3, -2.0 / 3, -2.0 / 3, 4.0 / 3, 0.0};
    MLPutRealList(p.link, answer, 5);
    ASSERT_TRUE(MLEndPacket(p.link));
    const Bytes expected = {0x44, 0,    0,    0,    0x2e, 0,    0,    0,    0x4c, 5,    0,    0,    0,    0x55,
                            0x55, 0x55, 0x55, 0x55, 0x55, 0xf5, 0x3f, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xe5,
                            0xbf, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xe5, 0xbf, 0x55, 0x55, 0x55, 0x55, 0x55,
                            0x55, 0xf5, 0x3f, 0,    0,    0,    0,    0,    0,    0,    0,    0x45};
    EXPECT_EQ(p.receive(expected.size()), expected);
    ASSERT_TRUE(MLPutMessage(p.link, 1, 0));
    EXPECT_EQ(p.receive(16), testlink::messageFrame(1, 0));
}

TEST(Wire, EvaluatePacketHeadStartsAPacketOfKindTwo) {
    RawPeer p;
    ASSERT_TRUE(p.greet());
    MLPutFunction(p.link, "EvaluatePacket", 1);
    MLPutSymbol(p.link, "x");
    ASSERT_TRUE(MLEndPacket(p.link));
    const Bytes expected = {0x44, 0, 0, 0, 9, 0, 0, 0, 0x50, 2, 0x59, 1, 0, 0, 0, 'x', 0x45};
    EXPECT_EQ(p.receive(expected.size()), expected);
}

// A wrong greeting or version fails the connect with its own error and text.
TEST(Wire, WrongGreetings) {
    struct Case {
        Bytes greeting;
        int error;
    };
    const Case cases[] = {
        {{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}, ML_E_HANDSHAKE},
        {{0x6d, 0x6c, 0x33, 0x32, 0x69, 0x32, 0x02, 0x00}, ML_E_VERSION},
        {{0x6d, 0x6c, 0x33}, ML_E_CLOSED},
    };
    for (const Case &c : cases) {
        RawPeer p;
        ASSERT_TRUE(p.send(c.greeting));
        p.closeRaw();
        EXPECT_FALSE(MLConnect(p.link));
        EXPECT_EQ(MLError(p.link), c.error);
        EXPECT_FALSE(MLClearError(p.link));
    }
    RawPeer p;
    p.send({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'});
    MLConnect(p.link);
    EXPECT_STREQ(MLErrorString(p.env, MLError(p.link)), "the peer is not a link of this library (wrong greeting)");
}

// A peer that closes after any prefix of the call gives an error, not a hang, at the point where
// the bytes run out.
TEST(Wire, CloseAtEveryByteOfACall) {
    const Bytes frame = testlink::dataFrame(testlink::callTokens());
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        RawPeer p;
        ASSERT_TRUE(p.greet());
        ASSERT_TRUE(p.send(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut))));
        p.closeRaw();
        EXPECT_NE(readCall(p.link), 0) << "cut at " << cut;
        EXPECT_EQ(MLError(p.link), ML_E_CLOSED) << "cut at " << cut;
        EXPECT_FALSE(MLClearError(p.link));
    }
}

// A message frame between any two bytes of the call (even inside a token) reaches the handler;
// the call reads as if it were not there.
TEST(Wire, MessageInsideEveryPosition) {
    const Bytes tokens = testlink::callTokens();
    for (std::size_t split = 0; split <= tokens.size(); ++split) {
        RawPeer p;
        Log log;
        currentLog = &log;
        MLSetMessageHandler(p.link, MLCreateMessageHandler(p.env, logMessage, nullptr));
        ASSERT_TRUE(p.greet());
        Bytes stream = testlink::dataFrame(Bytes(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(split)));
        const Bytes m = testlink::messageFrame(5, static_cast<int>(split));
        const Bytes rest =
            testlink::dataFrame(Bytes(tokens.begin() + static_cast<std::ptrdiff_t>(split), tokens.end()));
        stream.insert(stream.end(), m.begin(), m.end());
        stream.insert(stream.end(), rest.begin(), rest.end());
        ASSERT_TRUE(p.send(stream));
        EXPECT_EQ(readCall(p.link), 0) << "split at " << split;
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0], std::make_pair(5, static_cast<int>(split)));
        currentLog = nullptr;
    }
}

TEST(Wire, MalformedFramesAndTokens) {
    struct Case {
        const char *what;
        Bytes bytes;
        int error;
    };
    const Case cases[] = {
        {"unknown frame kind", {0x58, 0, 0, 0, 1, 0, 0, 0, 0x45}, ML_E_PROTOCOL},
        {"reserved bytes set", {0x44, 1, 0, 0, 1, 0, 0, 0, 0x45}, ML_E_PROTOCOL},
        {"frame too long", {0x44, 0, 0, 0, 0x01, 0x00, 0x10, 0x00}, ML_E_PROTOCOL},
        {"message of wrong size", {0x4d, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}, ML_E_PROTOCOL},
        {"unknown token tag", testlink::dataFrame({0x50, 7, 0x7a}), ML_E_PROTOCOL},
        {"packet kind 0", testlink::dataFrame({0x50, 0}), ML_E_PROTOCOL},
        {"head too long", testlink::dataFrame({0x50, 7, 0x46, 0, 0, 0, 0, 0x01, 0x04, 0, 0}), ML_E_LIMIT_NAME},
        {"too many elements", testlink::dataFrame({0x50, 7, 0x46, 0x01, 0, 0, 0x04, 4, 0, 0, 0}), ML_E_LIMIT_ARGUMENTS},
        {"string too long", testlink::dataFrame({0x50, 7, 0x53, 0x01, 0, 0, 0x04}), ML_E_LIMIT_STRING},
        {"list too long", testlink::dataFrame({0x50, 7, 0x4c, 0, 0, 0, 0x80}), ML_E_LIMIT_LIST},
    };
    for (const Case &c : cases) {
        RawPeer p;
        ASSERT_TRUE(p.greet());
        ASSERT_TRUE(p.send(c.bytes));
        // Read as far as the bytes go; skipping stumbles on the same fault.
        const int kind = MLNextPacket(p.link);
        if (kind != ML_PACKET_NONE) {
            EXPECT_FALSE(MLNewPacket(p.link)) << c.what;
        }
        EXPECT_EQ(MLError(p.link), c.error) << c.what;
        EXPECT_FALSE(MLClearError(p.link)) << c.what;
    }
}

#if defined(__GLIBC__)
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The peak of this process's address space (VmPeak), in bytes.
std::size_t addressSpacePeak() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// A list that claims 2^31 - 1 reals (16 GiB) but brings only a few costs only what arrived: neither
// the heap nor the address space grows by more than a few MiB while it is read.
TEST(Wire, HostileCountCostsWhatArrives) {
    constexpr std::size_t slack = 8u << 20;
    RawPeer p;
    ASSERT_TRUE(p.greet());
    Bytes tokens = {0x4c, 0xff, 0xff, 0xff, 0x7f};
    tokens.resize(tokens.size() + 4096, 0x11);
    ASSERT_TRUE(p.send(testlink::dataFrame(tokens)));
    p.closeRaw();
    const std::size_t heapBefore = heapInUse();
    const std::size_t peakBefore = addressSpacePeak();
    ASSERT_EQ(MLNextPacket(p.link), ML_PACKET_REPLY);
    double *data = nullptr;
    int n = 0;
    EXPECT_FALSE(MLGetRealList(p.link, &data, &n));
    EXPECT_EQ(MLError(p.link), ML_E_CLOSED);
    EXPECT_LT(heapInUse(), heapBefore + slack);
    EXPECT_LT(addressSpacePeak(), peakBefore + slack);
}
#endif

}  // namespace

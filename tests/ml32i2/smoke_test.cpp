// SPDX-License-Identifier: BSD-3-Clause
// smoke_test.cpp: the path that link programs take: installation, a call packet, its reply.
#include "pair.h"

#include <cstring>

using testlink::Pair;

// Plays both ends in turn on one thread, which works because every write here is small enough to
// be sent before the other end starts reading.
TEST(Smoke, CallAndReply) {
    Pair p;
    ASSERT_NE(p.a, nullptr);
    // Program side (a): installation without an end of packet.
    MLPutFunction(p.a, "DefineExternal", 3);
    // This string, the next one and the integer 0 are the three arguments announced for the head;
    // what follows them stands as expressions of its own.
    MLPutString(p.a, "TrenchM[r_List,EPS_Real]");
    MLPutString(p.a, "{r, EPS}");
    MLPutInteger(p.a, 0);
    MLPutNext(p.a, ML_TYPE_STRING);
    // The second argument counts the bytes still to come: 3 after "abc", 0 after "def". The reader
    // gets one string of 6 bytes.
    MLPut8BitCharacters(p.a, 3, reinterpret_cast<const unsigned char *>("abc"), 3);
    MLPut8BitCharacters(p.a, 0, reinterpret_cast<const unsigned char *>("def"), 3);
    MLPutSymbol(p.a, "End");
    // No end of packet closes this part, so the flush is what sends the buffered tokens on to b.
    ASSERT_TRUE(MLFlush(p.a));
    ASSERT_EQ(MLError(p.a), 0);
    // Host side (b) reads plain expressions.
    const char *head = nullptr;
    int n = 0;
    ASSERT_EQ(MLGetNext(p.b), ML_TYPE_FUNCTION);
    ASSERT_TRUE(MLGetFunction(p.b, &head, &n));
    EXPECT_STREQ(head, "DefineExternal");
    EXPECT_EQ(n, 3);
    MLReleaseFunction(p.b, head);
    const char *s = nullptr;
    ASSERT_TRUE(MLGetString(p.b, &s, nullptr));
    EXPECT_STREQ(s, "TrenchM[r_List,EPS_Real]");
    MLReleaseString(p.b, s);
    ASSERT_TRUE(MLGetString(p.b, &s, nullptr));
    MLReleaseString(p.b, s);
    int i = -1;
    ASSERT_TRUE(MLGetInteger(p.b, &i));
    EXPECT_EQ(i, 0);
    int len = 0;
    ASSERT_TRUE(MLGetString(p.b, &s, &len));
    EXPECT_STREQ(s, "abcdef");
    EXPECT_EQ(len, 6);
    MLReleaseString(p.b, s);
    ASSERT_TRUE(MLGetSymbol(p.b, &s));
    EXPECT_STREQ(s, "End");
    MLReleaseSymbol(p.b, s);

    // Host sends a call packet.
    ASSERT_TRUE(MLPutPacket(p.b, ML_PACKET_CALL));
    MLPutInteger(p.b, 0);
    MLPutFunction(p.b, "List", 2);
    const double r[2] = {1.0, 0.5};
    MLPutRealList(p.b, r, 2);
    MLPutDouble(p.b, 1e-9);
    ASSERT_TRUE(MLEndPacket(p.b));

    // Program reads it as the frame does.
    ASSERT_EQ(MLNextPacket(p.a), ML_PACKET_CALL);
    ASSERT_TRUE(MLGetInteger(p.a, &i));
    EXPECT_EQ(i, 0);
    // The count is 2 because the real list is a single argument, whatever its length; the other is
    // 1e-9.
    ASSERT_TRUE(MLCheckFunction(p.a, "List", &n));
    EXPECT_EQ(n, 2);
    double *data = nullptr;
    int count = 0;
    ASSERT_TRUE(MLGetRealList(p.a, &data, &count));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(data[1], 0.5);
    double eps = 0;
    ASSERT_TRUE(MLGetDouble(p.a, &eps));
    EXPECT_EQ(eps, 1e-9);
    // Leaves the call packet before the reply is written. The list in data is still held at this
    // point and is given back only after the answer has been put.
    ASSERT_TRUE(MLNewPacket(p.a));
    const double answer[5] = {4.0 / 3, -2.0 / 3, -2.0 / 3, 4.0 / 3, 0.0};
    MLPutRealList(p.a, answer, 5);
    MLDisownRealList(p.a, data, count);
    ASSERT_TRUE(MLEndPacket(p.a));
    ASSERT_TRUE(MLNewPacket(p.a));  // the dispatcher's second skip does nothing

    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    ASSERT_EQ(MLGetNext(p.b), ML_TYPE_REAL_LIST);
    ASSERT_TRUE(MLGetRealList(p.b, &data, &count));
    ASSERT_EQ(count, 5);
    // Compares bits, so thirds that have no exact binary form must still arrive unchanged.
    EXPECT_EQ(std::memcmp(data, answer, sizeof answer), 0);
    MLDisownRealList(p.b, data, count);
    EXPECT_EQ(MLGetNext(p.b), ML_TYPE_END_PACKET);
}

// SPDX-License-Identifier: BSD-3-Clause
// roundtrip_test.cpp: every token type survives the trip over real sockets, bit for bit: integers,
// reals (NaN payloads, signed zeros, infinities), strings (also written in pieces), symbols,
// nested functions and real lists up to 16 Mi elements.
#include "pair.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using testlink::Pair;
using testlink::Transport;

namespace {

// Copying the bytes with memcpy keeps every bit as given. A numeric conversion would turn the
// pattern 1 into 1.0 instead of the smallest subnormal.
double fromBits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
// The reverse of fromBits. The tests compare these bits and not the doubles, because a NaN is
// unequal to itself and -0 == +0, so == would reject a good NaN and miss a lost sign.
std::uint64_t toBits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

const std::uint64_t realPatterns[] = {
    0x0000000000000000ull,  // +0
    0x8000000000000000ull,  // -0
    0x7ff0000000000000ull,  // +inf
    0xfff0000000000000ull,  // -inf
    0x7ff8000000000000ull,  // quiet NaN
    0x7ff8000000000123ull,  // quiet NaN with a payload
    0xfff80000deadbeefull,  // negative NaN with a payload
    0x0000000000000001ull,  // smallest subnormal
    0x7fefffffffffffffull,  // largest finite
    0x3ff0000000000000ull,  // 1
    0xbfd5555555555555ull,  // -1/3
};

// Holds no state: each TEST_P builds its own Pair from GetParam(), and the instantiation at the
// end runs it once per transport.
class OverBoth : public ::testing::TestWithParam<Transport> {};

TEST_P(OverBoth, RealsKeepTheirBits) {
    Pair p(GetParam());
    for (std::uint64_t bits : realPatterns) MLPutDouble(p.a, fromBits(bits));
    std::vector<double> list;
    for (std::uint64_t bits : realPatterns) list.push_back(fromBits(bits));
    // The same eleven values go out again as one list, so single reals and real lists are both
    // checked.
    MLPutRealList(p.a, list.data(), static_cast<int>(list.size()));
    ASSERT_TRUE(MLEndPacket(p.a));
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    for (std::uint64_t bits : realPatterns) {
        // MLGetNext only reports the type of the coming token; the MLGetDouble after it still
        // reads that token's value.
        ASSERT_EQ(MLGetNext(p.b), ML_TYPE_REAL);
        double d = 0;
        ASSERT_TRUE(MLGetDouble(p.b, &d));
        EXPECT_EQ(toBits(d), bits);
    }
    double *data = nullptr;
    int n = 0;
    ASSERT_TRUE(MLGetRealList(p.b, &data, &n));
    ASSERT_EQ(n, static_cast<int>(list.size()));
    // memcmp, since an element-wise == would fail on the NaNs.
    EXPECT_EQ(std::memcmp(data, list.data(), list.size() * sizeof(double)), 0);
    MLDisownRealList(p.b, data, n);
}

TEST_P(OverBoth, IntegersStringsSymbolsFunctions) {
    Pair p(GetParam());
    const int ints[] = {0, 1, -1, INT_MAX, INT_MIN, 123456789};
    const std::string texts[] = {"", "x", "with \"quotes\" and \\ and \xc3\xa9", std::string(100000, 'q')};
    // Functions are written head first with their argument count, then the arguments. These six
    // puts build f[g[], $Failed, List[7, "seven"]]; the integers and strings after them are
    // separate expressions in the same packet. The reads below must follow this order exactly.
    MLPutFunction(p.a, "f", 3);
    MLPutFunction(p.a, "g", 0);
    MLPutSymbol(p.a, "$Failed");
    MLPutFunction(p.a, "List", 2);
    MLPutInteger(p.a, 7);
    MLPutString(p.a, "seven");
    for (int i : ints) MLPutInteger(p.a, i);
    for (const auto &t : texts) MLPutString(p.a, t.c_str());
    ASSERT_TRUE(MLEndPacket(p.a));
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);

    struct Head {
        const char *name;
        int count;
    };
    const Head heads[] = {{"f", 3}, {"g", 0}};
    for (const Head &h : heads) {
        const char *head = nullptr;
        // Starts at -1 so that the 0 expected for g must really have been stored by the call.
        int n = -1;
        ASSERT_TRUE(MLGetFunction(p.b, &head, &n));
        EXPECT_STREQ(head, h.name);
        EXPECT_EQ(n, h.count);
        MLReleaseFunction(p.b, head);
    }
    const char *sym = nullptr;
    ASSERT_EQ(MLGetNext(p.b), ML_TYPE_SYMBOL);
    ASSERT_TRUE(MLGetSymbol(p.b, &sym));
    EXPECT_STREQ(sym, "$Failed");
    MLReleaseSymbol(p.b, sym);
    int n = 0;
    // Checks the head by name and yields only the count, so there is no head string to release
    // here.
    ASSERT_TRUE(MLCheckFunction(p.b, "List", &n));
    EXPECT_EQ(n, 2);
    int v = 0;
    ASSERT_TRUE(MLGetInteger(p.b, &v));
    EXPECT_EQ(v, 7);
    const char *s = nullptr;
    ASSERT_TRUE(MLGetString(p.b, &s, nullptr));
    EXPECT_STREQ(s, "seven");
    MLReleaseString(p.b, s);
    for (int i : ints) {
        ASSERT_EQ(MLGetNext(p.b), ML_TYPE_INTEGER);
        ASSERT_TRUE(MLGetInteger(p.b, &v));
        EXPECT_EQ(v, i);
    }
    for (const auto &t : texts) {
        int len = -1;
        ASSERT_EQ(MLGetNext(p.b), ML_TYPE_STRING);
        ASSERT_TRUE(MLGetString(p.b, &s, &len));
        EXPECT_EQ(std::string(s, static_cast<std::size_t>(len)), t);
        MLReleaseString(p.b, s);
    }
    // Nothing may be left over: after the last string the next thing in the stream is the end of
    // the packet.
    EXPECT_EQ(MLGetNext(p.b), ML_TYPE_END_PACKET);
    EXPECT_EQ(MLError(p.b), ML_OK);
}

// Strings written in pieces arrive as one string, whatever the pieces.
TEST_P(OverBoth, StringPiecesArriveAsOneString) {
    // The totals are 0, 97, 4 and 140003 bytes. The third case has an empty piece in the middle
    // and a zero byte, which needs the explicit length 2, as the literal alone would end at that
    // byte.
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {std::string(64, 'a'), std::string(33, 'b')},
        {"a", "", "b", std::string("\0z", 2)},
        {std::string(70000, 'x'), std::string(70000, 'y'), "end"},
    };
    Pair p(GetParam());
    for (const auto &pieces : cases) {
        std::string whole;
        for (const auto &s : pieces) whole += s;
        int left = static_cast<int>(whole.size());
        ASSERT_TRUE(MLPutNext(p.a, ML_TYPE_STRING));
        for (const auto &s : pieces) {
            // The call takes the number of bytes still to come after this piece, so the
            // subtraction comes first. For "a", "", "b" and the two-byte piece, left goes from 4
            // to 3, 3, 2 and 0.
            left -= static_cast<int>(s.size());
            ASSERT_TRUE(MLPut8BitCharacters(p.a, left, reinterpret_cast<const unsigned char *>(s.data()),
                                            static_cast<int>(s.size())));
        }
        ASSERT_TRUE(MLEndPacket(p.a)) << MLErrorMessage(p.a);
        ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
        const char *text = nullptr;
        int len = -1;
        ASSERT_TRUE(MLGetString(p.b, &text, &len));
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(len)), whole);
        MLReleaseString(p.b, text);
    }
}

// Pieces that do not add up to the announced length break the outgoing stream.
TEST(StringPieces, MismatchIsAnError) {
    Pair p;
    ASSERT_TRUE(MLPutNext(p.a, ML_TYPE_STRING));
    ASSERT_TRUE(MLPut8BitCharacters(p.a, 2, reinterpret_cast<const unsigned char *>("ab"), 2));
    // The first piece left 2 bytes to come, so a one-byte piece may only leave 1; claiming 5
    // contradicts that. The error then cannot be cleared.
    EXPECT_FALSE(MLPut8BitCharacters(p.a, 5, reinterpret_cast<const unsigned char *>("c"), 1));
    EXPECT_EQ(MLError(p.a), ML_E_SEQUENCE);
    EXPECT_FALSE(MLClearError(p.a));
}

TEST_P(OverBoth, RealListsOfManySizes) {
    Pair p(GetParam());
    for (int n : {0, 1, 7, 8191, 8192, 8193, 200000, 300000, 150000, 300000}) {  // large blocks are reused
        std::vector<double> v(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i * 0.25 - 3;
        int got = -1;
        double *data = nullptr;
        // The writer needs its own thread: 300000 reals are 2.4 MB, and a put that fills the
        // socket's buffers waits until the other end reads.
        std::thread writer([&] {
            MLPutRealList(p.a, v.data(), n);
            MLEndPacket(p.a);
        });
        ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
        ASSERT_EQ(MLGetNext(p.b), ML_TYPE_REAL_LIST);
        ASSERT_TRUE(MLGetRealList(p.b, &data, &got));
        // Joined before v goes out of scope and before this thread asks p.a for its error.
        writer.join();
        ASSERT_EQ(got, n);
        ASSERT_NE(data, nullptr);
        // An empty list must still arrive with a non-null pointer, but v.data() may be null then,
        // so memcmp is not called for n == 0.
        EXPECT_EQ(n == 0 ? 0 : std::memcmp(data, v.data(), v.size() * sizeof(double)), 0);
        MLDisownRealList(p.b, data, got);
        EXPECT_EQ(MLError(p.a), ML_OK);
    }
}

TEST_P(OverBoth, SixteenMebiReals) {
    constexpr int n = 16 * 1024 * 1024;
    std::vector<double> v(n);
    // The largest offset, about 1.3e11, stays below 2^52, so only mantissa bits change: all values
    // are distinct and lie in [1, 2), and a lost or shifted element shows up.
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = fromBits(0x3ff0000000000000ull + static_cast<std::uint64_t>(i) * 7919u);
    Pair p(GetParam());
    int ok = 0;
    // ok is written by the thread and read only after join, which orders the two accesses. If the
    // put fails, MLEndPacket is not called.
    std::thread writer([&] { ok = MLPutRealList(p.a, v.data(), n) && MLEndPacket(p.a); });
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    double *data = nullptr;
    int got = 0;
    ASSERT_TRUE(MLGetRealList(p.b, &data, &got));
    writer.join();
    EXPECT_TRUE(ok);
    ASSERT_EQ(got, n);
    EXPECT_EQ(std::memcmp(data, v.data(), v.size() * sizeof(double)), 0);
    MLDisownRealList(p.b, data, got);
}

// The lambda turns the parameter into the suffix of the test name, so a failure shows which
// transport it came from.
INSTANTIATE_TEST_SUITE_P(Transports, OverBoth, ::testing::Values(Transport::socketpair, Transport::tcp),
                         [](const auto &which) { return which.param == Transport::tcp ? "tcp" : "socketpair"; });

}  // namespace

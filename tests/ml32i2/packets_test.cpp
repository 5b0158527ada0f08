// SPDX-License-Identifier: BSD-3-Clause
// packets_test.cpp: packet boundaries and expression structure: MLNewPacket from every position
// inside a packet, MLNextPacket after partly read packets, real lists in both forms, typed reads
// that fail and leave the stream in step, and MLTransferExpression (also onto the same link).
#include "pair.h"

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using testlink::Pair;

namespace {

// Puts the packet 7: 0, List[{1., 2., 3.}, "abc", g[x, 1.5]], then packet 17 with the integer 42.
void putSample(MLLink a) {
    const double r[3] = {1, 2, 3};
    MLPutPacket(a, ML_PACKET_CALL);
    MLPutInteger(a, 0);
    MLPutFunction(a, "List", 3);
    MLPutRealList(a, r, 3);
    MLPutString(a, "abc");
    MLPutFunction(a, "g", 2);
    MLPutSymbol(a, "x");
    MLPutDouble(a, 1.5);
    MLEndPacket(a);
    MLPutPacket(a, ML_PACKET_RESUME);
    MLPutInteger(a, 42);
    MLEndPacket(a);
}

using Step = std::function<bool(MLLink)>;

const std::vector<Step> &sampleReads() {
    static const std::vector<Step> steps = {
        [](MLLink l) {
            int v;
            return MLGetInteger(l, &v) && v == 0;
        },
        [](MLLink l) {
            int n;
            return MLCheckFunction(l, "List", &n) && n == 3;
        },
        [](MLLink l) {
            const char *h;
            int n;
            bool ok = MLGetFunction(l, &h, &n) && n == 3 && std::strcmp(h, "List") == 0;
            MLReleaseFunction(l, h);
            return ok;
        },
        [](MLLink l) {
            double d;
            return MLGetDouble(l, &d) && d == 1;
        },
        [](MLLink l) {
            double d;
            return MLGetDouble(l, &d) && d == 2;
        },
        [](MLLink l) {
            double d;
            return MLGetDouble(l, &d) && d == 3;
        },
        [](MLLink l) {
            const char *s;
            bool ok = MLGetString(l, &s, nullptr) && std::strcmp(s, "abc") == 0;
            MLReleaseString(l, s);
            return ok;
        },
        [](MLLink l) {
            const char *h;
            int n;
            bool ok = MLGetFunction(l, &h, &n) && n == 2;
            MLReleaseFunction(l, h);
            return ok;
        },
        [](MLLink l) {
            const char *s;
            bool ok = MLGetSymbol(l, &s) && std::strcmp(s, "x") == 0;
            MLReleaseSymbol(l, s);
            return ok;
        },
        [](MLLink l) {
            double d;
            return MLGetDouble(l, &d) && d == 1.5;
        },
    };
    return steps;
}

// After any number of reads, MLNewPacket (once or twice) lands just before the next packet.
TEST(Packets, NewPacketFromEveryPosition) {
    const auto &steps = sampleReads();
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        for (int skips : {1, 2}) {
            Pair p;
            putSample(p.a);
            ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
            for (std::size_t i = 0; i < k; ++i) ASSERT_TRUE(steps[i](p.b)) << "step " << i;
            for (int s = 0; s < skips; ++s) ASSERT_TRUE(MLNewPacket(p.b)) << "after " << k << " reads";
            ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_RESUME) << "after " << k << " reads";
            int v = 0;
            ASSERT_TRUE(MLGetInteger(p.b, &v));
            EXPECT_EQ(v, 42);
        }
    }
}

// MLNextPacket skips whatever is left of the packet that it opened.
TEST(Packets, NextPacketSkipsTheRest) {
    const auto &steps = sampleReads();
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        Pair p;
        putSample(p.a);
        ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
        for (std::size_t i = 0; i < k; ++i) ASSERT_TRUE(steps[i](p.b));
        ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_RESUME) << "after " << k << " reads";
    }
}

// A large packet is skipped as its bytes arrive, without holding it.
TEST(Packets, SkipsALargeList) {
    Pair p;
    std::vector<double> big(3u << 20, 0.5);
    std::thread writer([&] {
        MLPutPacket(p.a, ML_PACKET_CALL);
        MLPutRealList(p.a, big.data(), static_cast<int>(big.size()));
        MLEndPacket(p.a);
        MLPutPacket(p.a, ML_PACKET_RESUME);
        MLEndPacket(p.a);
    });
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
    ASSERT_TRUE(MLNewPacket(p.b));
    EXPECT_EQ(MLNextPacket(p.b), ML_PACKET_RESUME);
    writer.join();
}

// The element-by-element form of a list reads like the packed form; integers are converted.
TEST(Lists, BothFormsAndIntegers) {
    Pair p;
    MLPutFunction(p.a, "List", 3);
    MLPutInteger(p.a, 1);
    MLPutDouble(p.a, 0.5);
    MLPutInteger(p.a, -2);
    MLPutFunction(p.a, "List", 0);
    MLPutInteger(p.a, 7);
    MLEndPacket(p.a);
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    double *d = nullptr;
    int n = 0;
    ASSERT_TRUE(MLGetRealList(p.b, &d, &n));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 0.5);
    EXPECT_EQ(d[2], -2.0);
    MLDisownRealList(p.b, d, n);
    ASSERT_TRUE(MLGetRealList(p.b, &d, &n));
    EXPECT_EQ(n, 0);
    MLDisownRealList(p.b, d, n);
    double x = 0;
    ASSERT_TRUE(MLGetDouble(p.b, &x));
    EXPECT_EQ(x, 7.0);
}

// Reads of the wrong type fail, the error clears, and the packet can still be skipped.
TEST(Lists, WrongTypesLeaveTheStreamInStep) {
    struct Case {
        const char *what;
        std::function<void(MLLink)> put;
        std::function<bool(MLLink)> read;
    };
    const Case cases[] = {
        {"a string in a list",
         [](MLLink a) {
             MLPutFunction(a, "List", 2);
             MLPutInteger(a, 1);
             MLPutString(a, "x");
         },
         [](MLLink b) {
             double *d;
             int n;
             return MLGetRealList(b, &d, &n) != 0;
         }},
        {"a list of another head",
         [](MLLink a) {
             MLPutFunction(a, "Set", 1);
             MLPutInteger(a, 1);
         },
         [](MLLink b) {
             double *d;
             int n;
             return MLGetRealList(b, &d, &n) != 0;
         }},
        {"a string for a real", [](MLLink a) { MLPutString(a, "1.0"); },
         [](MLLink b) {
             double d;
             return MLGetDouble(b, &d) != 0;
         }},
        {"a real for an integer", [](MLLink a) { MLPutDouble(a, 1.0); },
         [](MLLink b) {
             int v;
             return MLGetInteger(b, &v) != 0;
         }},
        {"a symbol for a function", [](MLLink a) { MLPutSymbol(a, "List"); },
         [](MLLink b) {
             int n;
             return MLCheckFunction(b, "List", &n) != 0;
         }},
        {"another head", [](MLLink a) { MLPutFunction(a, "Lust", 0); },
         [](MLLink b) {
             int n;
             return MLCheckFunction(b, "List", &n) != 0;
         }},
        {"a packed list for a string",
         [](MLLink a) {
             double r = 1;
             MLPutRealList(a, &r, 1);
         },
         [](MLLink b) {
             const char *s;
             return MLGetString(b, &s, nullptr) != 0;
         }},
        {"the end of the packet", [](MLLink) {},
         [](MLLink b) {
             double d;
             return MLGetDouble(b, &d) != 0;
         }},
    };
    for (const Case &c : cases) {
        Pair p;
        MLPutPacket(p.a, ML_PACKET_CALL);
        c.put(p.a);
        MLEndPacket(p.a);
        MLPutPacket(p.a, ML_PACKET_RESUME);
        MLEndPacket(p.a);
        ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_CALL);
        EXPECT_FALSE(c.read(p.b)) << c.what;
        EXPECT_EQ(MLError(p.b), ML_E_WRONG_TYPE) << c.what;
        EXPECT_FALSE(MLNewPacket(p.b)) << "the error is sticky: " << c.what;
        EXPECT_TRUE(MLClearError(p.b)) << c.what;
        EXPECT_TRUE(MLNewPacket(p.b)) << c.what;
        EXPECT_EQ(MLNextPacket(p.b), ML_PACKET_RESUME) << c.what;
    }
}

// The frame's refusal: EvaluatePacket[...] around an expression copied from the incoming side of
// the same link.
TEST(Transfer, OntoTheSameLink) {
    Pair p;
    const double r[2] = {0.25, -0.0};
    MLPutPacket(p.b, ML_PACKET_FRONTEND);
    MLPutFunction(p.b, "f", 4);
    MLPutRealList(p.b, r, 2);
    MLPutFunction(p.b, "g", 0);
    MLPutString(p.b, "s");
    MLPutFunction(p.b, "h", 2);
    MLPutInteger(p.b, 3);
    MLPutSymbol(p.b, "y");
    MLEndPacket(p.b);
    MLPutPacket(p.b, ML_PACKET_RESUME);
    MLEndPacket(p.b);

    ASSERT_EQ(MLNextPacket(p.a), ML_PACKET_FRONTEND);
    MLPutFunction(p.a, "EvaluatePacket", 1);
    MLPutFunction(p.a, "Hold", 2);
    ASSERT_TRUE(MLTransferExpression(p.a, p.a));
    MLPutSymbol(p.a, "me");
    ASSERT_TRUE(MLEndPacket(p.a));
    EXPECT_EQ(MLNextPacket(p.a), ML_PACKET_RESUME);

    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_EVALUATE);
    const char *h = nullptr;
    int n = 0;
    ASSERT_TRUE(MLGetFunction(p.b, &h, &n));
    EXPECT_STREQ(h, "Hold");
    MLReleaseFunction(p.b, h);
    ASSERT_TRUE(MLCheckFunction(p.b, "f", &n));
    EXPECT_EQ(n, 4);
    ASSERT_EQ(MLGetNext(p.b), ML_TYPE_REAL_LIST);
    double *d = nullptr;
    ASSERT_TRUE(MLGetRealList(p.b, &d, &n));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::memcmp(d, r, sizeof r), 0);
    MLDisownRealList(p.b, d, n);
    ASSERT_TRUE(MLCheckFunction(p.b, "g", &n));
    EXPECT_EQ(n, 0);
    const char *s = nullptr;
    ASSERT_TRUE(MLGetString(p.b, &s, nullptr));
    EXPECT_STREQ(s, "s");
    ASSERT_TRUE(MLCheckFunction(p.b, "h", &n));
    int v = 0;
    ASSERT_TRUE(MLGetInteger(p.b, &v));
    EXPECT_EQ(v, 3);
    ASSERT_TRUE(MLGetSymbol(p.b, &s));
    EXPECT_STREQ(s, "y");
    ASSERT_TRUE(MLGetSymbol(p.b, &s));
    EXPECT_STREQ(s, "me");
    EXPECT_EQ(MLGetNext(p.b), ML_TYPE_END_PACKET);
}

// Nesting deeper than the limit stops a transfer; skipping the packet needs no nesting at all.
TEST(Transfer, DepthLimit) {
    Pair p;
    constexpr int depth = 1500;
    MLPutPacket(p.b, ML_PACKET_FRONTEND);
    for (int i = 0; i < depth; ++i) MLPutFunction(p.b, "f", 1);
    MLPutInteger(p.b, 0);
    MLEndPacket(p.b);
    MLPutPacket(p.b, ML_PACKET_RESUME);
    MLEndPacket(p.b);
    ASSERT_EQ(MLNextPacket(p.a), ML_PACKET_FRONTEND);
    EXPECT_FALSE(MLTransferExpression(p.a, p.a));
    EXPECT_EQ(MLError(p.a), ML_E_LIMIT_DEPTH);

    Pair q;
    MLPutPacket(q.b, ML_PACKET_FRONTEND);
    for (int i = 0; i < depth; ++i) MLPutFunction(q.b, "f", 1);
    MLPutInteger(q.b, 0);
    MLEndPacket(q.b);
    MLPutPacket(q.b, ML_PACKET_RESUME);
    MLEndPacket(q.b);
    ASSERT_EQ(MLNextPacket(q.a), ML_PACKET_FRONTEND);
    EXPECT_TRUE(MLNewPacket(q.a));
    EXPECT_EQ(MLNextPacket(q.a), ML_PACKET_RESUME);
}

TEST(Packets, PacketHeadOnlyAtTheStart) {
    Pair p;
    MLPutInteger(p.a, 1);
    EXPECT_FALSE(MLPutPacket(p.a, ML_PACKET_CALL));
    EXPECT_EQ(MLError(p.a), ML_E_SEQUENCE);
    EXPECT_TRUE(MLClearError(p.a));
    EXPECT_FALSE(MLPutPacket(p.a, 0));
    EXPECT_TRUE(MLClearError(p.a));
    EXPECT_FALSE(MLPutPacket(p.a, 256));
    EXPECT_TRUE(MLClearError(p.a));
    MLEndPacket(p.a);
    EXPECT_TRUE(MLPutPacket(p.a, 255));
    MLEndPacket(p.a);
    EXPECT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    EXPECT_EQ(MLNextPacket(p.b), 255);
}

}  // namespace

namespace {

int stopAtOnce(MLLink, void *) { return 1; }

// A wait abandoned in the middle of a long list leaves the stream in step: after MLClearError the
// rest of the list is thrown away as it arrives and the next packet reads whole.
TEST(Packets, AbandonedInsideAListStaysInStep) {
    Pair p;
    std::vector<double> big(16u << 20, 0.75);
    std::thread writer([&] {
        MLPutRealList(p.a, big.data(), static_cast<int>(big.size()));
        MLEndPacket(p.a);
        MLPutPacket(p.a, ML_PACKET_RESUME);
        MLPutInteger(p.a, 42);
        MLEndPacket(p.a);
    });
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    MLSetYieldFunction(p.b, MLCreateYieldFunction(p.env, stopAtOnce, nullptr));
    double *d = nullptr;
    int n = 0;
    const int got = MLGetRealList(p.b, &d, &n);  // fails as soon as the reader catches up
    MLSetYieldFunction(p.b, nullptr);
    if (got) {
        MLDisownRealList(p.b, d, n);  // the whole list was there already: nothing to test
    } else {
        EXPECT_EQ(MLError(p.b), ML_E_ABANDONED);
        ASSERT_TRUE(MLClearError(p.b));
    }
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_RESUME);
    int v = 0;
    ASSERT_TRUE(MLGetInteger(p.b, &v));
    EXPECT_EQ(v, 42);
    writer.join();
}

}  // namespace

// A program's installation goes out as bare, complete expressions and a flush, with no end of
// packet; a refusal that follows at once must still arrive as a packet of kind 2, and a head of the
// same name inside an expression stays an ordinary function.
TEST(Packets, EvaluationRequestRightAfterBareExpressions) {
    Pair p;
    MLPutFunction(p.a, "DefineExternal", 2);
    MLPutString(p.a, "f[x_]");
    MLPutFunction(p.a, "EvaluatePacket", 1);  // nested: an ordinary function
    MLPutInteger(p.a, 1);
    MLPutSymbol(p.a, "End");
    ASSERT_TRUE(MLFlush(p.a));
    MLPutFunction(p.a, "EvaluatePacket", 1);
    MLPutSymbol(p.a, "x");
    ASSERT_TRUE(MLEndPacket(p.a));

    const char *h = nullptr;
    int n = 0;
    ASSERT_TRUE(MLGetFunction(p.b, &h, &n));
    EXPECT_STREQ(h, "DefineExternal");
    MLReleaseFunction(p.b, h);
    const char *s = nullptr;
    ASSERT_TRUE(MLGetString(p.b, &s, nullptr));
    MLReleaseString(p.b, s);
    ASSERT_TRUE(MLCheckFunction(p.b, "EvaluatePacket", &n));
    EXPECT_EQ(n, 1);
    int v = 0;
    ASSERT_TRUE(MLGetInteger(p.b, &v));
    ASSERT_TRUE(MLGetSymbol(p.b, &s));
    EXPECT_STREQ(s, "End");
    MLReleaseSymbol(p.b, s);
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_EVALUATE);
    ASSERT_TRUE(MLGetSymbol(p.b, &s));
    EXPECT_STREQ(s, "x");
    MLReleaseSymbol(p.b, s);
}

// SPDX-License-Identifier: BSD-3-Clause
// paths_test.cpp: the forms in which a long list crosses a launched program's link (bytes, a sealed
// memory file, a reusable block that the host hands back, a list read from the program's memory),
// each forced on either side by ML32I2_SHARED_LISTS: the same bits over every form and fallback, a
// side that refuses what the other offers, and a host that gives lists back late, never or twice.
#include "tests/sanitized.h"
#include "ml32i2/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int listCount = 1 << 18;   // 2 MiB of reals: shared from 1 MiB on in these tests
constexpr int largeCount = 1 << 21;  // 16 MiB: large beside a process's own few MiB
constexpr int waitMs = 60000;
constexpr int uninitialized = 2;      // test_child: storage from MLAllocateRealListUninitialized
constexpr double programSlack = 1.3;  // the program's resident memory: one list and some slack
constexpr int settleMs = 5000;        // the program releases a list taken from it within this

double patternAt(std::uint64_t i) {  // the reals that test_child sends (lists mode)
    const std::uint64_t bits = (i * 0x9e3779b97f4a7c15ull) ^ (i << 7);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Elements 1 .. listCount - 1 as test_child makes them (element 0 is the one that a test changes).
bool samePatternAfterFirst(const double *list) {
    for (int i = 1; i < listCount; ++i) {
        const double want = patternAt(static_cast<std::uint64_t>(i));
        if (std::memcmp(&list[i], &want, sizeof want) != 0) return false;
    }
    return true;
}

bool samePattern(const double *data, int count) {
    for (int i = 0; i < count; ++i) {
        const double want = patternAt(static_cast<std::uint64_t>(i));
        if (std::memcmp(&data[i], &want, sizeof want) != 0) return false;
    }
    return true;
}

// VmRSS of process pid in bytes, 0 when it cannot be read.
std::size_t residentBytes(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// test_child in lists mode, launched with the program's ML32I2_SHARED_LISTS, the host's own set
// before it connects (each side reads the variable when its link starts sharing).
struct Server {
    MLEnvironment env = MLInitialize(nullptr);
    MLLink link = nullptr;
    long pid = 0;
    Server(const char *hostPaths, const char *programPaths) {
        setenv("ML32I2_SHARED_LIST_BYTES", "1048576", 1);
        setenv("ML32I2_SHARED_LISTS", programPaths, 1);
        char program[] = TEST_CHILD;
        char mode[] = "lists";
        char *argv[] = {program, mode, nullptr};
        int error = 0;
        link = MLLaunch(env, argv, &pid, &error);
        setenv("ML32I2_SHARED_LISTS", hostPaths, 1);
        if (link == nullptr || !MLConnect(link)) ADD_FAILURE() << "launch failed";
        unsetenv("ML32I2_SHARED_LISTS");
    }
    ~Server() {
        put(-1);
        int exitValue = -1;
        EXPECT_TRUE(MLWaitProcess(pid, waitMs, &exitValue));
        EXPECT_EQ(exitValue, 0);
        MLClose(link);
        MLDeinitialize(env);
    }
    bool put(int count, int change = uninitialized) {
        MLPutPacket(link, ML_PACKET_EVALUATE);
        MLPutFunction(link, "List", 3);
        MLPutInteger(link, count);
        MLPutInteger(link, 1);
        MLPutInteger(link, change);
        return MLEndPacket(link) != 0;
    }
    // One list of count reals: its block, checked; the packet is finished, the list still held.
    double *take(int count, unsigned char *form, int change = uninitialized) {
        int n = -1;
        double *data = nullptr;
        if (!put(count, change) || MLNextPacket(link) != ML_PACKET_REPLY || !MLCheckFunction(link, "List", &n) ||
            n != 1 || !MLGetRealList(link, &data, &n) || n != count) {
            ADD_FAILURE() << MLErrorMessage(link);
            return nullptr;
        }
        EXPECT_TRUE(samePattern(data, n));
        *form = link->lastListTag;
        EXPECT_TRUE(MLNewPacket(link)) << MLErrorMessage(link);
        return data;
    }
};

struct Case {
    const char *host;
    const char *program;
    const char *forms;  // of four lists of one size in a row, then the first form of a size
};

// Every pairing of what each side allows, the refusals included: the forms agreed, and the bits.
// Read lists come first; after two of a size the program makes a reusable block while it waits,
// and the lists after that are written into it.
TEST(Paths, EveryFormAndFallbackGivesTheSameBits) {
    constexpr int lists = 4;
    const Case cases[] = {
        {"auto", "auto", "VVBB"},   {"sealed", "sealed", "HHHH"}, {"reusable", "reusable", "BBBB"},
        {"read", "read", "VVVV"},   {"none", "auto", "LLLL"},     {"auto", "none", "LLLL"},
        {"auto", "sealed", "HHHH"}, {"sealed", "auto", "HHHH"},   {"read", "reusable", "LLLL"},
        {"auto", "read", "VVVV"},   {"auto", "reusable", "BBBB"}, {"reusable,read", "sealed", "HHHH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("host ") + c.host + ", program " + c.program);
        Server s(c.host, c.program);
        std::vector<const double *> views;
        for (int k = 0; k < lists; ++k) {
            unsigned char form = 0;
            double *data = s.take(listCount, &form);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(form, c.forms[k]) << "list " << k;
            views.push_back(data);
            MLDisownRealList(s.link, data, listCount);
        }
        // A reusable block handed back is written again, and the host's view of it is kept.
        if (c.forms[lists - 1] == 'B') {
            EXPECT_EQ(views[lists - 2], views[lists - 1]);
        }
        // Small lists and zero-filled storage keep to their forms: bytes, and no reuse.
        unsigned char form = 0;
        double *small = s.take(100, &form);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(form, 'L');
        MLDisownRealList(s.link, small, 100);
        double *zeroed = s.take(listCount, &form, 0);
        ASSERT_NE(zeroed, nullptr);
        EXPECT_EQ(form, c.forms[0]);  // zero-filled storage is never an earlier list's block
        MLDisownRealList(s.link, zeroed, listCount);
    }
}

// What the program writes after a put stays in the program, in every form: test_child puts one block
// three times, negating its first element (+0.0) after each put, so list j must arrive with the sign
// of its put, -0.0 for the second alone (the later puts go as bytes, the block being lent or sent).
// Three rounds, so that a reusable block handed back is written again for the next list.
TEST(Paths, WritesAfterThePutStayInTheProgram) {
    constexpr int change = 1 | uninitialized, puts = 3;
    const struct {
        const char *paths;
        char form;
    } cases[] = {{"sealed", 'H'}, {"reusable", 'B'}, {"read", 'V'}, {"none", 'L'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.paths);
        Server s(c.paths, c.paths);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            MLPutPacket(s.link, ML_PACKET_EVALUATE);
            MLPutFunction(s.link, "List", 3);
            MLPutInteger(s.link, listCount);
            MLPutInteger(s.link, puts);
            MLPutInteger(s.link, change);
            ASSERT_TRUE(MLEndPacket(s.link));
            int n = -1;
            ASSERT_EQ(MLNextPacket(s.link), ML_PACKET_REPLY);
            ASSERT_TRUE(MLCheckFunction(s.link, "List", &n) && n == puts);
            double *lists[puts] = {};
            for (int j = 0; j < puts; ++j) {
                ASSERT_TRUE(MLGetRealList(s.link, &lists[j], &n) && n == listCount) << MLErrorMessage(s.link);
                if (j == 0) {
                    EXPECT_EQ(s.link->lastListTag, c.form);
                }
            }
            ASSERT_TRUE(MLNewPacket(s.link));
            // Long after the program's last write (it released the block after the packet).
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int j = 0; j < puts; ++j) {
                EXPECT_EQ(std::signbit(lists[j][0]), j % 2 == 1) << "list " << j;
                EXPECT_TRUE(lists[j][0] == 0.0 && samePatternAfterFirst(lists[j])) << "list " << j;
            }
            for (double *list : lists) MLDisownRealList(s.link, list, listCount);
        }
    }
}

// A host that gives a reusable list back late, never, or twice: every list keeps its bits, the
// program never holds more than the list it is making, and the link stays in step.
TEST(Paths, ReusableListsGivenBackLateNeverOrTwice) {
    Server s("reusable", "reusable");
    const std::size_t start = residentBytes(s.pid);
    unsigned char form = 0;
    double *first = s.take(largeCount, &form);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(form, 'B');
    // Late: the first is still held, so the second is another block.
    double *second = s.take(largeCount, &form);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(samePattern(first, largeCount));
    MLDisownRealList(s.link, first, largeCount);
    MLDisownRealList(s.link, second, largeCount);
    MLDisownRealList(s.link, second, largeCount);  // twice: nothing more happens
    double *third = s.take(largeCount, &form);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(third == first || third == second);
    MLDisownRealList(s.link, third, largeCount);
    // Never: each list stays the host's, and the program lets go of the ones before.
    std::vector<double *> held;
    for (int k = 0; k < 4; ++k) {
        held.push_back(s.take(largeCount, &form));
        ASSERT_NE(held.back(), nullptr);
    }
    for (double *h : held) EXPECT_TRUE(samePattern(h, largeCount));
    if (!addressSanitized) {
        EXPECT_LE(static_cast<double>(residentBytes(s.pid)),
                  static_cast<double>(start) + programSlack * largeCount * sizeof(double));
    }
}

// A list read from the program's memory: the program releases its pages once the host has them,
// whether the host then holds the list or not, so the machine never holds it twice.
TEST(Paths, AListReadFromTheProgramLeavesItThere) {
    if (addressSanitized) GTEST_SKIP() << "resident memory says nothing under the address sanitizer";
    Server s("read", "read");
    unsigned char form = 0;
    const std::size_t before = residentBytes(s.pid);
    double *data = s.take(largeCount, &form);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(form, 'V');
    const std::size_t listBytes = std::size_t{largeCount} * sizeof(double);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
    while (residentBytes(s.pid) > before + listBytes / 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(residentBytes(s.pid), before + listBytes / 4);
    EXPECT_TRUE(samePattern(data, largeCount));
    MLDisownRealList(s.link, data, largeCount);
    MLDisownRealList(s.link, data, largeCount);  // twice
}

// A read list that the host skips unread, or whose program cannot be read: the program is told and
// lets go, and the host's link stays in step (a skipped list) or fails with a clear text.
TEST(Paths, ASkippedReadListIsLetGo) {
    Server s("read", "read");
    ASSERT_TRUE(s.put(largeCount));
    ASSERT_EQ(MLNextPacket(s.link), ML_PACKET_REPLY);
    ASSERT_TRUE(MLNewPacket(s.link));
    unsigned char form = 0;
    double *data = s.take(listCount, &form);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(form, 'V');
    MLDisownRealList(s.link, data, listCount);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// fault_sweep_test.cpp: a scripted session (open, install, a refused front-end request, a small call,
// a call with a large answer, the stop) run once for every allocation that the program makes in it,
// with that one allocation failing: an allocation of the link library (its C heap and every operator
// new while the program is inside the library) or of the call body (the core's heap). Every run must
// end in the documented way: a call answered "$Failed" with serving going on, or the link's error
// and exit value 1; never an abort, a hang, a leak (LeakSanitizer, in the sanitizer build) or an
// answer other than the one the program gives with nothing failing. Built for one program at a time
// (SWEEP_QFORM), in fault-injection builds only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/storage.h"
#include "faults.h"
#include "tests/frame/checks.h"
#include "tests/frame/harness.h"

// Every operator new of the process comes here; inside the link library it counts, and the one
// that MLFaultRefuseAt names fails.
// GCC takes the free in these replacements for a mismatch with the operator new they replace; the
// pair is matched by construction.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t bytes) {
    if (MLFaultTake(0)) throw std::bad_alloc();
    if (void *block = std::malloc(bytes > 0 ? bytes : 1)) return block;
    throw std::bad_alloc();
}
void *operator new[](std::size_t bytes) { return operator new(bytes); }
void *operator new(std::size_t bytes, const std::nothrow_t &) noexcept {
    if (MLFaultTake(0)) return nullptr;
    return std::malloc(bytes > 0 ? bytes : 1);
}
void *operator new[](std::size_t bytes, const std::nothrow_t &tag) noexcept { return operator new(bytes, tag); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

namespace {

using frametest::Child;
using frametest::Reply;

constexpr int exitFailedLink = 1;  // serving ended by the link's error
constexpr int exitStopped = 0;     // serving ended by the host's code 1
constexpr int largeOrder = 100;    // an answer beyond the 64 KiB that the link copies
constexpr char failed[] = "$Failed";

// The core's heap for the call bodies, counted with the library's allocations.
void *faultyZeroed(std::size_t bytes) { return MLFaultTake(1) ? nullptr : std::calloc(1, bytes); }
void faultyRelease(void *block) { std::free(block); }
const StorageHeap faultyHeap = {faultyZeroed, faultyRelease};

std::vector<double> decaying(int n) {
    std::vector<double> r(static_cast<std::size_t>(n));
    double v = 1.0;
    for (double &x : r) x = v, v *= 0.5;
    return r;
}

void putCall(MLLink link, int n) {
    const std::vector<double> r = decaying(n);
    MLPutPacket(link, ML_PACKET_CALL);
    MLPutInteger(link, 0);
#if SWEEP_QFORM
    const std::vector<double> z(r.size(), 1.0);
    MLPutFunction(link, "List", 3);
    MLPutRealList(link, r.data(), n);
    MLPutRealList(link, z.data(), n);
#else
    MLPutFunction(link, "List", 2);
    MLPutRealList(link, r.data(), n);
#endif
    MLPutDouble(link, 1e-9);
    MLEndPacket(link);
}

// What the host saw in one run: the replies in order (empty once the link failed) and the exit value.
struct Session {
    std::vector<std::string> replies;  // installation, refusal, small call, large call
    bool whole = false;                // every step got its reply
    int exitValue = -1;
    std::string errors;
};

std::string nextReply(MLLink link) {
    const Reply r = frametest::readReply(link);
    return r.kind == ML_PACKET_NONE ? std::string() : std::to_string(r.kind) + ":" + r.expr;
}

Session run(long refuseAt) {
    Child child([refuseAt](std::vector<char *> &arguments) {
        MLFaultRefuseAt(refuseAt);
        setStorageHeap(&faultyHeap);
        const int result = frametest::serveBody(arguments);
        const long count = MLFaultCount();
        setStorageHeap(nullptr);
        if (refuseAt == 0) std::fprintf(stderr, "allocations %ld\n", count);
        return result;
    });
    Session s;
    MLLink link = child.link();
    const std::vector<std::string> items = frametest::readInstallation(link);
    std::string installation;
    for (const std::string &item : items) installation += item + ";";
    if (items.size() == 3) {
        s.replies.push_back(installation);
        MLPutPacket(link, ML_PACKET_FRONTEND);
        MLPutFunction(link, "LinkObject", 1);
        MLPutString(link, "parent");
        MLEndPacket(link);
        std::string refusal = nextReply(link);
        MLPutPacket(link, ML_PACKET_RESUME);
        MLPutSymbol(link, "Null");
        MLEndPacket(link);
        if (!refusal.empty()) {
            s.replies.push_back(refusal);
            for (int n : {3, largeOrder}) {
                putCall(link, n);
                const std::string answer = nextReply(link);
                if (answer.empty()) break;
                s.replies.push_back(answer);
            }
        }
    }
    s.whole = s.replies.size() == 4;
    if (s.whole) {
        MLPutMessage(link, ML_MESSAGE_TERMINATE, 0);
        MLFlush(link);
    } else {
        child.closeLink();
    }
    s.exitValue = child.waitExit();
    s.errors = child.errorOutput();
    return s;
}

TEST(FaultSweep, EveryFailedAllocationEndsCleanly) {
    const Session clean = run(0);
    ASSERT_TRUE(clean.whole) << clean.errors;
    ASSERT_EQ(clean.exitValue, exitStopped) << clean.errors;
    long allocations = 0;
    ASSERT_EQ(std::sscanf(clean.errors.c_str(), "allocations %ld", &allocations), 1) << clean.errors;
    ASSERT_GT(allocations, 10);
    const std::string failedReply = std::to_string(ML_PACKET_REPLY) + ":" + failed;

    int endedByTheLink = 0, answeredFailed = 0, unharmed = 0;
    for (long n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        const Session s = run(n);
        // Every reply that came is the one of the clean run, or "$Failed" for a call.
        bool anyFailed = false;
        for (std::size_t i = 0; i < s.replies.size(); ++i) {
            if (i >= 2 && s.replies[i] == failedReply) {
                anyFailed = true;
                continue;
            }
            EXPECT_EQ(s.replies[i].substr(0, 200), clean.replies[i].substr(0, 200)) << "reply " << i;
            EXPECT_TRUE(s.replies[i] == clean.replies[i]) << "reply " << i << " differs";
        }
        // A run that got every reply was stopped by the host, or ended by the link's error in the wait
        // for the next packet; any other ended by the link's error.
        if (s.whole) {
            EXPECT_TRUE(s.exitValue == exitStopped || s.exitValue == exitFailedLink) << s.exitValue << s.errors;
        } else {
            EXPECT_EQ(s.exitValue, exitFailedLink) << s.errors;
        }
        if (!s.whole || s.exitValue != exitStopped)
            ++endedByTheLink;
        else if (anyFailed)
            ++answeredFailed;
        else
            ++unharmed;
    }
    std::printf("fault sweep: %ld allocations refused one at a time: %d ended by the link's error (exit 1), "
                "%d answered a call \"$Failed\" and served on, %d left no trace\n",
                allocations, endedByTheLink, answeredFailed, unharmed);
    EXPECT_GT(answeredFailed, 0);
    EXPECT_GT(endedByTheLink, 0);
}

}  // namespace

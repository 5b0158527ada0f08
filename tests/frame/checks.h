// SPDX-License-Identifier: BSD-3-Clause
// checks.h: checks that both programs' link tests share: ending a child with the host's message
// code 1, and the sweep that refuses each allocation of one call in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/storage.h"
#include "tests/frame/harness.h"

namespace frametest {

// Ends the child with message code 1; it must end with exit value 0.
inline void stop(Child &child) {
    MLPutMessage(child.link(), ML_MESSAGE_TERMINATE, 0);
    MLFlush(child.link());
    EXPECT_EQ(child.waitExit(), 0);
}

namespace sweep {
// A heap that refuses its Nth request and counts the blocks it has handed out and not got back.
inline int refuseAt = 0;
inline int requests = 0;
inline int held = 0;
inline void *countingZeroed(std::size_t bytes) {
    if (++requests == refuseAt) return nullptr;
    void *block = std::calloc(1, bytes);
    if (block) ++held;
    return block;
}
inline void countingRelease(void *block) {
    if (block) --held;
    std::free(block);
}
inline const StorageHeap countingHeap = {countingZeroed, countingRelease};
constexpr int heapLeaked = 42;            // the child's exit value when blocks were left held
constexpr int maxRequestsOfOneCall = 64;  // more than any one call makes
}  // namespace sweep

// Serves the program in children whose heap refuses its Nth request, N = 1, 2, ..., until the call
// that putArguments sends goes through. A refused call must be answered "$Failed", after which
// checkRetry makes the same call again; a call that goes through is handed to checkAnswer. Every
// child must end holding nothing. At least three requests (matrix, vectors) must have been refused.
inline void sweepRefusedAllocations(const std::function<void(MLLink)> &putArguments,
                                    const std::function<void(const Reply &, int)> &checkAnswer,
                                    const std::function<void(MLLink, int)> &checkRetry) {
    bool reachedSuccess = false;
    int refusals = 0;
    for (int n = 1; n <= sweep::maxRequestsOfOneCall && !reachedSuccess; ++n) {
        Child child([n](std::vector<char *> &arguments) {
            sweep::refuseAt = n;
            setStorageHeap(&sweep::countingHeap);
            const int result = serveBody(arguments);
            return sweep::held == 0 ? result : sweep::heapLeaked;
        });
        ASSERT_EQ(readInstallation(child.link()).size(), 3u);
        ASSERT_TRUE(sendCall(child.link(), 0, putArguments));
        const Reply first = readReply(child.link());
        if (first.expr == "$Failed") {
            ++refusals;
            checkRetry(child.link(), n);  // only the refused request failed: the call works now
        } else {
            checkAnswer(first, n);
            reachedSuccess = true;
        }
        stop(child);
    }
    EXPECT_TRUE(reachedSuccess);
    EXPECT_GE(refusals, 3);  // the matrix, the prediction errors and the answer at least
}

}  // namespace frametest

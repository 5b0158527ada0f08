// SPDX-License-Identifier: BSD-3-Clause
// refused_allocations.h: the toolkit tests' sweep of refused allocations: each call is run once per
// allocation it makes, with that one refused, through a heap that counts what is held; every run
// must answer toeplitzStatusNoMemory (or succeed once nothing is refused) and hold nothing after.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/storage.h"
#include "stats/toeplitz_stats.h"

namespace refused {

// A heap that refuses its n-th allocation and counts what is held.
inline int refuseAt = -1, allocations = 0, held = 0;
inline void *countingZeroed(std::size_t bytes) {
    if (allocations++ == refuseAt) return nullptr;
    ++held;
    return std::calloc(1, bytes);
}
inline void countingRelease(void *block) {
    --held;
    std::free(block);
}
inline const StorageHeap countingHeap = {countingZeroed, countingRelease};

inline void expectEveryRefusalClean(const std::vector<std::function<int()>> &calls) {
    setStorageHeap(&countingHeap);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        for (int at = 0;; ++at) {
            refuseAt = at;
            allocations = held = 0;
            const int status = calls[i]();
            EXPECT_EQ(held, 0) << "call " << i << ", refusing allocation " << at;
            if (at >= allocations) {
                EXPECT_EQ(status, toeplitzStatusSuccess) << "call " << i;
                break;
            }
            EXPECT_EQ(status, toeplitzStatusNoMemory) << "call " << i << ", refusing allocation " << at;
        }
    }
    setStorageHeap(nullptr);
}

}  // namespace refused

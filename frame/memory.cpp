// SPDX-License-Identifier: BSD-3-Clause
// memory.cpp: the rule by which a call is refused before it allocates its working memory: what it
// needs must fit both what is left under the process's address-space limit and the memory that the
// machine has available now. The kernel would otherwise grant a call far more than the machine
// holds (its pages are only taken when touched), and the call would end in the out-of-memory
// killer, taking this program or another process with it (the memory we may use:
// platform/system/usable.h). A list block that the link keeps for
// reuse counts as available.
#include <cstdint>

#include "frame/memory.h"

#include "usable.h"

std::uint64_t callBytes(std::uint64_t doubles) {
    constexpr std::uint64_t doubleBytes = sizeof(double);
    return doubles > UINT64_MAX / doubleBytes ? UINT64_MAX : doubles * doubleBytes;
}

bool callMemoryFits(std::uint64_t bytes, std::uint64_t keptBytes) {
    // A block that the link keeps from an earlier answer is taken again, or given back before a
    // new one is made: its bytes are the call's to use.
    const std::uint64_t need = bytes > keptBytes ? bytes - keptBytes : 0;
    return need <= usable::memoryBytes();
}

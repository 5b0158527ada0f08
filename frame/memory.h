// SPDX-License-Identifier: BSD-3-Clause
// memory.h: the one rule for a call's working memory, which both programs' call bodies apply before
// they allocate it (memory.cpp).
#pragma once

#include <cstdint>

// Bytes of that many doubles, UINT64_MAX when the count is too large to say.
std::uint64_t callBytes(std::uint64_t doubles);
// The one rule for a call's working memory, applied before the call allocates it: the bytes must fit
// what is left under the process's address-space limit and what the machine has available now
// (MemAvailable on Linux, the available physical memory on Windows). A call that does not fit is
// answered "$Failed" at once, and serving goes on. keptBytes: memory that the link keeps from an
// earlier answer and that the call's allocation takes or gives back first (MLKeptListBytes).
bool callMemoryFits(std::uint64_t bytes, std::uint64_t keptBytes = 0);

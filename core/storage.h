// SPDX-License-Identifier: BSD-3-Clause
// storage.h: the core's own view of the heap behind newVector and newMatrix. The byte limit of one
// block, and a replaceable heap so that tests can refuse the Nth allocation and count what is held;
// the programs never replace it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/toeplitz_steps.h"

namespace toeplitz {

// The largest block that storage asks for. Allocators refuse more than PTRDIFF_MAX bytes, and a
// byte count above it could not be indexed safely, so a larger request is refused before the heap
// sees it.
constexpr std::size_t maxBlockBytes = static_cast<std::size_t>(PTRDIFF_MAX);

// Blocks from this size on, a matrix's elements or a long vector such as the n * n + 1 reals of an
// answer, are offered transparent huge pages: the first touch of a large fresh block then takes one
// fault per 2 MiB instead of per 4 KiB, and a whole inverse of order 4096 on fresh storage runs in
// well under half the time. Below it there was nothing to gain.
constexpr std::size_t hugePageAdviceBytes = std::size_t{4} << 20;

// The heap that storage draws from. zeroed returns `bytes` zero bytes (bytes >= 1) or nullptr;
// release takes what zeroed returned.
struct StorageHeap {
    void *(*zeroed)(std::size_t bytes);
    void (*release)(void *block);
};

// Replaces the heap; nullptr restores the standard one. Not for use while storage is held that the
// previous heap handed out.
// For the tests, which refuse allocations through it (they link the static toeplitz_steps).
void setStorageHeap(const StorageHeap *heap);

// The byte count of count elements of elementBytes each, or 0 when it exceeds maxBlockBytes (or
// count is negative). A zero count asks for one element, so that every handle is a distinct block.
std::size_t blockBytes(std::int64_t count, std::size_t elementBytes);

// A Matrix over storage that the caller holds: block is rows x cols doubles, row-major, and only the
// row array is made (none when the heap refuses it). Released with freeRows, which leaves the block.
Matrix newRowsOver(double *block, int rows, int cols);
void freeRows(Matrix m);

}  // namespace toeplitz

using namespace toeplitz;

// SPDX-License-Identifier: BSD-3-Clause
// storage.cpp: Vector and Matrix of doubles on the heap. A Vector is one zero-filled block; a Matrix
// is a row array plus one zero-filled element block, row-major, which row address 0 points at.
// Every byte count is checked before the heap is asked, so no request is ever cut short.
#include "core/storage.h"

#include <cstdlib>

#include "core/toeplitz_steps.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace toeplitz {

namespace {

void *standardZeroed(std::size_t bytes) { return std::calloc(1, bytes); }
void standardRelease(void *block) { std::free(block); }

constexpr StorageHeap standardHeap = {standardZeroed, standardRelease};
const StorageHeap *heap = &standardHeap;

// Advises huge pages for the whole pages inside a large fresh block. The advice changes no content:
// the block stays zero-filled and is released as usual.
void adviseHugePages(void *block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < hugePageAdviceBytes) return;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const auto page = static_cast<std::uintptr_t>(pageSize);
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// Row i of a rows x cols block starts i x cols elements in; slot 0 is the block itself.
void pointRows(Matrix rowArray, double *block, int rows, int cols) {
    rowArray[0] = block;
    for (int i = 1; i < rows; ++i) rowArray[i] = block + static_cast<std::size_t>(i) * cols;
}

}  // namespace

void setStorageHeap(const StorageHeap *replacement) { heap = replacement != nullptr ? replacement : &standardHeap; }

std::size_t blockBytes(std::int64_t count, std::size_t elementBytes) {
    if (count < 0 || elementBytes == 0) return 0;
    const auto elements = static_cast<std::uint64_t>(count == 0 ? 1 : count);
    if (elements > maxBlockBytes / elementBytes) return 0;
    return static_cast<std::size_t>(elements) * elementBytes;
}

Vector newVector(int n) {
    const std::size_t bytes = blockBytes(n, sizeof(double));
    if (bytes == 0) return nullptr;
    const auto v = static_cast<Vector>(heap->zeroed(bytes));
    // A long vector (the answer of TrenchM holds n * n + 1 reals) is written once, like a matrix's block.
    if (v != nullptr) adviseHugePages(v, bytes);
    return v;
}

Matrix newMatrix(int rows, int cols) {
    if (rows < 0 || cols < 0) return nullptr;
    // The row array always has slot 0: it is how freeMatrix finds the element block.
    const std::size_t rowBytes = blockBytes(rows, sizeof(double *));
    const std::size_t elementBytes = blockBytes(std::int64_t{rows} * cols, sizeof(double));
    if (rowBytes == 0 || elementBytes == 0) return nullptr;

    auto *const rowArray = static_cast<Matrix>(heap->zeroed(rowBytes));
    if (rowArray == nullptr) return nullptr;
    auto *const block = static_cast<double *>(heap->zeroed(elementBytes));
    if (block == nullptr) {
        heap->release(rowArray);
        return nullptr;
    }
    adviseHugePages(block, elementBytes);

    pointRows(rowArray, block, rows, cols);
    return rowArray;
}

Matrix newRowsOver(double *block, int rows, int cols) {
    if (rows < 0 || cols < 0) return nullptr;
    const std::size_t rowBytes = blockBytes(rows, sizeof(double *));
    if (rowBytes == 0 || blockBytes(std::int64_t{rows} * cols, sizeof(double)) == 0) return nullptr;
    auto *const rowArray = static_cast<Matrix>(heap->zeroed(rowBytes));
    if (rowArray == nullptr) return nullptr;
    pointRows(rowArray, block, rows, cols);
    return rowArray;
}

void freeRows(Matrix m) {
    if (m != nullptr) heap->release(m);
}

void freeVector(Vector v) {
    if (v != nullptr) heap->release(v);
}

void freeMatrix(Matrix m) {
    if (m == nullptr) return;  // callers never pass none; tolerating it costs nothing
    heap->release(m[0]);
    heap->release(m);
}

}  // namespace toeplitz

// SPDX-License-Identifier: BSD-3-Clause
// floor.cpp: the memory floor family: the answer's n * n + 1 reals, the one block that the TrenchM
// body writes, written once into fresh memory (4 KiB pages or huge pages, one thread; huge pages on
// all cores, each thread writing its own share) and into memory that is already touched.
#include <omp.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench.h"

namespace perf {
namespace {

constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

enum class Pages { small, huge };

// The bytes that the TrenchM body must write at least once: its answer.
std::size_t floorBytes(int n) {
    return (static_cast<std::size_t>(n) * static_cast<std::size_t>(n) + 1) * sizeof(double);
}

// Maps bytes of fresh anonymous memory, has threads write every byte once (each its own share) and
// unmaps it.
bool writeFresh(std::size_t bytes, Pages pages, int threads) {
    const std::size_t slack = pages == Pages::huge ? hugePageBytes : 0;
    void *mapped = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    auto *start = static_cast<unsigned char *>(mapped);
    if (pages == Pages::huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        start += (hugePageBytes - address % hugePageBytes) % hugePageBytes;
        madvise(start, bytes, MADV_HUGEPAGE);
    } else {
        madvise(start, bytes, MADV_NOHUGEPAGE);
    }
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const std::size_t count = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t k = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t begin = bytes / count * k;
        const std::size_t end = k + 1 == count ? bytes : bytes / count * (k + 1);
        std::memset(start + begin, 0x3F, end - begin);
    }
    benchmark::DoNotOptimize(start);
    benchmark::ClobberMemory();
    munmap(mapped, bytes + slack);
    return true;
}

void floorFresh(benchmark::State &state, Pages pages, int threads) {
    const std::size_t bytes = floorBytes(orderOf(state));
    writeFresh(bytes, pages, threads);
    for (auto _ : state) {
        if (!writeFresh(bytes, pages, threads)) {
            state.SkipWithError("mmap refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.counters["threads"] = threads;
}

void floorTouched(benchmark::State &state) {
    std::vector<unsigned char> block(floorBytes(orderOf(state)), 1);
    for (auto _ : state) {
        std::memset(block.data(), 0x3F, block.size());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(block.size()));
}

}  // namespace

void registerFloor() {
    add("floor/fresh_4k", [](benchmark::State &s) { floorFresh(s, Pages::small, 1); });
    add("floor/fresh_huge", [](benchmark::State &s) { floorFresh(s, Pages::huge, 1); });
    add("floor/fresh_all", [](benchmark::State &s) { floorFresh(s, Pages::huge, allCores()); });
    add("floor/touched", floorTouched);
}

}  // namespace perf

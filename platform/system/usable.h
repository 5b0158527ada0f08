// SPDX-License-Identifier: BSD-3-Clause
// usable.h: what this process may use of the machine, asked of the operating system in one place for
// every part that sizes its work by it (the core's thread count and team admission, the superfast
// path's work block, the programs' rule for a call's memory, the link library's shared lists), so
// that each question has one answer and one meaning:
//   usable::cpus()               the CPUs that this process may run on;
//   usable::memoryBytes()        the memory that an allocation may take now and touch: the smaller
//                                of the memory available without swapping and the address space
//                                left under the process's limit;
//   usable::addressSpaceBytes()  the address space left under that limit alone, for reservations
//                                that are not touched (thread stacks).
// Header only (inline), so that the link library, libtoeplitz and the programs each hold their own
// hidden copy and no archive gains a strong name.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstdio>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace usable {

// The answer for a figure that the system does not give: it limits nothing.
constexpr std::uint64_t unknownBytes = UINT64_MAX;

// The CPUs in this process's affinity mask (Linux), else the processors online; at least 1.
inline int cpus() {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
        int count = 0;
        for (; process != 0; process &= process - 1) ++count;
        if (count > 0) return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
#else
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
#endif
}

// The address space left under the process's limit: RLIMIT_AS's soft limit less what is mapped
// (/proc/self/statm), or the available virtual memory on Windows. unknownBytes when there is no
// limit; 0 when there is one whose use cannot be measured (nothing is promised then).
inline std::uint64_t addressSpaceBytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0 ? status.ullAvailVirtual : unknownBytes;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unknownBytes;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    const bool read = f != nullptr && std::fscanf(f, "%llu", &pages) == 1;
    if (f != nullptr) std::fclose(f);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (!read || pageBytes <= 0) return 0;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(pageBytes);
    return used >= limit.rlim_cur ? 0 : limit.rlim_cur - used;
#endif
}

// The memory that the system can give now without swapping: MemAvailable of /proc/meminfo on
// Linux, the available physical memory on Windows, else the physical memory; unknownBytes when the
// system says nothing.
inline std::uint64_t availableBytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0 ? status.ullAvailPhys : unknownBytes;
#else
    constexpr std::uint64_t bytesPerKiB = 1024;
    constexpr int lineBytes = 256;
    if (std::FILE *f = std::fopen("/proc/meminfo", "r")) {
        char line[lineBytes];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f) != nullptr)
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        if (found) return static_cast<std::uint64_t>(kib) * bytesPerKiB;
    }
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageBytes > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
#endif
    return unknownBytes;
#endif
}

// The memory we may use: what an allocation may take now and touch without the system refusing it
// or paging the machine to a halt (the kernel grants far more than it holds and takes pages only
// when they are touched, so the allocation itself would not fail).
inline std::uint64_t memoryBytes() {
    const std::uint64_t left = addressSpaceBytes(), available = availableBytes();
    return left < available ? left : available;
}

}  // namespace usable

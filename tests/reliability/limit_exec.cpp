// SPDX-License-Identifier: BSD-3-Clause
// limit_exec: runs a program under a memory limit, for the exhausted-memory tests.
// Usage: limit_exec BYTES PROGRAM [ARGS...]. Sets the address-space limit to BYTES, then replaces
// itself with PROGRAM and its arguments (the inherited link descriptor passes through unchanged).
// A sanitized build cannot run under an address-space limit (its shadow memory alone is terabytes of
// address space), so there the limit is given to the sanitizer's allocator instead: allocations
// larger than BYTES fail and return null, as the heap would under the limit.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned long long minLimitBytes = 16ull << 20;  // below this nothing starts at all
constexpr unsigned long long bytesPerMebibyte = 1ull << 20;

bool parseBytes(const char *text, unsigned long long &bytes) {
    char *end = nullptr;
    errno = 0;
    bytes = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && bytes >= minLimitBytes;
}

int limitAllocations(unsigned long long bytes) {
#if defined(TL_SANITIZED)
    const char *old = std::getenv("ASAN_OPTIONS");
    std::string options = old ? old : "";
    if (!options.empty()) options += ':';
    options += "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(bytes / bytesPerMebibyte);
    return setenv("ASAN_OPTIONS", options.c_str(), 1);
#else
    const rlimit limit{bytes, bytes};
    return setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long long bytes = 0;
    if (argc < 3 || !parseBytes(argv[1], bytes)) {
        std::fprintf(stderr, "usage: limit_exec BYTES PROGRAM [ARGS...]  (BYTES at least %llu)\n", minLimitBytes);
        return 2;
    }
    if (limitAllocations(bytes) != 0) {
        std::fprintf(stderr, "limit_exec: cannot set the limit: %s\n", std::strerror(errno));
        return 2;
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "limit_exec: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}

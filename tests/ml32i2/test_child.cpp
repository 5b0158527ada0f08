// SPDX-License-Identifier: BSD-3-Clause
// test_child.cpp: a tiny link program for the MLLaunch tests. It opens the link from its
// arguments, connects, and answers one request packet with the list of its open descriptors
// (from /proc/self/fd) and its arguments; then it exits with the value the host asked for.
// With the first argument "lists" it serves lists instead (see serveLists).
#include "ml32i2.h"

#include <dirent.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

// The reals of list position i: every kind of bit pattern, NaN payloads and -0.0 included.
double patternAt(std::uint64_t i) {
    const std::uint64_t bits = (i * 0x9e3779b97f4a7c15ull) ^ (i << 7);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Each evaluation request {count, times, change} is answered with `times` puts of one list of
// MLAllocateRealList holding patternAt(0 ... count - 1), all in one List; with change, the list's
// element 0 is negated between the puts (change bit 0; bit 1 takes the storage from
// MLAllocateRealListUninitialized). A count below 0 ends the program.
int serveLists(MLLink link) {
    for (;;) {
        int n = 0, times = 0, change = 0, items = 0;
        if (MLNextPacket(link) != ML_PACKET_EVALUATE || !MLCheckFunction(link, "List", &items) || items != 3 ||
            !MLGetInteger(link, &n) || !MLGetInteger(link, &times) || !MLGetInteger(link, &change))
            return 4;
        MLNewPacket(link);
        if (n < 0) return 0;
        // change bit 1: storage that may be an earlier list's block (MLAllocateRealListUninitialized).
        double *list = (change & 2) != 0 ? MLAllocateRealListUninitialized(link, n) : MLAllocateRealList(link, n);
        if (list == nullptr) return 5;
        for (int i = 0; i < n; ++i) list[i] = patternAt(static_cast<std::uint64_t>(i));
        MLPutFunction(link, "List", times);
        for (int t = 0; t < times; ++t) {
            MLPutRealList(link, list, n);
            if ((change & 1) != 0 && n > 0) list[0] = -list[0];
        }
        MLEndPacket(link);
        MLReleaseRealList(link, list);
        if (MLError(link) != ML_OK) return 6;
    }
}

}  // namespace

int main(int argc, char **argv) {
    MLEnvironment env = MLInitialize(nullptr);
    int error = 0;
    MLLink link = MLOpenArgv(env, argv, argv + argc, &error);
    if (link == nullptr) {
        MLAlert(env, MLErrorString(env, error));
        return 2;
    }
    if (!MLConnect(link)) return 3;
    if (argc > 1 && std::strcmp(argv[1], "lists") == 0) {
        const int result = serveLists(link);
        MLClose(link);
        MLDeinitialize(env);
        return result;
    }
    int exitValue = 0;
    if (MLNextPacket(link) != ML_PACKET_EVALUATE || !MLGetInteger(link, &exitValue)) return 4;
    MLNewPacket(link);
    const std::vector<int> fds = openDescriptors();
    MLPutFunction(link, "List", 2);
    MLPutFunction(link, "List", static_cast<int>(fds.size()));
    for (int fd : fds) MLPutInteger(link, fd);
    MLPutFunction(link, "List", argc);
    for (int i = 0; i < argc; ++i) MLPutString(link, argv[i]);
    MLEndPacket(link);
    MLClose(link);
    MLDeinitialize(env);
    return exitValue;
}

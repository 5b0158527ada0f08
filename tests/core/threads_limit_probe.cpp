// SPDX-License-Identifier: BSD-3-Clause
// threads_limit_probe.cpp: run under an address-space limit (prlimit --as) with many threads asked
// for. Computes an inverse and a quadratic form of order N with one thread, then with the thread
// count of the command line, and compares the bits. Exit 0 when they are identical; a team that
// the limit does not allow must fall back to fewer threads, never end the process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/threads.h"
#include "core/toeplitz.h"

namespace {

struct Answers {
    std::vector<double> inverse;
    double S = 0.0, logDet = 0.0;
    int inverseStatus = -1, formStatus = -1;
};

Answers compute(int n) {
    std::vector<double> r(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        r[static_cast<std::size_t>(k)] = k == 0 ? 1.0 : r[static_cast<std::size_t>(k - 1)] * 0.7;
        z[static_cast<std::size_t>(k)] = 1.0 + 0.25 * (k % 7);
    }
    Answers a;
    a.inverse.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    a.inverseStatus = toeplitzInverse(r.data(), n, 1e-12, a.inverse.data());
    a.formStatus = toeplitzQuadraticForm(r.data(), n, z.data(), n, 1e-12, &a.S, &a.logDet);
    return a;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: threads_limit_probe N THREADS\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    if (n < 1 || threads < 1 || toeplitzSetThreads(1) != 0) return 2;
    const Answers one = compute(n);
    if (toeplitzSetThreads(threads) != 0) return 2;
    const Answers many = compute(n);
    const bool same = one.inverseStatus == many.inverseStatus && one.formStatus == many.formStatus &&
                      std::memcmp(one.inverse.data(), many.inverse.data(), one.inverse.size() * sizeof(double)) == 0 &&
                      std::memcmp(&one.S, &many.S, sizeof one.S) == 0 &&
                      std::memcmp(&one.logDet, &many.logDet, sizeof one.logDet) == 0;
    std::printf("n %d, %d threads asked for, %d admitted: status %d %d, %s\n", n, threads, admittedThreads(threads),
                many.inverseStatus, many.formStatus, same ? "identical to one thread" : "DIFFERENT from one thread");
    return same && one.inverseStatus == 0 && one.formStatus == 0 ? 0 : 1;
}

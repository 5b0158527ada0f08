// SPDX-License-Identifier: BSD-3-Clause
// call.cpp: the TrenchQFM call: the trampoline that reads r, z and EPS off the link and releases
// them, and the body that has the core compute {S, log-determinant, status} and puts it.
#include "frame/frame.h"
#include "frame/memory.h"
#include "qform/qform.h"

namespace {

constexpr std::uint64_t workVectors = 6;  // vectors of n doubles beside the matrix, rounded up

}  // namespace

int callTrenchQFM(MLLink link) {
    double *r = nullptr;
    int n = 0;
    if (!MLGetRealList(link, &r, &n)) return 0;
    double *z = nullptr;
    int m = 0;
    if (!MLGetRealList(link, &z, &m)) {
        MLDisownRealList(link, r, n);
        return 0;
    }
    double EPS = 0.0;
    int result = 0;
    if (MLGetDouble(link, &EPS) && MLNewPacket(link)) result = trenchQFM(r, n, z, m, EPS);
    MLDisownRealList(link, z, m);
    MLDisownRealList(link, r, n);
    return result;
}

int trenchQFM(const double *r, int n, const double *z, int m, double EPS) {
    double answer[qformAnswerCount] = {0.0, 0.0, 0.0};
    // The inverse's upper wedge ((n + 1) / 2 rows of n), e, w, and the core's coefficients and work
    // rows; rows of unequal length need none.
    const std::uint64_t order = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    const std::uint64_t wedgeRows = (order + 1) / 2;
    if (n == m && !callMemoryFits(callBytes(wedgeRows * order + workVectors * order))) return 0;
    const int status = toeplitzQuadraticForm(r, n, z, m, EPS, &answer[0], &answer[1]);
    if (status == statusNoMemory) return 0;
    answer[2] = static_cast<double>(status);
    MLPutRealList(currentLink, answer, qformAnswerCount);
    return 1;
}

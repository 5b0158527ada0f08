// SPDX-License-Identifier: BSD-3-Clause
// call.cpp: the TrenchM call: the trampoline that reads the arguments off the link and releases
// them, and the body that has the core build the inverse in the answer itself and puts it with its
// status. The answer's storage comes from the link, which can send it without a copy (as shared
// memory to a host on the same machine).
#include "core/toeplitz.h"
#include "inverse/inverse.h"
#include "frame/frame.h"
#include "frame/memory.h"

namespace {

constexpr std::uint64_t workVectors = 6;  // vectors of n doubles beside the answer, rounded up

}  // namespace

int callTrenchM(MLLink link) {
    double *r = nullptr;
    int n = 0;
    if (!MLGetRealList(link, &r, &n)) return 0;
    double EPS = 0.0;
    int result = 0;
    if (MLGetDouble(link, &EPS) && MLNewPacket(link)) result = trenchM(r, n, EPS);
    MLDisownRealList(link, r, n);
    return result;
}

int trenchM(const double *r, int n, double EPS) {
    if (n < 0 || std::int64_t{n} * n + 1 > maxAnswerCount) return 0;
    const int cells = n * n;
    // The answer (n * n + 1), the row addresses, e, and the core's coefficients and work rows.
    const std::uint64_t order = static_cast<std::uint64_t>(n);
    const long long kept = MLKeptListBytes(currentLink);
    if (!callMemoryFits(callBytes(order * order + workVectors * order + 1),
                        kept > 0 ? static_cast<std::uint64_t>(kept) : 0))
        return 0;
    // Every element is written below; the link may hand out the block of an earlier answer again.
    double *const answer = MLAllocateRealListUninitialized(currentLink, cells + 1);
    if (answer == nullptr) return 0;
    // The inverse row by row in the first n * n reals (zeros on a failure), the status last.
    const int status = toeplitzInverse(r, n, EPS, answer);
    if (status == statusNoMemory) {
        MLReleaseRealList(currentLink, answer);
        return 0;
    }
    answer[cells] = static_cast<double>(status);
    // A failed put is met by the dispatcher's end of the reply packet.
    MLPutRealList(currentLink, answer, cells + 1);
    MLReleaseRealList(currentLink, answer);
    return 1;
}

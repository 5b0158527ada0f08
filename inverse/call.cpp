// call.cpp: the TrenchM call: the trampoline that reads the arguments off the link and releases
// them, and the body that builds the whole inverse and puts it, row by row, with its status.
#include "core/toeplitz.h"
#include "inverse/inverse.h"
#include "link/frame.h"
#include "link/memory.h"

namespace {

constexpr std::uint64_t workVectors = 6;  // vectors of n doubles beside the two matrices, rounded up

// Storage of one call.
struct Work {
    Matrix B = nullptr;
    Vector e = nullptr;
    Vector result = nullptr;
};

void releaseMatrices(Work &w) {
    if (w.B) freeMatrix(w.B);
    freeVector(w.e);
    w.B = nullptr;
    w.e = nullptr;
}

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
    // B and the answer (n * n each), e, and the core's coefficients and work rows.
    const std::uint64_t order = static_cast<std::uint64_t>(n);
    if (!callMemoryFits(callBytes(2 * order * order + workVectors * order + 1))) return 0;
    Work w;
    w.B = newMatrix(n, n);
    w.e = newVector(n);
    w.result = newVector(cells + 1);
    if (!w.B || !w.e || !w.result) {
        releaseMatrices(w);
        freeVector(w.result);
        return 0;
    }
    const int status = trenchInverse(r, n, w.B, w.e, EPS);
    if (status == statusNoMemory) {
        releaseMatrices(w);
        freeVector(w.result);
        return 0;
    }
    if (status != statusSuccess) {
        // The n * n values before the status stay 0.0: the storage came zero-filled.
        w.result[cells] = static_cast<double>(status);
    } else {
        completeSymmetric(n, w.B);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) w.result[i * n + j] = w.B[i][j];
        }
        w.result[cells] = 0.0;
    }
    releaseMatrices(w);
    // A failed put is met by the dispatcher's end of the reply packet.
    MLPutRealList(currentLink, w.result, cells + 1);
    freeVector(w.result);
    return 1;
}

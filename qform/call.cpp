// call.cpp: the TrenchQFM call: the trampoline that reads r, z and EPS off the link and releases
// them, the body that builds the whole inverse and answers {S, log-determinant, status}, and its
// three sums, each from 0.0 in ascending index order.
#include <cmath>

#include "link/frame.h"
#include "link/memory.h"
#include "qform/qform.h"

namespace {

constexpr std::uint64_t workVectors = 6;  // vectors of n doubles beside the matrix, rounded up

void release(Matrix B, Vector w, Vector e) {
    if (B) freeMatrix(B);
    freeVector(w);
    freeVector(e);
}

// Fills answer for equal lengths; false when the heap refused (then nothing is held).
bool answerEqualLengths(const double *r, int n, const double *z, double EPS, double *answer) {
    if (n < 0) return false;
    // B (n * n), e, w, and the core's coefficients and work rows.
    const std::uint64_t order = static_cast<std::uint64_t>(n);
    if (!callMemoryFits(callBytes(order * order + workVectors * order))) return false;
    Vector e = newVector(n);
    Matrix B = newMatrix(n, n);
    if (!e || !B) {
        release(B, nullptr, e);
        return false;
    }
    const int status = trenchInverse(r, n, B, e, EPS);
    if (status == statusNoMemory) {
        release(B, nullptr, e);
        return false;
    }
    if (status != statusSuccess) {
        answer[2] = static_cast<double>(status);
        release(B, nullptr, e);
        return true;
    }
    completeSymmetric(n, B);
    const double L = logDeterminant(n, e);
    Vector w = newVector(n);
    if (!w) {
        release(B, nullptr, e);
        return false;
    }
    inverseTimesVector(n, z, B, w);
    const double S = dotProduct(n, w, z);
    answer[0] = S;
    answer[1] = L;
    release(B, w, e);
    return true;
}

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
    if (n != m) {
        answer[2] = static_cast<double>(statusLengthMismatch);
    } else if (!answerEqualLengths(r, n, z, EPS, answer)) {
        return 0;
    }
    MLPutRealList(currentLink, answer, qformAnswerCount);
    return 1;
}

double logDeterminant(int n, const double *e) {
    double sum = 0.0;
    for (int k = 1; k < n; ++k) sum += std::log(e[k]);
    return sum;
}

void inverseTimesVector(int n, const double *z, const Matrix B, double *w) {
    // Each w[i] starts from 0.0 and takes B[0][i] z[0], B[1][i] z[1], ... in that order; running
    // over rows outside keeps that order for every i and reads B along its rows.
    for (int i = 0; i < n; ++i) w[i] = 0.0;
    for (int j = 0; j < n; ++j) {
        const double *row = B[j];
        const double zj = z[j];
        for (int i = 0; i < n; ++i) w[i] += row[i] * zj;
    }
}

double dotProduct(int n, const double *a, const double *b) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

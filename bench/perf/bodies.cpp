// bodies.cpp: the call bodies of both programs without their put, built from the same core routines
// and the same quadratic-form helpers that the programs link, in the order of inverse/call.cpp and
// qform/call.cpp.
#include "bench/perf/bodies.h"

#include <cstdint>

#include "core/toeplitz.h"
#include "inverse/inverse.h"
#include "link/frame.h"
#include "qform/qform.h"

// The helpers' object also holds the program's body, which answers on this link. The benchmarks
// never call that body, so the link stays none.
MLLink currentLink = nullptr;

namespace perf {

namespace {

struct Work {
    Matrix B = nullptr;
    Vector e = nullptr;
    Vector w = nullptr;
};

void release(Work &work) {
    if (work.B) freeMatrix(work.B);
    freeVector(work.e);
    freeVector(work.w);
    work = Work{};
}

}  // namespace

double *trenchMBody(const double *r, int n, double EPS) {
    if (n < 2 || std::int64_t{n} * n + 1 > maxAnswerCount) return nullptr;
    const int cells = n * n;
    Work work;
    work.B = newMatrix(n, n);
    work.e = newVector(n);
    Vector result = newVector(cells + 1);
    if (!work.B || !work.e || !result) {
        release(work);
        freeVector(result);
        return nullptr;
    }
    const int status = trenchInverse(r, n, work.B, work.e, EPS);
    if (status == statusNoMemory) {
        release(work);
        freeVector(result);
        return nullptr;
    }
    if (status != statusSuccess) {
        result[cells] = static_cast<double>(status);
    } else {
        completeSymmetric(n, work.B);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) result[i * n + j] = work.B[i][j];
        }
        result[cells] = 0.0;
    }
    release(work);
    return result;
}

void releaseAnswer(double *answer) { freeVector(answer); }

double trenchMStatus(const double *r, int n, double EPS) {
    double *answer = trenchMBody(r, n, EPS);
    if (answer == nullptr) return -1.0;
    const double status = answer[n * n];
    releaseAnswer(answer);
    return status;
}

bool trenchQFMBody(const double *r, int n, const double *z, int m, double EPS, double *answer) {
    answer[0] = answer[1] = answer[2] = 0.0;
    if (n != m) {
        answer[2] = static_cast<double>(statusLengthMismatch);
        return true;
    }
    if (n < 2) return false;
    Work work;
    work.e = newVector(n);
    work.B = newMatrix(n, n);
    if (!work.e || !work.B) {
        release(work);
        return false;
    }
    const int status = trenchInverse(r, n, work.B, work.e, EPS);
    if (status == statusNoMemory) {
        release(work);
        return false;
    }
    if (status != statusSuccess) {
        answer[2] = static_cast<double>(status);
        release(work);
        return true;
    }
    completeSymmetric(n, work.B);
    const double L = logDeterminant(n, work.e);
    work.w = newVector(n);
    if (!work.w) {
        release(work);
        return false;
    }
    inverseTimesVector(n, z, work.B, work.w);
    answer[0] = dotProduct(n, work.w, z);
    answer[1] = L;
    release(work);
    return true;
}

}  // namespace perf

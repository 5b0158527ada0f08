// bodies.cpp: the call bodies of both programs without their put: the answer's storage and the
// core's whole-answer function, as inverse/call.cpp and qform/call.cpp run them.
#include "bench/perf/bodies.h"

#include <cstdint>

#include "core/toeplitz.h"
#include "inverse/inverse.h"

namespace perf {

double *trenchMBody(const double *r, int n, double EPS) {
    if (n < 2 || std::int64_t{n} * n + 1 > maxAnswerCount) return nullptr;
    const int cells = n * n;
    Vector result = newVector(cells + 1);
    if (!result) return nullptr;
    const int status = toeplitzInverse(r, n, EPS, result);
    if (status == statusNoMemory) {
        freeVector(result);
        return nullptr;
    }
    result[cells] = static_cast<double>(status);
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
    const int status = toeplitzQuadraticForm(r, n, z, m, EPS, &answer[0], &answer[1]);
    if (status == statusNoMemory) return false;
    answer[2] = static_cast<double>(status);
    return true;
}

}  // namespace perf

// bodies.h: the TrenchM and TrenchQFM call bodies run in this process, step for step as the programs
// run them, with the answer handed back instead of put on a link (the put is the transfer, which the
// benchmarks measure on its own). The link benchmarks check these against the programs to the bit.
#pragma once

namespace perf {

constexpr int qformValues = 3;  // {S, log-determinant, status}

// TrenchM on r (n doubles): allocation, trenchInverse, completeSymmetric, the copy into the answer
// of n * n + 1 reals and the release of the working storage. Null when the heap refuses.
double *trenchMBody(const double *r, int n, double EPS);
void releaseAnswer(double *answer);  // none is allowed
// The status that trenchInverse gives for r, as the answer's last real.
double trenchMStatus(const double *r, int n, double EPS);

// TrenchQFM on r (n) and z (m): fills answer with {S, L, status}; false when the heap refuses.
bool trenchQFMBody(const double *r, int n, const double *z, int m, double EPS, double *answer);

}  // namespace perf

// qform.h: the TrenchQFM call of toeplitz_qform: its trampoline, its body and the three helpers
// that turn the inverse and the prediction errors into the quadratic form and the log-determinant.
// The definition data (table row, pattern, template, usage text) are those declared in link/frame.h.
#pragma once

#include "core/toeplitz.h"
#include "ml32i2.h"

constexpr int qformAnswerCount = 3;  // {S, log-determinant, status}

// Reads r, z and EPS, skips the rest of the packet, answers with trenchQFM, releases z then r.
// 0 when an argument cannot be read, the packet cannot be skipped, or trenchQFM could not answer.
int callTrenchQFM(MLLink link);
// r: in, n doubles; z: in, m doubles. Puts {S, L, status} on currentLink; returns 1 when it put
// them, 0 when the heap refused (nothing is put then, and nothing is held).
int trenchQFM(const double *r, int n, const double *z, int m, double EPS);
// e: in, n prediction errors. The sum of ln e[k] for k = 1 .. n - 1, ascending; 0.0 for n <= 1.
double logDeterminant(int n, const double *e);
// z: in, n; B: in, n x n; w: out, n. w[i] = sum over j ascending of B[j][i] * z[j].
void inverseTimesVector(int n, const double *z, const Matrix B, double *w);
// a, b: in, n each. The sum of a[i] * b[i], i ascending; 0.0 for n <= 0.
double dotProduct(int n, const double *a, const double *b);

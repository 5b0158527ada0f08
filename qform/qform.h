// SPDX-License-Identifier: BSD-3-Clause
// qform.h: the TrenchQFM call of toeplitz_qform: its trampoline and its body.
// The definition data (table row, pattern, template, usage text) are those declared in frame/frame.h.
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

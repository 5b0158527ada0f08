// SPDX-License-Identifier: BSD-3-Clause
// inverse.h: the TrenchM call of toeplitz_inverse: its trampoline and its body. The definition
// data (table row, pattern, template, usage text) are the ones declared in frame/frame.h.
#pragma once

#include <climits>
#include <cstdint>

#include "ml32i2.h"

// The longest answer: n * n + 1 reals must fit an int and the longest list of reals that the link
// carries; a longer one is answered "$Failed" before anything is allocated.
constexpr std::int64_t maxAnswerCount = ML_MAX_LIST_LENGTH < INT_MAX ? ML_MAX_LIST_LENGTH : INT_MAX;

// Reads r and EPS, skips the rest of the packet, answers with trenchM, releases r. 0 when an
// argument cannot be read, the packet cannot be skipped, or trenchM could not answer.
int callTrenchM(MLLink link);
// r: in, n doubles. Puts the n * n + 1 reals of the inverse row by row and the status on
// currentLink; returns 1 when it put them, 0 when the answer does not fit or the heap refuses
// (nothing is put then, and nothing is held).
int trenchM(const double *r, int n, double EPS);

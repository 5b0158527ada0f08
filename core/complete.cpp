// complete.cpp: fills the n x n inverse from its upper wedge (i <= j, i + j <= n - 1), which the
// Trench fill wrote, by symmetry (B[i][j] = B[j][i]) and persymmetry (B[i][j] = B[n-1-j][n-1-i]).
// Only copies: every element outside the wedge receives the one wedge element that its symmetry
// images meet, so the order of the copies cannot change a bit of the result.
#include <algorithm>

#include "core/toeplitz.h"

namespace {

// Side of the square tiles in which the transposing copies run. Both tiles of a pair stay in the
// first-level cache, and with few rows per tile the column walks of power-of-two orders do not
// crowd one cache set.
constexpr int tileSide = 16;

// The lower wedge (i >= j, i + j >= n - 1) is the upper wedge turned half a turn:
// B[n-1-i][n-1-j] = B[i][j], so each of its rows is a wedge row reversed.
void copyTurnedRows(int n, Matrix B) {
  const int lastRow = (n - 1) / 2;
  for (int i = 0; i <= lastRow; ++i) {
    if (n - 1 - i == i) continue;  // the centre of an odd order is its own image
    const double *const src = B[i];
    double *const dst = B[n - 1 - i];
    for (int j = i; j <= n - 1 - i; ++j) dst[n - 1 - j] = src[j];
  }
}

// One pair of tiles across the diagonal, rows [i0, i1) by columns [j0, j1) above it and its mirror
// below. Above the diagonal, the right wedge (i + j >= n) is the transpose of the lower wedge;
// below it, the left wedge (i + j <= n - 2) is the transpose of the upper wedge.
void transposeTilePair(int n, Matrix B, int i0, int i1, int j0, int j1) {
  for (int i = i0; i < i1; ++i) {
    const int from = std::max(j0, i + 1);
    const int leftEnd = std::min(j1, n - 1 - i);
    for (int j = from; j < leftEnd; ++j) B[j][i] = B[i][j];
    for (int j = std::max(from, n - i); j < j1; ++j) B[i][j] = B[j][i];
  }
}

}  // namespace

void completeSymmetric(int n, Matrix B) {
  if (n <= 0) return;
  copyTurnedRows(n, B);
  for (int i0 = 0; i0 < n; i0 += tileSide) {
    const int i1 = std::min(n, i0 + tileSide);
    for (int j0 = i0; j0 < n; j0 += tileSide) {
      transposeTilePair(n, B, i0, i1, j0, std::min(n, j0 + tileSide));
    }
  }
}

// SPDX-License-Identifier: BSD-3-Clause
// complete.cpp: fills the n x n inverse from its upper wedge (i <= j, i + j <= n - 1), which the
// Trench fill wrote, by symmetry (B[i][j] = B[j][i]) and persymmetry (B[i][j] = B[n-1-j][n-1-i]).
// Only copies: every element outside the wedge receives the one wedge element that its symmetry
// images meet, so the order of the copies cannot change a bit of the result.
//
// The matrix falls into four wedges about its two diagonals. The lower wedge is the upper one
// turned half a turn, row for row; the left wedge is the transpose of the upper one, and the right
// wedge the transpose of the lower one. The transposes run tile by tile through a small buffer so
// that memory is only ever walked along rows, whatever the order's power of two.
#include <algorithm>

#include "core/threads.h"
#include "core/toeplitz_steps.h"

namespace toeplitz {

namespace {

// Side of the square tiles of the transposing copies: a tile and its buffered transpose
// (2 x 8 KiB) stay in the first-level cache, and each row piece read or written is four cache lines.
constexpr int tileSide = 32;

// The lower wedge (i >= j, i + j >= n - 1): B[n-1-i][n-1-j] = B[i][j], a wedge row reversed. Reads
// rows 0 .. (n - 1) / 2 and writes rows below them, so the rows can be shared among the team.
void copyTurnedRows(int n, Matrix B) {
    const int lastRow = (n - 1) / 2;
#pragma omp for schedule(static)
    for (int i = 0; i <= lastRow; ++i) {
        if (n - 1 - i == i) continue;  // the centre of an odd order is its own image
        const double *const src = B[i];
        double *const dst = B[n - 1 - i];
        for (int j = i; j <= n - 1 - i; ++j) dst[n - 1 - j] = src[j];
    }
}

// A rectangle of B, rows [row0, row1) by columns [col0, col1), at most tileSide on each side.
struct Tile {
    int row0, row1, col0, col1;
};

// Reads the tile transposed: buffer[c - col0][r - row0] = B[r][c]. Two rows by two columns at a
// time, loaded before they are stored, so that each 2 x 2 block moves as two vector loads, two
// shuffles and two vector stores.
void readTransposed(const Matrix B, const Tile &t, double (&buffer)[tileSide][tileSide]) {
    int r = t.row0;
    for (; r + 1 < t.row1; r += 2) {
        const double *const row0 = B[r];
        const double *const row1 = B[r + 1];
        const int k = r - t.row0;
        int c = t.col0;
        for (; c + 1 < t.col1; c += 2) {
            const double a0 = row0[c], a1 = row0[c + 1];
            const double b0 = row1[c], b1 = row1[c + 1];
            double *const out0 = buffer[c - t.col0];
            double *const out1 = buffer[c + 1 - t.col0];
            out0[k] = a0;
            out0[k + 1] = b0;
            out1[k] = a1;
            out1[k + 1] = b1;
        }
        if (c < t.col1) {
            buffer[c - t.col0][k] = row0[c];
            buffer[c - t.col0][k + 1] = row1[c];
        }
    }
    if (r < t.row1) {
        const double *const row = B[r];
        for (int c = t.col0; c < t.col1; ++c) buffer[c - t.col0][r - t.row0] = row[c];
    }
}

// Below the diagonal, the left wedge (j < i, i + j <= n - 2) of the tile from its transposed
// mirror, which lies in the upper wedge.
void writeLeftWedge(int n, Matrix B, const Tile &t, const double (&buffer)[tileSide][tileSide]) {
    for (int i = t.row0; i < t.row1; ++i) {
        const int end = std::min({t.col1, i, n - 1 - i});
        const double *const src = buffer[i - t.row0];
        double *const dst = B[i];
        for (int j = t.col0; j < end; ++j) dst[j] = src[j - t.col0];
    }
}

// Above the diagonal, the right wedge (i < j, i + j >= n) of the tile from its transposed mirror,
// which lies in the lower wedge.
void writeRightWedge(int n, Matrix B, const Tile &t, const double (&buffer)[tileSide][tileSide]) {
    for (int i = t.row0; i < t.row1; ++i) {
        const int begin = std::max({t.col0, i + 1, n - i});
        const double *const src = buffer[i - t.row0];
        double *const dst = B[i];
        for (int j = begin; j < t.col1; ++j) dst[j] = src[j - t.col0];
    }
}

// A tile on or above the diagonal and its mirror below it. The left wedge reads only the upper
// wedge and the right wedge only the lower one, so neither copy reads what the other writes, and a
// tile is read only when its mirror has something to receive.
void transposeTilePair(int n, Matrix B, const Tile &upper) {
    const Tile lower = {upper.col0, upper.col1, upper.row0, upper.row1};
    const bool leftWrites = upper.row0 + std::max(upper.col0, upper.row0 + 1) <= n - 2;
    const bool rightWrites = (upper.row1 - 1) + (upper.col1 - 1) >= n;
    double buffer[tileSide][tileSide];
    if (leftWrites) {
        readTransposed(B, upper, buffer);
        writeLeftWedge(n, B, lower, buffer);
    }
    if (rightWrites) {
        readTransposed(B, lower, buffer);
        writeRightWedge(n, B, upper, buffer);
    }
}

}  // namespace

// Every tile pair reads only the upper and lower wedges and writes only the left and right wedges,
// so once the lower wedge is in place (the barrier after copyTurnedRows), the pairs are independent.
// Tile row t holds (n - 32 t) / 32 pairs; dealing the rows out one by one evens the team's shares.
void completeSymmetric(int n, Matrix B) {
    if (n <= 0) return;
    const TeamScope team(n);
    const int tileRows = (n + tileSide - 1) / tileSide;
#pragma omp parallel num_threads(team.threads()) if (team.threads() > 1)
    {
        copyTurnedRows(n, B);
#pragma omp for schedule(static, 1)
        for (int t = 0; t < tileRows; ++t) {
            const int i0 = t * tileSide;
            const int i1 = std::min(n, i0 + tileSide);
            for (int j0 = i0; j0 < n; j0 += tileSide) {
                transposeTilePair(n, B, Tile{i0, i1, j0, std::min(n, j0 + tileSide)});
            }
        }
    }
}

}  // namespace toeplitz

// SPDX-License-Identifier: BSD-3-Clause
// toolkit_accuracy.cpp: what one step of refinement (toeplitzRefine) gains on ill-conditioned rows,
// beside OpenBLAS's dense Cholesky: the relative error of x = T^-1 b and of z' T^-1 z for MA(1) with
// theta = -1, gamma = (2, -1, 0, ...), and for the polynomial (1 - B)^2, gamma = (6, -4, 1, 0, ...),
// against a banded LDL' factorisation in binary128 (GCC's __float128). Prints a table.
#include <cmath>
#include <cstdio>
#include <vector>

#include "stats/toeplitz_stats.h"

extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t uploLength);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda, double *b,
             const int *ldb, int *info, std::size_t uploLength);
}

namespace {

using Quad = __float128;

// x = T^-1 b and z' T^-1 z by LDL' of the banded T (bandwidth w) in binary128.
void reference(const std::vector<double> &g, int w, const std::vector<double> &b, std::vector<Quad> &x, Quad &q) {
    const int n = static_cast<int>(b.size());
    std::vector<std::vector<Quad>> L(n, std::vector<Quad>(w + 1, 0));  // L[i][i - j] for j = i - w .. i - 1
    std::vector<Quad> d(n);
    for (int i = 0; i < n; ++i) {
        for (int j = std::max(0, i - w); j < i; ++j) {
            Quad s = g[i - j];
            for (int m = std::max(0, i - w); m < j; ++m) s -= L[i][i - m] * d[m] * L[j][j - m];
            L[i][i - j] = s / d[j];
        }
        Quad s = g[0];
        for (int m = std::max(0, i - w); m < i; ++m) s -= L[i][i - m] * L[i][i - m] * d[m];
        d[i] = s;
    }
    std::vector<Quad> y(n);
    q = 0;
    for (int i = 0; i < n; ++i) {
        Quad s = b[i];
        for (int m = std::max(0, i - w); m < i; ++m) s -= L[i][i - m] * y[m];
        y[i] = s;
        q += s * s / d[i];
    }
    x.assign(n, 0);
    for (int i = n - 1; i >= 0; --i) {
        Quad s = y[i] / d[i];
        for (int m = i + 1; m <= std::min(n - 1, i + w); ++m) s -= L[m][m - i] * x[m];
        x[i] = s;
    }
}

double relative(const std::vector<double> &x, const std::vector<Quad> &want) {
    Quad worst = 0, scale = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const Quad e = x[i] - want[i];
        worst = std::max(worst, e < 0 ? -e : e);
        scale = std::max(scale, want[i] < 0 ? -want[i] : want[i]);
    }
    return static_cast<double>(worst / scale);
}

double relative(double a, Quad want) {
    const Quad e = (a - want) / want;
    return static_cast<double>(e < 0 ? -e : e);
}

}  // namespace

int main() {
    struct Row {
        const char *name;
        std::vector<double> head;
    };
    const Row rows[] = {{"MA(1) theta=-1", {2.0, -1.0}}, {"(1-B)^2", {6.0, -4.0, 1.0}}};
    std::printf("%-15s %6s | %-28s | %-28s\n", "row", "n", "x = T^-1 b: Lev / refined / Chol",
                "z'T^-1 z: Lev / refined / Chol");
    for (const Row &row : rows) {
        for (const int n : {100, 1000, 4000}) {
            std::vector<double> g(n, 0.0);
            for (std::size_t i = 0; i < row.head.size(); ++i) g[i] = row.head[i];
            std::vector<double> b(n);
            for (int i = 0; i < n; ++i) b[i] = std::sin(0.37 * i + 1.0) + 0.25;
            std::vector<Quad> want;
            Quad q = 0;
            reference(g, static_cast<int>(row.head.size()) - 1, b, want, q);

            std::vector<double> plain(n), refined(n);
            double llPlain = 0, llRefined = 0;
            toeplitzSolve(g.data(), n, b.data(), 1, plain.data(), toeplitzMethodAuto, 0);
            toeplitzSolve(g.data(), n, b.data(), 1, refined.data(), toeplitzMethodAuto, toeplitzRefine);
            // The quadratic form from the log-likelihood: loglik + 1/2 (n ln 2 pi + log det), log det
            // taken from the innovations (the same in both).
            std::vector<double> v(n);
            toeplitzInnovations(g.data(), n, nullptr, v.data(), nullptr, nullptr);
            double logDet = 0;
            for (double e : v) logDet += std::log(e);
            toeplitzGaussianLoglik(g.data(), n, b.data(), toeplitzMethodAuto, 0, &llPlain);
            toeplitzGaussianLoglik(g.data(), n, b.data(), toeplitzMethodAuto, toeplitzRefine, &llRefined);
            const double constant = n * std::log(2 * M_PI) + logDet;
            const double qPlain = -2 * llPlain - constant, qRefined = -2 * llRefined - constant;

            std::vector<double> T(static_cast<std::size_t>(n) * n), chol = b;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) T[static_cast<std::size_t>(i) * n + j] = g[std::abs(i - j)];
            int info = 0, one = 1;
            dpotrf_("L", &n, T.data(), &n, &info, 1);
            dpotrs_("L", &n, &one, T.data(), &n, chol.data(), &n, &info, 1);
            double qChol = 0;
            for (int i = 0; i < n; ++i) qChol += b[i] * chol[i];
            std::printf("%-15s %6d | %8.1e %8.1e %8.1e   | %8.1e %8.1e %8.1e\n", row.name, n, relative(plain, want),
                        relative(refined, want), relative(chol, want), relative(qPlain, q), relative(qRefined, q),
                        relative(qChol, q));
        }
    }
    return 0;
}

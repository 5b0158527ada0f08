// SPDX-License-Identifier: BSD-3-Clause
// information.cpp: the expected Fisher information of a Gaussian series on the superfast path,
// I[a][b] = 1/2 tr(T^-1 A_a T^-1 A_b) for symmetric Toeplitz T = T(gamma) and A_a = T(jac_a), in
// O(n log^2 n + k n log n) for k parameters (information.h).
//
// How: tr(T^-1 A) = sum_l w_l alpha_l D_l, with D_l the sum of the l-th superdiagonal of T^-1 and
// w_0 = 1, w_l = 2, and tr(T^-1 B T^-1 A) = -d/de tr(T(gamma + e beta)^-1 A): the directional
// derivative of the diagonal sums. From the Gohberg-Semencul form T^-1 = (L(a) L(a)' - L(b) L(b)') / e
// (a the predictor of order n - 1, a[0] = 1, T a = e e_1; b = (0, a[n-1], ..., a[1])),
//   D_l = (1 / e) sum_p (n - l - p) (a[p] a[p + l] - b[p] b[p + l]),
// and differentiating T a = e e_1 in the direction B = T(beta) gives
//   y = T^-1 B a,  e' / e = y[0],  a' = y[0] a - y,  b' = (0, a'[n-1], ..., a'[1]),
//   D'_l = -y[0] D_l + (1 / e) sum_p (n - l - p) (a'[p] a[p+l] + a[p] a'[p+l] - b'[p] b[p+l] - b[p] b'[p+l]).
// Every sum over p is a correlation, by FFT: sum_p (n - l - p) u[p] v[p + l] =
// corr((n - p) u, v)[l] - l corr(u, v)[l]. T^-1 y applies the Gohberg-Semencul form by four
// triangular Toeplitz products. Per parameter: one Toeplitz product B a, one T^-1 y and the
// correlations, about fifteen transforms of size >= 2n - 1.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "superfast/fft.h"
#include "superfast/information.h"
#include "superfast/superfast.h"

namespace superfast {
namespace {

// The spectra and products of one order, on one transform size L >= 2n - 1 (no product wraps into
// the values that are read).
class Products {
public:
    Products(int n, std::size_t L) : n_(static_cast<std::size_t>(n)), L_(L), plan_(fftPlan(L)) {
        slot_.resize(L);
        work_.resize(L / 2 + 1);
    }
    std::size_t bins() const { return L_ / 2 + 1; }
    // The spectrum of count values, zero-padded to L.
    std::vector<Complex> spectrum(const double *values, std::size_t count) {
        std::fill(slot_.begin(), slot_.end(), 0.0);
        std::copy(values, values + count, slot_.begin());
        std::vector<Complex> out(bins());
        plan_->forward(slot_.data(), out.data());
        return out;
    }
    // The first n values of the inverse transform of a spectrum.
    std::vector<double> values(const std::vector<Complex> &spectrum) {
        plan_->inverse(spectrum.data(), work_.data(), slot_.data());
        return std::vector<double>(slot_.begin(), slot_.begin() + static_cast<std::ptrdiff_t>(n_));
    }

private:
    std::size_t n_, L_;
    std::shared_ptr<const FftPlan> plan_;
    std::vector<double> slot_;
    std::vector<Complex> work_;
};

// (n - p) u[p], p = 0 .. n - 1.
std::vector<double> weighted(const std::vector<double> &u) {
    const std::size_t n = u.size();
    std::vector<double> w(n);
    for (std::size_t p = 0; p < n; ++p) w[p] = static_cast<double>(n - p) * u[p];
    return w;
}

// b = (0, a[n-1], ..., a[1]).
std::vector<double> reversed(const std::vector<double> &a) {
    const std::size_t n = a.size();
    std::vector<double> b(n, 0.0);
    for (std::size_t j = 1; j < n; ++j) b[j] = a[n - j];
    return b;
}

}  // namespace

int fisherInformation(const double *gamma, int n, const double *jac, int k, double *info) {
    if (k <= 0) return toeplitzStatusSuccess;
    const std::size_t un = static_cast<std::size_t>(n > 0 ? n : 0), uk = static_cast<std::size_t>(k);
    if (n <= 0) {  // an empty series carries no information
        std::fill(info, info + uk * uk, 0.0);
        return toeplitzStatusSuccess;
    }
    if (n == 1) {
        if (!(gamma[0] > 0.0)) return toeplitzStatusNotPositiveDefinite;
        for (std::size_t i = 0; i < uk; ++i)
            for (std::size_t j = 0; j < uk; ++j) info[i * uk + j] = 0.5 * (jac[i] / gamma[0]) * (jac[j] / gamma[0]);
        return toeplitzStatusSuccess;
    }
    try {
        std::vector<double> a(un);
        double logDet = 0.0, e = 0.0;
        const int status = predictor(gamma, n, a.data(), &logDet, &e);
        if (status != toeplitzStatusSuccess) return status;
        const std::size_t L = fftFastSize(2 * un - 1);
        if (L == 0) return toeplitzStatusNoMemory;
        Products fft(n, L);
        const std::size_t nb = fft.bins();
        const std::vector<double> b = reversed(a);
        const std::vector<Complex> A = fft.spectrum(a.data(), un), B = fft.spectrum(b.data(), un);
        const std::vector<Complex> WA = fft.spectrum(weighted(a).data(), un), WB = fft.spectrum(weighted(b).data(), un);
        const double inverseE = 1.0 / e;
        // x = T^-1 y by the Gohberg-Semencul form: u = L(a)' y and v = L(b)' y (correlations), then
        // (L(a) u - L(b) v) / e.
        const auto solve = [&](const std::vector<double> &y) {
            const std::vector<Complex> Y = fft.spectrum(y.data(), un);
            std::vector<Complex> U(nb), V(nb);
            for (std::size_t q = 0; q < nb; ++q) {
                U[q] = std::conj(A[q]) * Y[q];
                V[q] = std::conj(B[q]) * Y[q];
            }
            const std::vector<double> u = fft.values(U), v = fft.values(V);
            const std::vector<Complex> Us = fft.spectrum(u.data(), un), Vs = fft.spectrum(v.data(), un);
            std::vector<Complex> X(nb);
            for (std::size_t q = 0; q < nb; ++q) X[q] = A[q] * Us[q] - B[q] * Vs[q];
            std::vector<double> x = fft.values(X);
            for (double &value : x) value *= inverseE;
            return x;
        };
        // The diagonal sums D_l of T^-1.
        std::vector<Complex> first(nb), second(nb);
        for (std::size_t q = 0; q < nb; ++q) {
            first[q] = std::conj(WA[q]) * A[q] - std::conj(WB[q]) * B[q];
            second[q] = std::conj(A[q]) * A[q] - std::conj(B[q]) * B[q];
        }
        const std::vector<double> c1 = fft.values(first), c2 = fft.values(second);
        std::vector<double> D(un);
        for (std::size_t l = 0; l < un; ++l) D[l] = (c1[l] - static_cast<double>(l) * c2[l]) * inverseE;
        // The symmetric circulant of each direction beta holds beta(0 .. n-1) and its mirror image.
        std::vector<double> row(L, 0.0), derivative(uk * un);
        for (std::size_t i = 0; i < uk; ++i) {
            const double *beta = jac + i * un;
            std::fill(row.begin(), row.end(), 0.0);
            for (std::size_t j = 0; j < un; ++j) row[j] = beta[j];
            for (std::size_t j = 1; j < un; ++j) row[L - j] = beta[j];
            const std::vector<Complex> R = fft.spectrum(row.data(), L);
            std::vector<Complex> product(nb);
            for (std::size_t q = 0; q < nb; ++q) product[q] = R[q] * A[q];
            const std::vector<double> y = solve(fft.values(product));
            const double ratio = y[0];  // e' / e
            std::vector<double> da(un);
            for (std::size_t j = 0; j < un; ++j) da[j] = ratio * a[j] - y[j];
            da[0] = 0.0;  // a[0] = 1 for every gamma
            const std::vector<double> db = reversed(da);
            const std::vector<Complex> DA = fft.spectrum(da.data(), un), DB = fft.spectrum(db.data(), un);
            const std::vector<Complex> WDA = fft.spectrum(weighted(da).data(), un);
            const std::vector<Complex> WDB = fft.spectrum(weighted(db).data(), un);
            for (std::size_t q = 0; q < nb; ++q) {
                first[q] = (std::conj(WDA[q]) * A[q] + std::conj(WA[q]) * DA[q]) -
                           (std::conj(WDB[q]) * B[q] + std::conj(WB[q]) * DB[q]);
                second[q] = (std::conj(DA[q]) * A[q] + std::conj(A[q]) * DA[q]) -
                            (std::conj(DB[q]) * B[q] + std::conj(B[q]) * DB[q]);
            }
            const std::vector<double> d1 = fft.values(first), d2 = fft.values(second);
            for (std::size_t l = 0; l < un; ++l)
                derivative[i * un + l] = -ratio * D[l] + (d1[l] - static_cast<double>(l) * d2[l]) * inverseE;
        }
        // I[i][j] = -1/2 sum_l w_l jac_j[l] D'_i[l], made symmetric by the mean of the two orders.
        std::vector<double> raw(uk * uk);
        for (std::size_t i = 0; i < uk; ++i)
            for (std::size_t j = 0; j < uk; ++j) {
                const double *alpha = jac + j * un, *dd = derivative.data() + i * un;
                double sum = alpha[0] * dd[0];
                for (std::size_t l = 1; l < un; ++l) sum += 2.0 * (alpha[l] * dd[l]);
                raw[i * uk + j] = -0.5 * sum;
            }
        for (const double value : raw)
            if (!std::isfinite(value)) return toeplitzStatusNotPositiveDefinite;
        for (std::size_t i = 0; i < uk; ++i)
            for (std::size_t j = 0; j < uk; ++j) info[i * uk + j] = 0.5 * (raw[i * uk + j] + raw[j * uk + i]);
        return toeplitzStatusSuccess;
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

}  // namespace superfast

// SPDX-License-Identifier: BSD-3-Clause
// gaps_products.cpp: the Gohberg-Semencul products of gaps_products.h on the superfast path's FFT
// (superfast/fft.h). Transforms of one size L >= 2n - 1, so that every linear product and
// correlation of two n-vectors is exact in the cyclic one (no wrap-around reaches a value read).
#include "superfast/gaps_products.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "core/threads.h"
#include "superfast/fft.h"
#include "superfast/superfast.h"

namespace superfast {
namespace {

// Below this transform size one thread does every vector: a team costs more than such a product.
constexpr std::size_t gapsParallelSize = 4096;
// What one column of T^-1 by transforms costs in passes of n elements over a lag's products
// (gapsInverseBlock's choice of route; measured at n = 10^5 and 10^6 with KissFFT).
constexpr double lagPassesPerColumn = 40.0;

// The spectra of a and b = (0, a[n-1], ..., a[1]) and the plan of their size.
struct Generator {
    std::size_t n = 0, L = 0, bins = 0;
    std::shared_ptr<const FftPlan> plan;
    std::vector<Complex> A, B;
    double e = 1.0;
};

// The per-thread storage of one vector's products.
struct Lane {
    std::vector<double> slot, u, column;
    std::vector<Complex> Y, U, V, work;
    explicit Lane(const Generator &g) : slot(g.L), u(g.n), column(g.n), Y(g.bins), U(g.bins), V(g.bins), work(g.bins) {}
};

// The doubles of one lane and of the generator's spectra for transforms of size L.
std::size_t laneDoubles(std::size_t n, std::size_t L) { return L + 2 * n + 4 * 2 * (L / 2 + 1); }

// True when `count` doubles fit the machine's physical memory: the vectors are filled when they are
// made, so a block beyond it would page the machine to a halt rather than fail.
bool fitsMemory(std::size_t count) {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageBytes > 0)
        return count <= static_cast<std::size_t>(pages) / sizeof(double) * static_cast<std::size_t>(pageBytes);
#endif
    return true;
}

int makeGenerator(const double *a, double e, int n, Generator &g) {
    g.n = static_cast<std::size_t>(n);
    g.L = fftFastSize(2 * g.n - 1);
    // The spectra, the slot and one lane per thread that a call may use.
    const std::size_t lanes = static_cast<std::size_t>(threadsFor(n)) + 1;
    if (g.L == 0 || !fitsMemory(2 * 2 * (g.L / 2 + 1) + lanes * laneDoubles(g.n, g.L))) return toeplitzStatusNoMemory;
    g.bins = g.L / 2 + 1;
    g.plan = fftPlan(g.L);
    g.A.resize(g.bins);
    g.B.resize(g.bins);
    g.e = e;
    std::vector<double> slot(g.L, 0.0);
    std::copy(a, a + n, slot.begin());
    g.plan->forward(slot.data(), g.A.data());
    std::fill(slot.begin(), slot.end(), 0.0);
    for (std::size_t j = 1; j < g.n; ++j) slot[j] = a[g.n - j];
    g.plan->forward(slot.data(), g.B.data());
    return toeplitzStatusSuccess;
}

// The reals of a spectrum, in lane.slot.
void inverse(const Generator &g, const Complex *spectrum, Lane &lane) {
    g.plan->inverse(spectrum, lane.work.data(), lane.slot.data());
}

void forward(const Generator &g, const double *values, std::size_t count, Lane &lane, Complex *spectrum) {
    std::fill(lane.slot.begin(), lane.slot.end(), 0.0);
    std::copy(values, values + count, lane.slot.begin());
    g.plan->forward(lane.slot.data(), spectrum);
}

// x = T^-1 y: u = A' y and v = B' y (correlations, cut to n and transformed again), then A u - B v.
void applyOne(const Generator &g, const double *y, double *x, Lane &lane) {
    forward(g, y, g.n, lane, lane.Y.data());
    for (std::size_t k = 0; k < g.bins; ++k) {
        lane.U[k] = std::conj(g.A[k]) * lane.Y[k];
        lane.V[k] = std::conj(g.B[k]) * lane.Y[k];
    }
    for (std::vector<Complex> *S : {&lane.U, &lane.V}) {
        inverse(g, S->data(), lane);
        std::copy(lane.slot.begin(), lane.slot.begin() + static_cast<std::ptrdiff_t>(g.n), lane.u.begin());
        forward(g, lane.u.data(), g.n, lane, S->data());
    }
    for (std::size_t k = 0; k < g.bins; ++k) lane.Y[k] = g.A[k] * lane.U[k] - g.B[k] * lane.V[k];
    inverse(g, lane.Y.data(), lane);
    for (std::size_t i = 0; i < g.n; ++i) x[i] = lane.slot[i] / g.e;
}

// Column j of T^-1: A' e_j = (a[j], ..., a[0], 0, ...) and B' e_j = (b[j], ..., b[1], 0, ...) are
// written directly, so only their products are transformed.
void columnOne(const Generator &g, const double *a, std::size_t j, double *x, Lane &lane) {
    for (std::size_t i = 0; i <= j; ++i) lane.u[i] = a[j - i];
    forward(g, lane.u.data(), j + 1, lane, lane.U.data());
    for (std::size_t i = 0; i < j; ++i) lane.u[i] = a[g.n - (j - i)];
    lane.u[j] = 0.0;
    forward(g, lane.u.data(), j + 1, lane, lane.V.data());
    for (std::size_t k = 0; k < g.bins; ++k) lane.Y[k] = g.A[k] * lane.U[k] - g.B[k] * lane.V[k];
    inverse(g, lane.Y.data(), lane);
    for (std::size_t i = 0; i < g.n; ++i) x[i] = lane.slot[i] / g.e;
}

// Runs body(lane, i) for i = 0 .. count-1, the indices shared out statically among the threads.
template <class Body>
int eachVector(const Generator &g, int count, Body body) {
    const TeamScope team(static_cast<int>(g.n));
    const int threads = g.L >= gapsParallelSize ? std::max(1, std::min(team.threads(), count)) : 1;
    std::vector<Lane> lanes;
    lanes.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) lanes.emplace_back(g);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int i = 0; i < count; ++i) body(lanes[static_cast<std::size_t>(omp_get_thread_num())], i);
    return toeplitzStatusSuccess;
}

}  // namespace

int gapsApplyInverse(const double *a, double e, int n, const double *y, int k, double *x) {
    try {
        Generator g;
        const int status = makeGenerator(a, e, n, g);
        if (status != toeplitzStatusSuccess) return status;
        const std::size_t un = g.n;
        return eachVector(g, k, [&](Lane &lane, int i) {
            applyOne(g, y + static_cast<std::size_t>(i) * un, x + static_cast<std::size_t>(i) * un, lane);
        });
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

int gapsInverseColumns(const double *a, double e, int n, const int *index, int m, double *block, double *columns) {
    try {
        Generator g;
        const int status = makeGenerator(a, e, n, g);
        if (status != toeplitzStatusSuccess) return status;
        const std::size_t un = g.n, um = static_cast<std::size_t>(m);
        return eachVector(g, m, [&](Lane &lane, int c) {
            const std::size_t uc = static_cast<std::size_t>(c);
            // Without whole columns each thread keeps its column in its lane.
            double *x = columns != nullptr ? columns + uc * un : lane.column.data();
            columnOne(g, a, static_cast<std::size_t>(index[c]), x, lane);
            for (std::size_t r = 0; r < um; ++r) block[uc * um + r] = x[index[r]];
        });
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

namespace {

// The block by lags: with p_d[t] = a[t] a[t + d] and b[t] = a[n - t] (b[0] = 0), the Gohberg-Semencul
// entry for i <= j = i + d is
//   e (T^-1)[i][j] = sum_{t=0..i} a[t] a[t+d] - sum_{t=1..i} b[t] b[t+d] = F_d(i) - G_d(n - j),
// F_d(x) = sum_{t <= x} p_d[t] (ascending) and G_d(x) = sum_{t = x .. n-1-d} p_d[t] (descending), each
// sum over exactly its own terms. One pass each way per distinct lag d among the pairs of missing
// indices serves every pair of that lag: gaps in runs (one long gap, blocks at the ends, a regular
// pattern) have few distinct lags, scattered ones up to m^2 / 2.
struct Lags {
    std::vector<std::size_t> start;  // pairs of lag d at order[start[d] .. start[d + 1])
    std::vector<int> lags;           // the distinct lags, ascending
    std::vector<std::pair<int, int>> pairs;
};

// The cost of the lag passes in elements, and the distinct lags' pairs when `fill`.
double lagWork(const int *index, int m, int n, Lags *lags) {
    std::vector<int> count(static_cast<std::size_t>(n), 0);
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c) ++count[static_cast<std::size_t>(index[c] - index[r])];
    double work = 0.0;
    for (int d = 0; d < n; ++d)
        if (count[static_cast<std::size_t>(d)] > 0) work += 2.0 * static_cast<double>(n - d);
    if (lags == nullptr) return work;
    lags->start.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int d = 0; d < n; ++d) {
        lags->start[static_cast<std::size_t>(d) + 1] =
            lags->start[static_cast<std::size_t>(d)] + static_cast<std::size_t>(count[static_cast<std::size_t>(d)]);
        if (count[static_cast<std::size_t>(d)] > 0) lags->lags.push_back(d);
    }
    lags->pairs.resize(lags->start.back());
    std::vector<std::size_t> next(lags->start.begin(), lags->start.end() - 1);
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c) lags->pairs[next[static_cast<std::size_t>(index[c] - index[r])]++] = {r, c};
    return work;
}

}  // namespace

int gapsInverseBlock(const double *a, double e, int n, const int *index, int m, double *block) {
    try {
        if (!superfast::available()) return toeplitzStatusUnavailable;
        // A lag pass of n elements against a column's three transforms of about 2n (measured with
        // KissFFT: a column costs about as much as lagPassesPerColumn passes).
        const std::size_t L = fftFastSize(2 * static_cast<std::size_t>(n) - 1);
        const double columns = static_cast<double>(m) * lagPassesPerColumn * static_cast<double>(n);
        if (L == 0 || lagWork(index, m, n, nullptr) > columns)
            return gapsInverseColumns(a, e, n, index, m, block, nullptr);
        Lags lags;
        lagWork(index, m, n, &lags);
        const std::size_t un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m);
        const TeamScope team(n);
        const int count = static_cast<int>(lags.lags.size());
        const int threads = std::max(1, std::min(team.threads(), count));
        std::vector<double> sums(static_cast<std::size_t>(threads) * 2 * (un + 1));
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
        for (int q = 0; q < count; ++q) {
            const std::size_t d = static_cast<std::size_t>(lags.lags[static_cast<std::size_t>(q)]), terms = un - d;
            double *F = sums.data() + static_cast<std::size_t>(omp_get_thread_num()) * 2 * (un + 1), *G = F + un + 1;
            double s = 0.0;
            for (std::size_t t = 0; t < terms; ++t) F[t] = s += a[t] * a[t + d];
            s = 0.0;
            G[terms] = 0.0;
            for (std::size_t t = terms; t-- > 0;) G[t] = s += a[t] * a[t + d];
            for (std::size_t k = lags.start[d]; k < lags.start[d + 1]; ++k) {
                const auto [r, c] = lags.pairs[k];
                const std::size_t i = static_cast<std::size_t>(index[r]), j = static_cast<std::size_t>(index[c]);
                // G_d(n - j) holds the terms t = n-j .. n-1-d: none when i = 0 (j = d).
                const double value = (F[i] - G[un - j]) / e;
                block[static_cast<std::size_t>(c) * um + static_cast<std::size_t>(r)] = value;
                block[static_cast<std::size_t>(r) * um + static_cast<std::size_t>(c)] = value;
            }
        }
        return toeplitzStatusSuccess;
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

int gapsGradientSums(const double *a, double e, int n, const double *w, const double *g, int m, double *out) {
    try {
        Generator gen;
        const int status = makeGenerator(a, e, n, gen);
        if (status != toeplitzStatusSuccess) return status;
        const std::size_t un = gen.n, nb = gen.bins;
        // The power spectra of the g vectors, summed in index order after they are all made (each
        // thread's vectors into a spectrum of its own would make the sum's order depend on the threads).
        const int count = m + 3;
        std::vector<Complex> spectra(static_cast<std::size_t>(count) * nb);
        eachVector(gen, count, [&](Lane &lane, int i) {
            Complex *S = spectra.data() + static_cast<std::size_t>(i) * nb;
            if (i == 0) {
                // The diagonal sums of T^-1 (as the superfast gradient has them): sum_j a[j] ua[j + k] -
                // b[j] ub[j + k], ua[j] = (n - j) a[j], ub[j] = (n - j) b[j].
                for (std::size_t j = 0; j < un; ++j) lane.u[j] = static_cast<double>(un - j) * a[j];
                forward(gen, lane.u.data(), un, lane, S);
            } else if (i == 1) {
                lane.u[0] = 0.0;
                for (std::size_t j = 1; j < un; ++j) lane.u[j] = static_cast<double>(un - j) * a[un - j];
                forward(gen, lane.u.data(), un, lane, S);
            } else {
                forward(gen, i == 2 ? w : g + static_cast<std::size_t>(i - 3) * un, un, lane, S);
            }
        });
        Lane lane(gen);
        const double inverseE = 1.0 / e;
        for (std::size_t k = 0; k < nb; ++k) {
            const Complex diagonal = std::conj(gen.A[k]) * spectra[k] - std::conj(gen.B[k]) * spectra[nb + k];
            double power = 0.0;
            for (int i = 2; i < count; ++i) {
                const Complex s = spectra[static_cast<std::size_t>(i) * nb + k];
                power += s.real() * s.real() + s.imag() * s.imag();
            }
            lane.Y[k] = Complex(power, 0.0) - diagonal * inverseE;
        }
        inverse(gen, lane.Y.data(), lane);
        std::copy(lane.slot.begin(), lane.slot.begin() + static_cast<std::ptrdiff_t>(un), out);
        return toeplitzStatusSuccess;
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

}  // namespace superfast

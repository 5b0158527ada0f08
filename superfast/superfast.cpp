// SPDX-License-Identifier: BSD-3-Clause
// superfast.cpp: the divide and conquer of the Schur recursion, the Gohberg-Semencul products and
// the gradient's correlations (superfast.h says what and why). Owns its plans and work storage: one
// Workspace per order, kept in a small pool between calls.
//
// The recursion on a range of m orders starting at order k holds the generators of order k,
//   phi(i) = f_k(k + 1 + i), psi(i) = g_k(k + i), i = 0 .. m - 1,
// f_k and g_k the forward and backward residuals of the order-k predictor against gamma (f_k is zero
// at lags 1 .. k, g_k at lags 0 .. k - 1, g_k(k) = e_k). One order is
//   rho = phi(0) / psi(0),  phi'(i) = phi(i + 1) - rho psi(i + 1),  psi'(i) = psi(i) - rho phi(i),
// the polynomial matrix [[1, -rho z], [-rho, z]] on the predictors. The product of a range's m
// matrices is Theta = [[p11, p12], [p21, p22]] with p22(z) = z^m p11(1/z) and p12(z) = z^m p21(1/z)
// (the backward predictor is the forward one reversed), so it is kept as p11 and p21, m coefficients
// each. A range of m > baseOrders orders: the first h = m / 2 by recursion (Theta1); the generators of
// order k + h from
//   phi'(i) = (p11 * phi)[h + i] + (p21 corr psi)[i + 1],  psi'(i) = (p21 * phi)[h + i - 1] + (p11 corr psi)[i]
// (* a product, corr a correlation c[t] = sum_l p[l] psi[t + l]; cyclic of size >= m, whose
// wrap-around only reaches what is not read); the other r = m - h orders by recursion (Theta2);
// Theta = Theta2 Theta1: p11 = p11'' p11' + z rev(p21'') p21', p21 = p21'' p11' + z rev(p11'') p21'.
// Per range: six real transforms forward and four inverse, of one size >= m.
#include "superfast/superfast.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <vector>

#include "core/threads.h"
#include "core/toeplitz.h"
#include "stats/toeplitz_stats.h"
#include "superfast/fft.h"
#include "usable.h"

namespace superfast {
namespace {

// Ranges of at most this many orders run the Schur recursion directly (O(m^2)).
constexpr std::size_t baseOrders = 64;
// Reflection coefficients below this modulus take 1 - rho^2 as it is (makeInverse).
constexpr double smallReflection = 0.5;
// Transforms below this size run on one thread: a team costs more than such a product.
constexpr std::size_t parallelFftSize = 8192;
// The most independent transforms of one step (Theta1's two and the generators' two); more threads
// get no task.
constexpr int maxTasks = 4;
// Workspaces kept between calls, and the most doubles that they may hold together.
constexpr std::size_t maxPooled = 4;
constexpr std::size_t maxPooledDoubles = std::size_t{1} << 27;  // 1 GiB

// A stack of doubles: each step takes what it needs and gives it back on return. Every piece starts
// on a 64-byte boundary (the FFTs' vector loads want their arrays aligned).
constexpr std::size_t alignDoubles = 8;
constexpr std::size_t roundUp(std::size_t count, std::size_t unit) { return (count + unit - 1) / unit * unit; }
// What the rounding may add to a call's need: a piece rounds up by less than alignDoubles, and at
// most this many pieces are held at once (a few per level of the recursion, a few beside it).
constexpr std::size_t alignmentSlack = alignDoubles * 1024;

class Arena {
public:
    void reserve(std::size_t count) {
        if (capacity() < count) {
            std::vector<double>().swap(store_);  // the old block goes first: the peak is the new one
            store_.assign(count + alignDoubles, 0.0);
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(store_.data());
            const std::size_t bytes = alignDoubles * sizeof(double);
            base_ = (bytes - address % bytes) % bytes / sizeof(double);
        }
        top_ = 0;
    }
    std::size_t capacity() const { return store_.size() > alignDoubles ? store_.size() - alignDoubles : 0; }
    // The sizes are computed before a call (callNeed); running past them is a fault of this file.
    double *take(std::size_t count) {
        const std::size_t rounded = roundUp(count, alignDoubles);
        if (rounded > capacity() - top_) throw std::bad_alloc();
        double *p = store_.data() + base_ + top_;
        top_ += rounded;
        return p;
    }
    Complex *takeComplex(std::size_t count) { return reinterpret_cast<Complex *>(take(2 * count)); }
    std::size_t mark() const { return top_; }
    void release(std::size_t mark) { top_ = mark; }

private:
    std::vector<double> store_;
    std::size_t base_ = 0, top_ = 0;
};

// The plans and work storage of one order.
struct Workspace {
    int n = 0;
    Arena arena;
    std::map<std::size_t, std::shared_ptr<const FftPlan>> plans;
    std::map<std::size_t, std::vector<Complex>> phases;
    const FftPlan &plan(std::size_t L) {
        auto found = plans.find(L);
        if (found == plans.end()) found = plans.emplace(L, fftPlan(L)).first;
        return *found->second;
    }
    // omega[j] = exp(-2 pi i j / L), j = 0 .. L - 1: the spectra of shifts by j.
    const Complex *phase(std::size_t L) {
        auto found = phases.find(L);
        if (found == phases.end()) {
            std::vector<Complex> omega(L);
            for (std::size_t j = 0; j < L; ++j)
                omega[j] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(L));
            found = phases.emplace(L, std::move(omega)).first;
        }
        return found->second.data();
    }
};

std::mutex poolMutex;
std::vector<std::unique_ptr<Workspace>> pool;

std::unique_ptr<Workspace> takeWorkspace(int n) {
    const std::lock_guard<std::mutex> lock(poolMutex);
    for (auto it = pool.begin(); it != pool.end(); ++it)
        if ((*it)->n == n) {
            std::unique_ptr<Workspace> found = std::move(*it);
            pool.erase(it);
            return found;
        }
    auto fresh = std::make_unique<Workspace>();
    fresh->n = n;
    return fresh;
}

void returnWorkspace(std::unique_ptr<Workspace> workspace) {
    const std::lock_guard<std::mutex> lock(poolMutex);
    std::size_t held = workspace->arena.capacity();
    for (const auto &kept : pool) held += kept->arena.capacity();
    while (!pool.empty() && (pool.size() >= maxPooled || held > maxPooledDoubles)) {
        held -= pool.front()->arena.capacity();
        pool.erase(pool.begin());
    }
    if (held <= maxPooledDoubles) pool.push_back(std::move(workspace));
}

// Threads for the transforms of size L, and the scratch slots (a padded input of L reals and the
// inverse's L / 2 complex values each) that they need.
int threadsForSize(std::size_t L, int threads) { return L >= parallelFftSize ? std::min(threads, maxTasks) : 1; }
std::size_t bins(std::size_t L) { return L / 2 + 1; }
// The complex values between two spectra of size L that lie side by side: whole 64-byte lines.
std::size_t stride(std::size_t L) { return roundUp(bins(L), alignDoubles / 2); }
std::size_t slotDoubles(std::size_t L) { return roundUp(L, alignDoubles) + 2 * stride(L); }

// The doubles that the recursion on m orders takes from the arena, beside its output.
std::size_t recursionNeed(std::size_t m, int threads) {
    if (m <= baseOrders) return 2 * m;
    const std::size_t h = m / 2, r = m - h, L = fftFastSize(m), b2 = 2 * stride(L);
    const std::size_t slots = static_cast<std::size_t>(threadsForSize(L, threads)) * slotDoubles(L);
    const std::size_t second = 2 * r + std::max(recursionNeed(r, threads), 2 * b2 + slots);
    return 2 * h + std::max(recursionNeed(h, threads), 2 * b2 + 2 * r + std::max(2 * b2 + slots, second));
}

// One call: its workspace, threads, what it needs of the pivots, and what it saw.
struct Call {
    Workspace &work;
    int threads;
    bool positiveDefinite;
    double *rho;  // rho[t - 1], the reflection coefficient of order t
    bool failed = false;
    bool indefinite = false;
};

// In a slot: zero-padded input to its spectrum.
void forwardPadded(const FftPlan &plan, const double *in, std::size_t count, std::size_t shift, double *slot,
                   Complex *spectrum) {
    const std::size_t L = plan.size();
    std::fill(slot, slot + shift, 0.0);
    std::copy(in, in + count, slot + shift);
    std::fill(slot + shift + count, slot + L, 0.0);
    plan.forward(slot, spectrum);
}

// In a slot: spectrum to the L reals (slot's first L doubles hold them on return).
double *inverseInSlot(const FftPlan &plan, const Complex *spectrum, double *slot) {
    const std::size_t L = plan.size();
    plan.inverse(spectrum, reinterpret_cast<Complex *>(slot + roundUp(L, alignDoubles)), slot);
    return slot;
}

// The Schur recursion on m orders directly, Theta built order by order.
void baseRange(Call &call, const double *phi, const double *psi, std::size_t m, std::size_t k0, double *theta) {
    Arena &arena = call.work.arena;
    const std::size_t mark = arena.mark();
    double *f = arena.take(m), *g = arena.take(m);
    std::copy(phi, phi + m, f);
    std::copy(psi, psi + m, g);
    double *p11 = theta, *p21 = theta + m;
    std::fill(theta, theta + 2 * m, 0.0);
    for (std::size_t s = 0; s < m; ++s) {
        const double pivot = g[0];
        const double rho = f[0] / pivot;
        if (!std::isfinite(pivot) || pivot == 0.0 || !std::isfinite(rho) || (call.positiveDefinite && pivot < 0.0)) {
            call.failed = true;
            break;
        }
        if (!(std::fabs(rho) < 1.0)) {
            if (call.positiveDefinite) {
                call.failed = true;
                break;
            }
            call.indefinite = true;
        }
        call.rho[k0 + s] = rho;
        const std::size_t len = m - s;
        for (std::size_t i = 0; i + 1 < len; ++i) {
            const double gi = g[i] - rho * f[i];
            const double fi = f[i + 1] - rho * g[i + 1];
            g[i] = gi;
            f[i] = fi;
        }
        // p11 <- p11 - rho z p21, p21 <- z p21 - rho p11 (p11 = 1, p21 = 0 before the first order).
        if (s == 0) {
            p11[0] = 1.0;
            p21[0] = -rho;
            continue;
        }
        for (std::size_t j = s + 1; j-- > 0;) {
            const double a = p11[j], b = j > 0 ? p21[j - 1] : 0.0;
            p11[j] = a - rho * b;
            p21[j] = b - rho * a;
        }
    }
    arena.release(mark);
}

void range(Call &call, const double *phi, const double *psi, std::size_t m, std::size_t k0, double *theta) {
    if (m <= baseOrders) return baseRange(call, phi, psi, m, k0, theta);
    Arena &arena = call.work.arena;
    const std::size_t mark = arena.mark();
    const std::size_t h = m / 2, r = m - h, L = fftFastSize(m), nb = bins(L), st = stride(L);
    const FftPlan &plan = call.work.plan(L);
    // threads share out the bins; tasks run the independent transforms side by side, or one after
    // another when each transform runs on the threads itself.
    const int threads = threadsForSize(L, call.threads), tasks = plan.threaded() ? 1 : threads;

    double *theta1 = arena.take(2 * h);
    range(call, phi, psi, h, k0, theta1);
    if (call.failed) return arena.release(mark);
    const Complex *omega = call.work.phase(L);

    Complex *s1 = arena.takeComplex(2 * st);
    double *next = arena.take(2 * r);
    const std::size_t scratch = arena.mark();
    Complex *gen = arena.takeComplex(2 * st);
    double *slots = arena.take(static_cast<std::size_t>(tasks) * slotDoubles(L));
    {
        // The spectra of Theta1 (p11, p21: h coefficients each) and of the generators (m each).
#pragma omp parallel for num_threads(tasks) schedule(static) if (tasks > 1)
        for (int task = 0; task < 4; ++task) {
            double *slot = slots + static_cast<std::size_t>(omp_get_thread_num()) * slotDoubles(L);
            if (task < 2)
                forwardPadded(plan, theta1 + static_cast<std::size_t>(task) * h, h, 0, slot, s1 + task * st);
            else
                forwardPadded(plan, task == 2 ? phi : psi, m, 0, slot, gen + (task - 2) * st);
        }
        // The correlations move by h - 1 places, to the products' coefficients.
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
        for (std::size_t k = 0; k < nb; ++k) {
            const Complex delay = omega[(k * (h - 1)) % L];
            const Complex p11 = s1[k], p21 = s1[st + k], f = gen[k], g = gen[st + k] * delay;
            gen[k] = p11 * f + std::conj(p21) * g;
            gen[st + k] = p21 * f + std::conj(p11) * g;
        }
#pragma omp parallel for num_threads(tasks) schedule(static) if (tasks > 1)
        for (int task = 0; task < 2; ++task) {
            double *slot = slots + static_cast<std::size_t>(omp_get_thread_num()) * slotDoubles(L);
            const double *out = inverseInSlot(plan, gen + task * st, slot);
            if (task == 0)
                std::copy(out + h, out + h + r, next);
            else
                std::copy(out + h - 1, out + h - 1 + r, next + r);
        }
    }
    arena.release(scratch);

    double *theta2 = arena.take(2 * r);
    range(call, next, next + r, r, k0 + h, theta2);
    if (call.failed) return arena.release(mark);

    Complex *s2 = arena.takeComplex(2 * st);
    slots = arena.take(static_cast<std::size_t>(tasks) * slotDoubles(L));
#pragma omp parallel for num_threads(tasks) schedule(static) if (tasks > 1)
    for (int task = 0; task < 2; ++task) {
        double *slot = slots + static_cast<std::size_t>(omp_get_thread_num()) * slotDoubles(L);
        forwardPadded(plan, theta2 + static_cast<std::size_t>(task) * r, r, 0, slot, s2 + task * st);
    }
    // Theta = Theta2 Theta1, bin by bin, into Theta1's spectra; z rev(p) of r coefficients has the
    // spectrum omega^(r k) conj(P).
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (std::size_t k = 0; k < nb; ++k) {
        const Complex shift = omega[(k * r) % L];
        const Complex a11 = s2[k], a21 = s2[st + k], b11 = s1[k], b21 = s1[st + k];
        const Complex c21 = b21 * shift;
        s1[k] = a11 * b11 + std::conj(a21) * c21;
        s1[st + k] = a21 * b11 + std::conj(a11) * c21;
    }
#pragma omp parallel for num_threads(tasks) schedule(static) if (tasks > 1)
    for (int task = 0; task < 2; ++task) {
        double *slot = slots + static_cast<std::size_t>(omp_get_thread_num()) * slotDoubles(L);
        const double *out = inverseInSlot(plan, s1 + task * st, slot);
        std::copy(out, out + m, theta + static_cast<std::size_t>(task) * m);
    }
    arena.release(mark);
}

// ---- One order's predictor and the Gohberg-Semencul form of T^-1 ---------------------------------

// T^-1 = (1 / e) (L(a) L(a)' - L(b) L(b)'), L(c) the lower triangular Toeplitz matrix of first column
// c, a the predictor of order n - 1 and b = (0, a[n-1], ..., a[1]). Products by FFT of size >= 2n - 1.
struct Inverse {
    int n = 0;
    double e = 0.0;       // the prediction error of order n - 1
    double logDet = 0.0;  // sum of log e[t], t = 0 .. n - 1, ascending
    double *a = nullptr;  // n
    std::size_t L = 0, nb = 0;
    const FftPlan *plan = nullptr;
    Complex *A = nullptr, *B = nullptr;  // the spectra of a and b
    double minError = 1.0;
};

// The doubles that a column's solve needs as scratch (three spectra, the slot and u, v), and the
// size of the transforms of order n.
std::size_t columnDoubles(std::size_t L) { return 3 * 2 * stride(L) + slotDoubles(L) + roundUp(2 * L, alignDoubles); }
std::size_t inverseSize(int n) { return fftFastSize(2 * static_cast<std::size_t>(n) - 1); }

// The arena's size for order n and threads, with `extra` doubles that the caller takes after the
// predictor: the recursion's (rho, Theta and its scratch), then the predictor's (rho, a, A, B).
std::size_t callNeed(int n, int threads, std::size_t extra) {
    const std::size_t m = static_cast<std::size_t>(n - 1), un = static_cast<std::size_t>(n);
    const std::size_t L = inverseSize(n), spectra = 2 * 2 * stride(L);
    const std::size_t making = m + std::max(2 * m + std::max(recursionNeed(m, threads), un), un + spectra + L);
    return std::max(making, m + un + spectra + extra) + alignmentSlack;
}

// The predictor, log-determinant and spectra of order n >= 2 into inv, from the arena.
int makeInverse(Call &call, const double *gamma, int n, Inverse &inv) {
    Arena &arena = call.work.arena;
    const std::size_t m = static_cast<std::size_t>(n - 1), un = static_cast<std::size_t>(n);
    inv.n = n;
    call.rho = arena.take(m);
    const std::size_t afterRho = arena.mark();
    double *theta = arena.take(2 * m);
    range(call, gamma + 1, gamma, m, 0, theta);
    if (call.failed) return call.positiveDefinite ? toeplitzStatusNotPositiveDefinite : toeplitzStatusSingular;
    // The errors e[t] = e[t-1] (1 - rho^2) and their logarithms from the reflection coefficients. The
    // transforms leave coefficients of order 1e-14 where the exact ones vanish (an AR(1) row beyond
    // lag 1): (1 - rho)(1 + rho) would round them to 1 - 2^-53 often enough to drift e by n ulps,
    // so a small rho takes 1 - rho * rho and log1p, a large one the exact 1 - rho.
    double e = gamma[0], logError = std::log(std::fabs(gamma[0])), logDet = logError, minError = std::fabs(gamma[0]);
    for (std::size_t t = 0; t < m; ++t) {
        const double rho = call.rho[t];
        const bool small = std::fabs(rho) < smallReflection;
        const double factor = small ? 1.0 - rho * rho : (1.0 - rho) * (1.0 + rho);
        e = e * factor;
        // An error at or below the toolkit's breakdown tolerance (stats/recursion.h) counts as zero.
        if (!std::isfinite(e) || std::fabs(e) <= 0x1p-44 * std::fabs(gamma[0]) || (call.positiveDefinite && e < 0.0))
            return call.positiveDefinite ? toeplitzStatusNotPositiveDefinite : toeplitzStatusSingular;
        logError += small ? std::log1p(-(rho * rho)) : std::log(std::fabs(factor));
        logDet += logError;
        minError = std::min(minError, std::fabs(e));
    }
    inv.e = e;
    inv.logDet = logDet;
    inv.minError = minError / gamma[0];
    // a = p11 + p12 = p11 + z^m p21(1/z), moved below Theta's storage.
    double *a = arena.take(un);
    const double *p11 = theta, *p21 = theta + m;
    a[0] = p11[0];
    for (std::size_t j = 1; j < m; ++j) a[j] = p11[j] + p21[m - j];
    a[m] = p21[0];
    arena.release(afterRho);
    inv.a = arena.take(un);
    std::copy(a, a + un, inv.a);
    // The spectra of a and b.
    inv.L = fftFastSize(2 * un - 1);
    inv.nb = bins(inv.L);
    inv.plan = &call.work.plan(inv.L);
    inv.A = arena.takeComplex(inv.nb);
    inv.B = arena.takeComplex(inv.nb);
    const std::size_t beforeSlot = arena.mark(), L = inv.L;
    double *slot = arena.take(inv.L);
    forwardPadded(*inv.plan, inv.a, un, 0, slot, inv.A);
    std::fill(slot, slot + L, 0.0);
    for (std::size_t j = 1; j < un; ++j) slot[j] = inv.a[un - j];
    inv.plan->forward(slot, inv.B);
    arena.release(beforeSlot);
    return toeplitzStatusSuccess;
}

// x = T^-1 y (n values each, y and x may not overlap), in a column's scratch.
void applyInverse(const Inverse &inv, const double *y, double *x, double *scratch) {
    const FftPlan &plan = *inv.plan;
    const std::size_t L = inv.L, nb = inv.nb, n = static_cast<std::size_t>(inv.n), st = stride(L);
    Complex *Y = reinterpret_cast<Complex *>(scratch), *U = Y + st, *V = U + st;
    double *slot = scratch + 3 * 2 * st;
    forwardPadded(plan, y, n, 0, slot, Y);
    // u = L(a)' y and v = L(b)' y, the correlations at lags 0 .. n - 1.
    for (std::size_t k = 0; k < nb; ++k) {
        U[k] = std::conj(inv.A[k]) * Y[k];
        V[k] = std::conj(inv.B[k]) * Y[k];
    }
    for (Complex *S : {U, V}) {
        const double *out = inverseInSlot(plan, S, slot);
        double *keep = slot + slotDoubles(L);
        std::copy(out, out + n, keep);
        forwardPadded(plan, keep, n, 0, slot, S);
    }
    for (std::size_t k = 0; k < nb; ++k) Y[k] = inv.A[k] * U[k] - inv.B[k] * V[k];
    const double *out = inverseInSlot(plan, Y, slot);
    for (std::size_t i = 0; i < n; ++i) x[i] = out[i] / inv.e;
}

// r = y - T x by the circulant of size L that holds T.
void residual(const Inverse &inv, const double *gamma, const double *y, const double *x, double *r, double *scratch) {
    const FftPlan &plan = *inv.plan;
    const std::size_t L = inv.L, nb = inv.nb, n = static_cast<std::size_t>(inv.n), st = stride(L);
    Complex *C = reinterpret_cast<Complex *>(scratch), *X = C + st;
    double *slot = scratch + 3 * 2 * st;
    std::fill(slot, slot + L, 0.0);
    slot[0] = gamma[0];
    for (std::size_t j = 1; j < n; ++j) slot[j] = slot[L - j] = gamma[j];
    plan.forward(slot, C);
    forwardPadded(plan, x, n, 0, slot, X);
    for (std::size_t k = 0; k < nb; ++k) X[k] = C[k] * X[k];
    const double *out = inverseInSlot(plan, X, slot);
    for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - out[i];
}

// x = T^-1 y, refined once when asked; x may not overlap y. Scratch: columnDoubles(L) and n more.
void solveColumn(const Inverse &inv, const double *gamma, const double *y, double *x, bool refine, double *scratch) {
    applyInverse(inv, y, x, scratch);
    if (!refine) return;
    const std::size_t n = static_cast<std::size_t>(inv.n);
    double *r = scratch + columnDoubles(inv.L), *d = r + n;
    residual(inv, gamma, y, x, r, scratch);
    applyInverse(inv, r, d, scratch);
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + d[i];
}

// A call's workspace, back to the pool when the call ends, unless it ran out of memory: then it goes,
// with the pool and the cached plans, so that a failed call leaves nothing behind for the next.
struct Session {
    std::unique_ptr<Workspace> work;
    bool failed = true;  // until the call ends without an exception
    explicit Session(int n) : work(takeWorkspace(n)) {}
    ~Session() {
        if (work && !failed) returnWorkspace(std::move(work));
        if (failed) clearCaches();
    }
};

void fillReport(Report *report, const Inverse &inv, const Call &call) {
    if (report == nullptr) return;
    report->minError = inv.minError;
    double l1 = 0.0;
    for (int j = 0; j < inv.n; ++j) l1 += std::fabs(inv.a[j]);
    report->predictorL1 = l1;
    report->indefinite = call.indefinite;
    report->refined = false;
}

constexpr double logTwoPi = 1.8378770664093454835606594728112;

bool allFinite(const double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// The most doubles that a call's work block may have: the memory we may use
// (platform/system/usable.h). The block is filled when it is made, so one beyond it would not fail at
// the allocation but page the machine to a halt (or meet the kernel's out-of-memory killer) instead
// of answering toeplitzStatusNoMemory.
std::size_t largestBlock() {
    const std::uint64_t bytes = usable::memoryBytes() / sizeof(double);
    return bytes < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(bytes)
                                                           : std::numeric_limits<std::size_t>::max();
}

// Runs body(inv) for order n >= 2 with the arena sized for `columns` columns; statuses as above.
template <class Body>
int withInverse(const double *gamma, int n, bool positiveDefinite, std::size_t extra, Report *report, Body body) {
    try {
        const TeamScope team(n);
        Session session(n);
        Workspace &work = *session.work;
        const std::size_t need = callNeed(n, team.threads(), extra);
        // Beside the block: the phase tables of the recursion's sizes (about 2 x 2n doubles) and the
        // plans' twiddles (about as much).
        if (need + 8 * static_cast<std::size_t>(n) > largestBlock()) return toeplitzStatusNoMemory;
        work.arena.reserve(need);
        Call call{work, team.threads(), positiveDefinite, nullptr};
        Inverse inv;
        const int status = makeInverse(call, gamma, n, inv);
        if (report != nullptr) report->indefinite = call.indefinite;
        session.failed = false;  // a breakdown is no shortage: the workspace is kept
        if (status != toeplitzStatusSuccess) return status;
        session.failed = true;
        fillReport(report, inv, call);
        const int result = body(inv, call, team.threads());
        session.failed = false;
        return result;
    } catch (const std::bad_alloc &) {
        return toeplitzStatusNoMemory;
    }
}

}  // namespace

bool available() { return true; }

void clearCaches() {
    {
        const std::lock_guard<std::mutex> lock(poolMutex);
        pool.clear();
    }
    clearFftPlans();
}

int predictor(const double *gamma, int n, double *a, double *logDet, double *lastError) {
    if (n <= 0) return toeplitzStatusSuccess;
    if (n == 1) {
        a[0] = 1.0;
        *logDet = std::log(gamma[0]);
        *lastError = gamma[0];
        return toeplitzStatusSuccess;
    }
    return withInverse(gamma, n, true, 0, nullptr, [&](const Inverse &inv, Call &, int) {
        std::copy(inv.a, inv.a + n, a);
        *logDet = inv.logDet;
        *lastError = inv.e;
        return toeplitzStatusSuccess;
    });
}

int solve(const double *gamma, int n, const double *b, int k, double *x, unsigned flags, Report *report) {
    if (n <= 0 || k <= 0) return toeplitzStatusSuccess;
    const bool refineAsked = (flags & toeplitzRefine) != 0;
    if (n == 1) {
        if (gamma[0] == 0.0) return toeplitzStatusSingular;
        for (int j = 0; j < k; ++j) x[j] = b[j] / gamma[0];
        return allFinite(x, static_cast<std::size_t>(k)) ? toeplitzStatusSuccess : toeplitzStatusSingular;
    }
    const std::size_t un = static_cast<std::size_t>(n), uk = static_cast<std::size_t>(k);
    // Columns are solved in groups of `columns` at once, one per thread.
    const int columns = std::min(k, std::max(1, threadsFor(n)));
    const std::size_t per = columnDoubles(inverseSize(n)) + roundUp(2 * un, alignDoubles);
    const std::size_t group = static_cast<std::size_t>(columns);
    return withInverse(gamma, n, false, group * per, report, [&](const Inverse &inv, Call &call, int threads) {
        double *scratch = call.work.arena.take(group * per);
        const bool refine = refineAsked || (call.indefinite && report != nullptr && report->refineIndefinite);
        if (report != nullptr) report->refined = refine;
        // The answers are held until every column is solved: x is written on success only, and x may
        // be b.
        std::vector<double> in(group * un), answers(un * uk);
        for (std::size_t first = 0; first < uk; first += group) {
            const std::size_t count = std::min(group, uk - first);
            for (std::size_t c = 0; c < count; ++c)
                for (std::size_t i = 0; i < un; ++i) in[c * un + i] = b[i * uk + first + c];
            double *out = answers.data() + first * un;
            const int team = std::min(threads, static_cast<int>(count));
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
            for (std::size_t c = 0; c < count; ++c)
                solveColumn(inv, gamma, in.data() + c * un, out + c * un, refine, scratch + c * per);
        }
        // A matrix too close to singular for the rounding shows as values beyond the doubles.
        if (!allFinite(answers.data(), un * uk)) return toeplitzStatusSingular;
        for (std::size_t c = 0; c < uk; ++c)
            for (std::size_t i = 0; i < un; ++i) x[i * uk + c] = answers[c * un + i];
        return toeplitzStatusSuccess;
    });
}

int logDetQuadratic(const double *gamma, int n, const double *z, unsigned flags, double *logDet, double *quadratic,
                    Report *report) {
    if (n <= 0) {
        *logDet = *quadratic = 0.0;
        return toeplitzStatusSuccess;
    }
    if (n == 1) {
        *logDet = std::log(gamma[0]);
        *quadratic = z[0] * (z[0] / gamma[0]);
        return toeplitzStatusSuccess;
    }
    const bool refine = (flags & toeplitzRefine) != 0;
    const std::size_t un = static_cast<std::size_t>(n);
    const std::size_t extra = columnDoubles(inverseSize(n)) + 3 * un;
    return withInverse(gamma, n, true, extra, report, [&](const Inverse &inv, Call &call, int) {
        double *scratch = call.work.arena.take(columnDoubles(inv.L) + 2 * un);
        double *w = call.work.arena.take(un);
        solveColumn(inv, gamma, z, w, refine, scratch);
        double q = 0.0;
        for (std::size_t i = 0; i < un; ++i) q += z[i] * w[i];
        if (!std::isfinite(q)) return toeplitzStatusOverflow;
        *logDet = inv.logDet;
        *quadratic = q;
        return toeplitzStatusSuccess;
    });
}

int loglik(const double *gamma, int n, const double *z, unsigned flags, double *value, Report *report) {
    if (n <= 0) {
        *value = 0.0;
        return toeplitzStatusSuccess;
    }
    double logDet = 0.0, q = 0.0;
    const int status = logDetQuadratic(gamma, n, z, flags, &logDet, &q, report);
    if (status == toeplitzStatusSuccess) *value = -0.5 * (static_cast<double>(n) * logTwoPi + logDet + q);
    return status;
}

int loglikGrad(const double *gamma, int n, const double *z, double *value, double *grad, Report *report) {
    if (n <= 0) {
        *value = 0.0;
        return toeplitzStatusSuccess;
    }
    const double dn = static_cast<double>(n);
    if (n == 1) {
        const double w = z[0] / gamma[0];
        *value = -0.5 * (dn * logTwoPi + std::log(gamma[0]) + z[0] * w);
        grad[0] = 0.5 * (w * w - 1.0 / gamma[0]);
        return toeplitzStatusSuccess;
    }
    const std::size_t un = static_cast<std::size_t>(n);
    const std::size_t Lg = inverseSize(n);
    const std::size_t extra = columnDoubles(Lg) + 3 * un + 3 * 2 * stride(Lg) + 3 * slotDoubles(Lg);
    return withInverse(gamma, n, true, extra, report, [&](const Inverse &inv, Call &call, int threads) {
        Arena &arena = call.work.arena;
        const FftPlan &plan = *inv.plan;
        const std::size_t L = inv.L, nb = inv.nb;
        double *scratch = arena.take(columnDoubles(L) + 2 * un);
        double *w = arena.take(un);
        solveColumn(inv, gamma, z, w, false, scratch);
        double q = 0.0;
        for (std::size_t i = 0; i < un; ++i) q += z[i] * w[i];
        if (!std::isfinite(q)) return toeplitzStatusOverflow;
        // The diagonal sums of T^-1: S[k] = (1 / e) sum_j (a[j] ua[j + k] - b[j] ub[j + k]) with
        // ua[j] = (n - j) a[j] and ub[j] = (n - j) b[j]; and the autocorrelation of w. Then
        // grad[k] = r_w[k] - S[k] for k > 0 and (r_w[0] - S[0]) / 2 for k = 0.
        Complex *UA = arena.takeComplex(nb), *UB = arena.takeComplex(nb), *W = arena.takeComplex(nb);
        const int team = threadsForSize(L, threads) > 1 && !plan.threaded() ? std::min(threads, 3) : 1;
        double *slots = arena.take(static_cast<std::size_t>(team) * slotDoubles(L));
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
        for (int task = 0; task < 3; ++task) {
            double *slot = slots + static_cast<std::size_t>(omp_get_thread_num()) * slotDoubles(L);
            std::fill(slot, slot + L, 0.0);
            if (task == 0) {
                for (std::size_t j = 0; j < un; ++j) slot[j] = static_cast<double>(un - j) * inv.a[j];
                plan.forward(slot, UA);
            } else if (task == 1) {
                for (std::size_t j = 1; j < un; ++j) slot[j] = static_cast<double>(un - j) * inv.a[un - j];
                plan.forward(slot, UB);
            } else {
                std::copy(w, w + un, slot);
                plan.forward(slot, W);
            }
        }
        const double inverseE = 1.0 / inv.e;
        for (std::size_t k = 0; k < nb; ++k) {
            const Complex diagonal = std::conj(inv.A[k]) * UA[k] - std::conj(inv.B[k]) * UB[k];
            const double power = W[k].real() * W[k].real() + W[k].imag() * W[k].imag();
            W[k] = Complex(power, 0.0) - diagonal * inverseE;
        }
        const double *out = inverseInSlot(plan, W, slots);
        if (!allFinite(out, un)) return toeplitzStatusOverflow;
        *value = -0.5 * (dn * logTwoPi + inv.logDet + q);
        grad[0] = 0.5 * out[0];
        std::copy(out + 1, out + un, grad + 1);
        return toeplitzStatusSuccess;
    });
}

}  // namespace superfast

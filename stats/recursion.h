// SPDX-License-Identifier: BSD-3-Clause
// recursion.h: the toolkit's one Durbin-Levinson kernel, on autocovariances gamma(0 .. n-1) in O(n)
// memory. Every toolkit function runs its orders through Recursion; what differs between them is
// only what they do with each order's predictor (a dot product with a series, an update of
// right-hand sides). Internal to libtoeplitz.
#pragma once

#include <cmath>
#include <cstddef>

// The hot loops are built twice with GCC on x86-64 Linux, for AVX2 and for the baseline, and the
// loader picks one by the CPU. Both give the same bits: every operation is an IEEE double operation
// on one element in the order that the code writes, and nothing is fused (-ffp-contract=off; the
// AVX2 build has no FMA). Elsewhere the baseline alone.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define STATS_HOT __attribute__((target_clones("avx2", "default")))
#else
#define STATS_HOT
#endif

namespace stats {

// Four doubles as one vector (GCC and clang vector extension), loaded from and stored to any double
// address.
typedef double Lanes __attribute__((vector_size(32), aligned(8), may_alias));
// (By reference: a vector passed by value would have an ABI of its own.)
inline const Lanes &lanesAt(const double *p) { return *reinterpret_cast<const Lanes *>(p); }
inline Lanes &lanesAt(double *p) { return *reinterpret_cast<Lanes *>(p); }
inline double combine(const Lanes &s) { return (s[0] + s[1]) + (s[2] + s[3]); }

// What a prediction error must be for the recursion to go on: non-zero (a solve, whose matrix may be
// indefinite) or positive (a covariance). Either way finite.
enum class Need { nonsingular, positiveDefinite };

// The calling thread's interrupt flag (toeplitzSetCallInterrupt), or null. Loops on other threads
// read it through a pointer taken before their team starts.
extern thread_local const volatile int *callInterrupt;
inline bool interrupted(const volatile int *flag) { return flag != nullptr && *flag != 0; }

// A prediction error at or below this fraction of |gamma[0]| counts as zero: the rounding of the
// recursion's sums alone reaches about n u |gamma[0]|, so a smaller error says nothing about the
// matrix but that its leading minor is singular to working precision (cos(0.3 k), of rank 2, gives
// errors of 1e-17 and then any value at all). 2^-44 is about 1000 u: a matrix that passes has
// condition below about 1e13 at every order.
constexpr double breakdownTolerance = 0x1p-44;

inline bool errorHolds(double v, Need need, double floor) {
    if (!std::isfinite(v)) return false;
    return need == Need::positiveDefinite ? v > floor : std::fabs(v) > floor;
}

// The long sums (the recursion's over its coefficients, the solve's, the gradient's, the simulation's
// and the refined quadratic form) are taken in four partial sums, lane j % 4 (j counted from the
// sum's first term), each ascending from 0.0, and combined as (s0 + s1) + (s2 + s3); the other sums
// (over the orders, the refinements' Toeplitz products, GLS's columns) ascend from 0.0. The order is
// fixed, so every value is the same on every build and for every thread count; the four lanes break
// the chain of dependent additions that would otherwise bound the speed, and are the four elements
// of one vector in the loops.
constexpr int lanes = 4;

// The sum of a[j] * b[j], j = 0 .. count - 1, in the lanes above.
double laneDot(const double *a, const double *b, std::ptrdiff_t count);

// One order's pass over the coefficients (Recursion::advance), for j = 0 .. count - 1:
//   a = f[j], b = p[j];  f[j] = a - kappa b;  p[j] = b - kappa a;
// and the sums of the new p[j] times g[j] (returned) and times y[j] (*ySum, orderPassDot and
// orderPassUpdate), and x[j - 1] = x[j - 1] - mu b (orderPassUpdate). replayPass: the update alone.
double orderPass(double *f, double *p, const double *g, std::ptrdiff_t count, double kappa);
double orderPassDot(double *f, double *p, const double *g, const double *y, std::ptrdiff_t count, double kappa,
                    double *ySum);
double orderPassUpdate(double *f, double *p, const double *g, const double *y, double *x, double mu,
                       std::ptrdiff_t count, double kappa, double *ySum);
void replayPass(double *f, double *p, std::ptrdiff_t count, double kappa);

// The recursion at order t (0 <= t <= n - 1): the best linear predictor of y[t] from y[0 .. t-1] in a
// series with autocovariances gamma, yhat[t] = sum over i < t of c[i] y[i], and its error variance v.
//   c = coefficients(): c[i] = phi(t, t - i), the coefficient of lag t - i (the backward order, so that
//       every dot product with a series runs forwards in memory);
//   f = forward(): f[j] = phi(t, j) for j = 1 .. t, and f[0] = -1, so that -f is the prediction-error
//       filter (1, -phi(t, 1), ..., -phi(t, t)).
// Order t + 1 from order t:  kappa = (gamma[t + 1] - sum_i c[i] gamma[i + 1]) / v,
//   phi(t + 1, j) = phi(t, j) - kappa phi(t, t + 1 - j),  v' = v ((1 - kappa) (1 + kappa)).
// The two arrays are updated together in one pass over memory; the sum for the next order's kappa is
// taken in the same pass. Storage: two arrays of n + 1 doubles that the caller holds.
class Recursion {
public:
    // Order 0: v = gamma[0], no coefficients. forward and backward hold n + 1 doubles each.
    Recursion(const double *gamma, int n, double *forward, double *backward)
        : gamma_(gamma), f_(forward), c_(backward + n), v_(n > 0 ? gamma[0] : 0.0),
          floor_(breakdownTolerance * std::fabs(v_)) {
        f_[0] = -1.0;
    }

    int order() const { return t_; }
    double error() const { return v_; }
    double reflection() const { return kappa_; }  // kappa of the current order (0.0 at order 0)
    double floor() const { return floor_; }       // the error that counts as zero (breakdownTolerance)
    const double *coefficients() const { return c_; }
    const double *forward() const { return f_; }

    // Order t + 1 (t + 1 <= n - 1). With y: returns sum c'[i] y[i], i = 0 .. t, over the new
    // coefficients c' (lanes). With x (which must have a slot x[-1]): x[i] = x[i] - mu * c[i] for
    // i < t over the old coefficients, in the same pass. Returns false, with the state undefined, when
    // the new error fails need.
    template <bool withY, bool withX>
    bool advance(Need need, const double *y, double *dot, double *x, double mu) {
        if (interrupted(callInterrupt)) return false;  // the caller's status; the binding raises
        const double kappa = (gamma_[t_ + 1] - nextSum_) / v_;
        const double v = v_ * ((1.0 - kappa) * (1.0 + kappa));
        double *p = c_ - 1;
        p[0] = 0.0;          // with f[0] = -1 the pass makes p[0] = 0 - kappa (-1) = kappa
        f_[t_ + 1] = kappa;  // phi(t + 1, t + 1); the pass reads f[0 .. t] only
        const std::ptrdiff_t count = t_ + 1;
        if constexpr (withX) {
            static_assert(withY, "the update of x goes with a dot product");
            nextSum_ = orderPassUpdate(f_, p, gamma_ + 1, y, x, mu, count, kappa, dot);
        } else if constexpr (withY) {
            nextSum_ = orderPassDot(f_, p, gamma_ + 1, y, count, kappa, dot);
        } else {
            (void)y, (void)dot, (void)x, (void)mu;
            nextSum_ = orderPass(f_, p, gamma_ + 1, count, kappa);
        }
        c_ = p;
        kappa_ = kappa;
        v_ = v;
        ++t_;
        return errorHolds(v, need, floor_);
    }

    // Order t + 1 from a kappa and an error that an earlier run of the same recursion produced: the
    // same coefficients to the bit, without the sums.
    void replay(double kappa, double v) {
        double *p = c_ - 1;
        p[0] = 0.0;
        replayPass(f_, p, t_ + 1, kappa);
        f_[t_ + 1] = kappa;
        c_ = p;
        kappa_ = kappa;
        v_ = v;
        ++t_;
    }

private:
    const double *gamma_;
    double *f_;  // f[0 .. t]
    double *c_;  // c[0 .. t - 1], at backward[n - t .. n - 1]
    double v_;
    double floor_;
    double kappa_ = 0.0;
    double nextSum_ = 0.0;  // sum over i < t of c[i] gamma[i + 1]
    int t_ = 0;
};

// Runs the recursion to order n - 1 and keeps its reflection coefficients (kappa[t], t = 1 .. n - 1;
// kappa[0] = 0) and errors (v[t], t = 0 .. n - 1), for functions that replay it on several threads.
// forward, backward: n + 1 doubles each. Returns false at the first order whose error fails need.
bool runRecursion(const double *gamma, int n, Need need, double *forward, double *backward, double *kappa, double *v);

}  // namespace stats

// SPDX-License-Identifier: BSD-3-Clause
// support.h: helpers shared by the core's tests: owners for the core's storage, bit-exact comparison
// of doubles, and families of first rows with known properties.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/toeplitz_steps.h"

namespace support {

// A Matrix from newMatrix, released on scope exit.
class OwnedMatrix {
public:
    OwnedMatrix(int rows, int cols) : m_(newMatrix(rows, cols)) {}
    ~OwnedMatrix() { freeMatrix(m_); }
    OwnedMatrix(const OwnedMatrix &) = delete;
    OwnedMatrix &operator=(const OwnedMatrix &) = delete;
    Matrix get() const { return m_; }
    double *operator[](int i) const { return m_[i]; }

private:
    Matrix m_;
};

// A Vector from newVector, released on scope exit.
class OwnedVector {
public:
    explicit OwnedVector(int n) : v_(newVector(n)) {}
    ~OwnedVector() { freeVector(v_); }
    OwnedVector(const OwnedVector &) = delete;
    OwnedVector &operator=(const OwnedVector &) = delete;
    Vector get() const { return v_; }
    double &operator[](int i) const { return v_[i]; }

private:
    Vector v_;
};

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// True when the two doubles have the same bit pattern (so NaN equals the same NaN, -0.0 != +0.0).
inline bool sameBits(double a, double b) { return bits(a) == bits(b); }

// A named first row.
struct Row {
    std::string name;
    std::vector<double> r;
};

// r[k] = phi^k, formed by repeated products.
std::vector<double> geometric(double phi, int n);
// Autocorrelation of a stationary AR(2) process x[t] = c1 x[t-1] + c2 x[t-2] + noise.
std::vector<double> autoregressive2(double c1, double c2, int n);
// r[k] = I_k(1) / I_0(1): the Fourier coefficients of the positive density exp(cos w).
std::vector<double> besselDensity(int n);
// r[k] = exp(-(k / width)^2 / 2): positive definite but very badly conditioned for wide kernels.
std::vector<double> gaussianKernel(double width, int n);
// The normalised autocorrelation of a moving average with the given coefficients (positive
// semi-definite, zero beyond the last lag).
std::vector<double> movingAverage(const std::vector<double> &b, int n);

// Deterministic pseudo-random doubles in [lo, hi) (a 64-bit linear congruential generator).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    double uniform(double lo, double hi);

private:
    std::uint64_t state_;
};

}  // namespace support

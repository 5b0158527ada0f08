// SPDX-License-Identifier: BSD-3-Clause
// allocation_test.cpp: every routine that allocates, with the Nth allocation refused for every N
// up to the number it makes: each reports statusNoMemory (or none) and holds nothing afterwards.
// The core's heap is replaced by a counting one for the length of each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/storage.h"
#include "core/toeplitz_steps.h"
#include "tests/core/support.h"

namespace {

// A heap that counts requests and live blocks, and refuses request number failAt (1-based).
struct CountingHeap {
    static inline int requests = 0;
    static inline int live = 0;
    static inline int failAt = 0;  // 0: refuse nothing
    static inline std::vector<std::size_t> sizes;

    static void *zeroed(std::size_t bytes) {
        ++requests;
        sizes.push_back(bytes);
        if (requests == failAt) return nullptr;
        void *const block = std::calloc(1, bytes);
        if (block != nullptr) ++live;
        return block;
    }
    static void release(void *block) {
        --live;
        std::free(block);
    }
    static void reset(int refuse) {
        requests = 0;
        live = 0;
        failAt = refuse;
        sizes.clear();
    }
};

constexpr StorageHeap countingHeap = {CountingHeap::zeroed, CountingHeap::release};

class Allocation : public testing::Test {
protected:
    void SetUp() override { setStorageHeap(&countingHeap); }
    void TearDown() override { setStorageHeap(nullptr); }

    // Runs body with each allocation in turn refused until a run refuses none; returns how many
    // allocations the unrefused run made. body returns the status it got.
    static int refuseEachInTurn(const std::function<int()> &body) {
        for (int refuse = 1;; ++refuse) {
            CountingHeap::reset(refuse);
            const int status = body();
            EXPECT_EQ(CountingHeap::live, 0) << "held after refusing allocation " << refuse;
            if (CountingHeap::requests < refuse) {
                EXPECT_EQ(status, statusSuccess);
                return CountingHeap::requests;
            }
            EXPECT_EQ(status, statusNoMemory) << "refusing allocation " << refuse;
        }
    }
};

}  // namespace

TEST_F(Allocation, StorageAsksForExactlyItsDimensions) {
    CountingHeap::reset(0);
    const Matrix m = newMatrix(3, 4);
    ASSERT_NE(m, nullptr);
    freeMatrix(m);
    const Vector v = newVector(5);
    ASSERT_NE(v, nullptr);
    freeVector(v);
    const std::vector<std::size_t> want = {3 * sizeof(double *), 12 * sizeof(double), 5 * sizeof(double)};
    EXPECT_EQ(CountingHeap::sizes, want);
    EXPECT_EQ(CountingHeap::live, 0);
}

TEST_F(Allocation, RefusedStorageHoldsNothing) {
    for (int refuse = 1; refuse <= 2; ++refuse) {
        CountingHeap::reset(refuse);
        EXPECT_EQ(newMatrix(8, 8), nullptr) << refuse;
        EXPECT_EQ(CountingHeap::live, 0) << refuse;
    }
    CountingHeap::reset(1);
    EXPECT_EQ(newVector(8), nullptr);
    EXPECT_EQ(CountingHeap::live, 0);
    // Sizes that do not fit never reach the heap.
    CountingHeap::reset(0);
    EXPECT_EQ(newMatrix(1 << 30, 1 << 30), nullptr);
    EXPECT_EQ(newVector(-8), nullptr);
    EXPECT_EQ(CountingHeap::requests, 0);
}

TEST_F(Allocation, EveryRoutineReportsARefusedAllocation) {
    const std::vector<double> r = support::geometric(0.5, 9);
    const int n = static_cast<int>(r.size());
    std::vector<double> a(n - 1), e(n);
    double x = 0.0;
    const auto recursion = [&] { return levinsonRecursion(r.data(), n, a.data(), e.data(), &x, 1e-9); };
    EXPECT_EQ(refuseEachInTurn(recursion), 2);  // the work rows: one Matrix

    std::vector<double> rows(static_cast<std::size_t>(n) * n);
    std::vector<double *> rowArray(n);
    for (int i = 0; i < n; ++i) rowArray[i] = rows.data() + static_cast<std::size_t>(i) * n;
    const auto fill = [&] { return trenchFill(a.data(), x, n, rowArray.data()); };
    EXPECT_EQ(refuseEachInTurn(fill), 1);  // v

    const auto inverse = [&] {
        std::fill(rows.begin(), rows.end(), 0.0);
        return trenchInverse(r.data(), n, rowArray.data(), e.data(), 1e-9);
    };
    EXPECT_EQ(refuseEachInTurn(inverse), 4);  // a, the work rows, v
}

// A refused allocation before the fill leaves B untouched.
TEST_F(Allocation, RefusedInverseLeavesBZero) {
    const std::vector<double> r = support::geometric(-0.4, 6);
    for (int refuse = 1; refuse <= 4; ++refuse) {
        CountingHeap::reset(0);
        support::OwnedMatrix B(6, 6);
        support::OwnedVector e(6);
        CountingHeap::reset(refuse);
        EXPECT_EQ(trenchInverse(r.data(), 6, B.get(), e.get(), 1e-9), statusNoMemory);
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) EXPECT_EQ(support::bits(B[i][j]), 0u) << refuse;
    }
    CountingHeap::reset(0);
}

// Orders 0 and 1 need no work rows; order 1 still makes its coefficient and scratch vectors.
TEST_F(Allocation, SmallOrders) {
    double r0 = 1.0, e0 = 0.0, x = 0.0;
    CountingHeap::reset(0);
    EXPECT_EQ(levinsonRecursion(&r0, 1, nullptr, &e0, &x, 1e-9), statusSuccess);
    EXPECT_EQ(trenchInverse(nullptr, 0, nullptr, nullptr, 1e-9), statusSuccess);
    EXPECT_EQ(CountingHeap::requests, 0);
    double b00 = 0.0;
    double *row = &b00;
    EXPECT_EQ(refuseEachInTurn([&] { return trenchInverse(&r0, 1, &row, &e0, 1e-9); }), 2);
    EXPECT_EQ(b00, 1.0);
}

// The recursion keeps two live rows of its work matrix, 2n doubles, whatever the order.
TEST_F(Allocation, RecursionHoldsTwoRows) {
    for (const int n : {2, 9, 300}) {
        const std::vector<double> r = support::geometric(0.5, n);
        std::vector<double> a(n - 1), e(n);
        double x = 0.0;
        CountingHeap::reset(0);
        ASSERT_EQ(levinsonRecursion(r.data(), n, a.data(), e.data(), &x, 1e-9), statusSuccess);
        const std::vector<std::size_t> want = {2 * sizeof(double *), 2 * n * sizeof(double)};
        EXPECT_EQ(CountingHeap::sizes, want) << n;
    }
}

// The whole answers: every refusal is statusNoMemory with nothing held, the inverse all zeros and
// S and L zero; the run that refuses nothing succeeds.
TEST_F(Allocation, WholeAnswersReportARefusedAllocation) {
    const std::vector<double> r = support::geometric(0.5, 9);
    const std::vector<double> z(9, 1.0);
    const int n = static_cast<int>(r.size());
    std::vector<double> inverse(static_cast<std::size_t>(n) * n);
    bool zeros = true;
    const auto wholeInverse = [&] {
        std::fill(inverse.begin(), inverse.end(), -1.0);
        const int status = toeplitzInverse(r.data(), n, 1e-9, inverse.data());
        if (status != statusSuccess)
            zeros =
                zeros && std::all_of(inverse.begin(), inverse.end(), [](double v) { return support::bits(v) == 0; });
        return status;
    };
    EXPECT_EQ(refuseEachInTurn(wholeInverse), 6);  // rows, e, a, the work rows, v
    EXPECT_TRUE(zeros);

    bool zeroSums = true;
    const auto quadraticForm = [&] {
        double S = -1.0, L = -1.0;
        const int status = toeplitzQuadraticForm(r.data(), n, z.data(), n, 1e-9, &S, &L);
        if (status != statusSuccess) zeroSums = zeroSums && S == 0.0 && L == 0.0;
        return status;
    };
    EXPECT_EQ(refuseEachInTurn(quadraticForm), 8);  // e, B (two), a, the work rows (two), v, w
    EXPECT_TRUE(zeroSums);
}

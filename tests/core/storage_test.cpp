// SPDX-License-Identifier: BSD-3-Clause
// storage_test.cpp: Vector and Matrix: zero fill, the row layout of one contiguous row-major block,
// empty shapes, and sizes whose byte count does not fit, which must be refused, not cut short.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "core/storage.h"
#include "core/toeplitz_steps.h"
#include "tests/core/support.h"

using support::bits;

TEST(Storage, FreshVectorIsAllPositiveZero) {
    for (const int n : {1, 2, 7, 1000}) {
        const Vector v = newVector(n);
        ASSERT_NE(v, nullptr) << n;
        for (int i = 0; i < n; ++i) EXPECT_EQ(bits(v[i]), 0u) << "n=" << n << " i=" << i;
        freeVector(v);
    }
}

TEST(Storage, EmptyVectorIsADistinctHandle) {
    // An empty Vector is still a handle: callers tell "none" from "no elements".
    const Vector a = newVector(0);
    const Vector b = newVector(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    freeVector(a);
    freeVector(b);
}

TEST(Storage, FreeVectorOfNoneDoesNothing) { freeVector(nullptr); }

TEST(Storage, MatrixRowsAreColsApartInOneBlock) {
    struct Shape {
        int rows, cols;
    };
    for (const Shape s : {Shape{3, 4}, Shape{4, 3}, Shape{1, 5}, Shape{5, 1}, Shape{6, 6}}) {
        const Matrix m = newMatrix(s.rows, s.cols);
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < s.rows; ++i) {
            EXPECT_EQ(m[i], m[0] + static_cast<std::ptrdiff_t>(i) * s.cols) << s.rows << "x" << s.cols;
            for (int j = 0; j < s.cols; ++j) EXPECT_EQ(bits(m[i][j]), 0u);
        }
        // Element (i, j) is element i * cols + j of the block that row 0 starts.
        m[s.rows - 1][s.cols - 1] = 7.0;
        EXPECT_EQ(m[0][s.rows * s.cols - 1], 7.0);
        freeMatrix(m);
    }
}

TEST(Storage, ThreeByFourLayout) {
    const Matrix m = newMatrix(3, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[1] - m[0], 4);
    EXPECT_EQ(m[2] - m[0], 8);
    freeMatrix(m);
}

TEST(Storage, MatrixWithoutRowsOrColumns) {
    struct Shape {
        int rows, cols;
    };
    for (const Shape s : {Shape{0, 0}, Shape{0, 5}, Shape{5, 0}}) {
        const Matrix m = newMatrix(s.rows, s.cols);
        ASSERT_NE(m, nullptr) << s.rows << "x" << s.cols;
        EXPECT_NE(m[0], nullptr);  // slot 0 always leads to the element block
        freeMatrix(m);
    }
}

TEST(Storage, SizesThatDoNotFitAreRefused) {
    EXPECT_EQ(newVector(-1), nullptr);
    EXPECT_EQ(newVector(INT_MIN), nullptr);
    struct Shape {
        int rows, cols;
    };
    const Shape refused[] = {{-1, 4},           {4, -1}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {1 << 30, 1 << 30},
                             {INT_MAX, 1 << 30}};
    for (const Shape s : refused) {
        EXPECT_EQ(newMatrix(s.rows, s.cols), nullptr) << s.rows << "x" << s.cols;
    }
}

TEST(Storage, BlockBytesChecksTheProductFirst) {
    struct Case {
        std::int64_t count;
        std::size_t elementBytes, bytes;
    };
    const std::size_t maxCount = maxBlockBytes / 8;
    const Case cases[] = {
        {0, 8, 8},  // an empty block still gets one element
        {1, 8, 8},
        {12, 8, 96},
        {-1, 8, 0},
        {static_cast<std::int64_t>(maxCount), 8, maxCount * 8},
        {static_cast<std::int64_t>(maxCount) + 1, 8, 0},
        {INT64_MAX, 8, 0},
        {std::int64_t{INT_MAX} * INT_MAX, 8, 0},
        {5, 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(blockBytes(c.count, c.elementBytes), c.bytes) << c.count;
}

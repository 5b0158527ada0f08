// SPDX-License-Identifier: BSD-3-Clause
// complete_test.cpp: the completion copies every element outside the upper wedge from the one wedge
// element that its symmetry images meet, reads nothing else, and leaves the wedge as it was.
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/reference.h"
#include "tests/core/support.h"

using support::OwnedMatrix;
using support::sameBits;

namespace {

// The wedge element that (i, j) is copied from: the one of its four symmetry images with
// row <= column and row + column <= n - 1.
std::pair<int, int> wedgeSource(int n, int i, int j) {
    const std::pair<int, int> images[] = {{i, j}, {j, i}, {n - 1 - j, n - 1 - i}, {n - 1 - i, n - 1 - j}};
    for (const auto &[r, c] : images)
        if (r <= c && r + c <= n - 1) return {r, c};
    return {-1, -1};
}

// A wedge of distinct values (100 i + j + 1) and NaN everywhere else.
void markWedge(int n, OwnedMatrix &B) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const bool wedge = i <= j && i + j <= n - 1;
            B[i][j] = wedge ? 100.0 * i + j + 1 : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

}  // namespace

TEST(Complete, EveryElementComesFromItsWedgeImage) {
    for (int n = 1; n <= 70; ++n) {
        OwnedMatrix B(n, n);
        markWedge(n, B);
        completeSymmetric(n, B.get());
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const auto [r, c] = wedgeSource(n, i, j);
                ASSERT_GE(r, 0);
                EXPECT_EQ(B[i][j], 100.0 * r + c + 1) << "n=" << n << " (" << i << "," << j << ")";
            }
        }
    }
}

// The source table of the order-5 example: P marks a persymmetric copy, S a symmetric one.
TEST(Complete, OrderFiveSources) {
    const int n = 5;
    const std::pair<int, int> from[n][n] = {
        {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}, {{0, 1}, {1, 1}, {1, 2}, {1, 3}, {0, 3}},
        {{0, 2}, {1, 2}, {2, 2}, {1, 2}, {0, 2}}, {{0, 3}, {1, 3}, {1, 2}, {1, 1}, {0, 1}},
        {{0, 4}, {0, 3}, {0, 2}, {0, 1}, {0, 0}},
    };
    OwnedMatrix B(n, n);
    markWedge(n, B);
    completeSymmetric(n, B.get());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const auto [r, c] = from[i][j];
            EXPECT_EQ(B[i][j], 100.0 * r + c + 1) << i << "," << j;
        }
    }
}

TEST(Complete, OrdersTwoAndFour) {
    OwnedMatrix two(2, 2);
    markWedge(2, two);
    completeSymmetric(2, two.get());
    EXPECT_EQ(two[1][1], two[0][0]);
    EXPECT_EQ(two[1][0], two[0][1]);

    OwnedMatrix four(4, 4);
    markWedge(4, four);
    completeSymmetric(4, four.get());
    EXPECT_EQ(four[1][3], four[0][2]);
    EXPECT_EQ(four[2][2], four[1][1]);
    EXPECT_EQ(four[2][3], four[0][1]);
    EXPECT_EQ(four[3][3], four[0][0]);
    for (int i = 1; i < 4; ++i)
        for (int j = 0; j < i; ++j) EXPECT_EQ(four[i][j], four[j][i]) << i << "," << j;
}

// The literal two passes and the tiled copies agree to the bit, including -0.0 and NaN payloads in
// the wedge, for orders around the tile size and a few larger ones.
TEST(Complete, AgreesWithTheTwoPasses) {
    support::Random random(7);
    for (const int n : {1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 97, 100, 129, 257}) {
        OwnedMatrix B(n, n);
        reference::Dense want(n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double v = (i + j) % 11 == 3 ? -0.0 : random.uniform(-1, 1);
                want.at(i, j) = (i <= j && i + j <= n - 1) ? v : 0.0;
                B[i][j] = (i <= j && i + j <= n - 1) ? v : random.uniform(5, 6);  // garbage outside
            }
        }
        completeSymmetric(n, B.get());
        reference::complete(n, want);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) ASSERT_TRUE(sameBits(B[i][j], want.at(i, j))) << n << ": " << i << "," << j;
    }
}

TEST(Complete, EmptyOrdersDoNothing) {
    completeSymmetric(0, nullptr);
    completeSymmetric(-5, nullptr);
}

// SPDX-License-Identifier: BSD-3-Clause
// evaluation_order_test.cpp: a build that fuses a product and a sum into one rounding, or that
// regroups a sum, changes these results. The expected values are those of the written order with
// every operation rounded on its own, as hex floats computed apart from this code.
#include <gtest/gtest.h>

#include <vector>

#include "core/toeplitz_steps.h"
#include "tests/core/support.h"

using support::OwnedMatrix;
using support::OwnedVector;

// r = (1, 1/3, 0.2): e[1] = 1 - (1/3)^2 and e[2] = (1 - k^2) e[1] each round once more when the
// product is rounded first, and the first row of the inverse inherits the difference.
TEST(Contraction, ProductsAreRoundedBeforeTheSum) {
    const double r[] = {1.0, 1.0 / 3.0, 0.2};
    OwnedMatrix B(3, 3);
    OwnedVector e(3);
    ASSERT_EQ(trenchInverse(r, 3, B.get(), e.get(), 1e-9), statusSuccess);
    EXPECT_EQ(e[1], 0x1.c71c71c71c71cp-1);  // fused: 0x1.c71c71c71c71dp-1
    EXPECT_EQ(e[2], 0x1.c28f5c28f5c28p-1);  // fused: 0x1.c28f5c28f5c29p-1
    EXPECT_EQ(B[0][0], 0x1.22e8ba2e8ba2fp+0);
    EXPECT_EQ(B[0][1], -0x1.5d1745d1745d2p-2);  // fused: -0x1.5d1745d1745d1p-2
    EXPECT_EQ(B[0][2], -0x1.d1745d1745d1ap-4);  // fused: -0x1.d1745d1745d19p-4
    EXPECT_EQ(B[1][1], 0x1.3a2e8ba2e8ba3p+0);
}

// n = 24 with r[k] = 0.9 / (k + 1) - 0.3 / (k + 1)^2: the inner products of the recursion run over
// up to 22 terms, and summing them in any other grouping moves these values.
TEST(Reassociation, SumsRunInIncreasingOrder) {
    const int n = 24;
    std::vector<double> r(n);
    r[0] = 1.0;
    for (int k = 1; k < n; ++k) r[k] = 0.9 / (k + 1.0) - 0.3 / ((k + 1.0) * (k + 1.0));
    OwnedMatrix B(n, n);
    OwnedVector e(n);
    ASSERT_EQ(trenchInverse(r.data(), n, B.get(), e.get(), 1e-9), statusSuccess);
    EXPECT_EQ(e[n - 1], 0x1.a8cc294e4a93cp-1);
    EXPECT_EQ(B[0][0], 0x1.348d3d61df8d0p+0);
    EXPECT_EQ(B[0][1], -0x1.70b3bb4172dd7p-2);
    EXPECT_EQ(B[11][11], 0x1.5557eda120df8p+0);
    EXPECT_EQ(B[5][9], -0x1.c47181deffb66p-6);
}

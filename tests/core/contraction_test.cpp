// contraction_test.cpp: a build that fuses a product and a sum into one rounding changes these
// results; the expected values are those of separate roundings, written as hex floats.
#include <gtest/gtest.h>

#include "core/toeplitz.h"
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

// SPDX-License-Identifier: BSD-3-Clause
// info.cpp: what the library says about itself: its version and the one table of status texts that
// every caller (the programs' help texts, the hosts, Python) takes its wording from.
#include <string_view>

#include "core/toeplitz.h"

// The header's version is the project's (set once, in the top CMakeLists.txt).
static_assert(std::string_view(TOEPLITZ_VERSION_STRING) == TOEPLITZ_LINK_VERSION,
              "toeplitz.h: version macros out of date");

namespace {

// Indexed by status; the texts of 0 to 3 are those that the programs' answers carry.
constexpr const char *statusTexts[] = {
    "success",
    "the recursion broke down (a prediction error below EPS)",
    "|r[0] - 1| > EPS",
    "r and z differ in length",
    "out of memory (or a size beyond any storage)",
    "invalid argument (a negative size, a missing array or an unknown method)",
    "an input holds a NaN or an infinity",
    "gamma[0] is not positive",
    "the matrix is not positive definite",
    "a leading minor of the matrix is singular",
    "the method is not built into this library",
    "a value of the answer overflows the doubles",
    "the matrix is too ill-conditioned for this right-hand side (the backward error stays above its bound)",
};

}  // namespace

const char *toeplitzVersion(void) { return TOEPLITZ_VERSION_STRING; }

const char *toeplitzStatusString(int status) {
    constexpr int count = static_cast<int>(sizeof statusTexts / sizeof statusTexts[0]);
    return status >= 0 && status < count ? statusTexts[status] : "unknown status";
}

// SPDX-License-Identifier: BSD-3-Clause
// info.cpp: what the library says about itself: its version and the one table of status texts that
// every caller (the programs' help texts, the hosts, Python) takes its wording from.
#include <string_view>

#include "core/toeplitz.h"

// The header's version is the project's (set once, in the top CMakeLists.txt).
static_assert(std::string_view(TOEPLITZ_VERSION_STRING) == TOEPLITZ_LINK_VERSION,
              "toeplitz.h: version macros out of date");

namespace {

// A status of toeplitz.h without a text here does not compile: -Wswitch is an error in this file,
// and a second text for one status is a duplicate case. The texts of 0 to 3 are those that the
// programs' answers carry.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr const char *textOf(ToeplitzStatus status) {
    switch (status) {
    case toeplitzStatusSuccess: return "success";
    case toeplitzStatusBreakdown: return "the recursion broke down (a prediction error below EPS)";
    case toeplitzStatusNotNormalised: return "|r[0] - 1| > EPS";
    case toeplitzStatusLengthMismatch: return "r and z differ in length";
    case toeplitzStatusNoMemory: return "out of memory (or a size beyond any storage)";
    case toeplitzStatusInvalidArgument:
        return "invalid argument (a negative size, a missing array or an unknown method)";
    case toeplitzStatusNotFinite: return "an input holds a NaN or an infinity";
    case toeplitzStatusNotPositive: return "gamma[0] is not positive";
    case toeplitzStatusNotPositiveDefinite: return "the matrix is not positive definite";
    case toeplitzStatusSingular: return "a leading minor of the matrix is singular";
    case toeplitzStatusUnavailable: return "the method is not built into this library";
    case toeplitzStatusOverflow: return "a value of the answer overflows the doubles";
    case toeplitzStatusIllConditioned:
        return "the matrix is too ill-conditioned for this right-hand side (the backward error stays above its bound)";
    }
    return nullptr;  // a number that is no status
}
#pragma GCC diagnostic pop

// The statuses are numbered 0, 1, 2, ... without gaps (toeplitz.h): the first number without a text
// is their count, and every number below it has one.
constexpr int statusCount = [] {
    int count = 0;
    while (textOf(static_cast<ToeplitzStatus>(count)) != nullptr) ++count;
    return count;
}();
static_assert(statusCount > toeplitzStatusIllConditioned, "toeplitz.h: the statuses are numbered without gaps");

}  // namespace

const char *toeplitzVersion(void) { return TOEPLITZ_VERSION_STRING; }

const char *toeplitzStatusString(int status) {
    return status >= 0 && status < statusCount ? textOf(static_cast<ToeplitzStatus>(status)) : "unknown status";
}

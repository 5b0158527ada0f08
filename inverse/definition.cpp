// SPDX-License-Identifier: BSD-3-Clause
// definition.cpp: what toeplitz_inverse tells the host at installation: the call pattern, the
// argument template, its one table row and the usage text, in two pieces.
#include <string_view>

#include "inverse/inverse.h"
#include "frame/frame.h"

const char functionPattern[] = "TrenchM[r_List,EPS_Real]";
const char functionTemplate[] = "{ r,EPS }";

const FunctionEntry functionTable[functionCount] = {
    {2, 0, callTrenchM, "trenchM"},
};

namespace {
constexpr char usagePiece1[] = "Trench::usage = \"TrenchM[r,EPS] - Trench Algorithm for Inverse o";
constexpr char usagePiece2[] = "f Toeplitz matrix\"";
static_assert(std::string_view(usagePiece1).size() == 64);
static_assert(std::string_view(usagePiece2).size() == 18);
}  // namespace

const char *const evaluableStrings[] = {usagePiece1, usagePiece2, nullptr, nullptr};

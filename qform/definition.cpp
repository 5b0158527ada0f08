// SPDX-License-Identifier: BSD-3-Clause
// definition.cpp: what toeplitz_qform tells the host at installation: the call pattern, the
// argument template, its one table row and the usage text, in two pieces.
#include <string_view>

#include "frame/frame.h"
#include "qform/qform.h"

const char functionPattern[] = "TrenchQFM[r_List,z_List,EPS_Real]";
const char functionTemplate[] = "{ r,z,EPS}";

const FunctionEntry functionTable[functionCount] = {
    {3, 0, callTrenchQFM, "trenchQFM"},
};

namespace {
constexpr char usagePiece1[] = "TrenchQFM::usage = \"TrenchQFM[r,z,EPS] - Takes arguments r,z and";
constexpr char usagePiece2[] = " EPS and returns S and log(det) \"";
static_assert(std::string_view(usagePiece1).size() == 64);
static_assert(std::string_view(usagePiece2).size() == 33);
}  // namespace

const char *const evaluableStrings[] = {usagePiece1, usagePiece2, nullptr, nullptr};

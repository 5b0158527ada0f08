// SPDX-License-Identifier: BSD-3-Clause
// install.cpp: telling the host what the program offers (its definition, its evaluable strings and
// the closing symbol End) and dispatching each call packet to the trampoline of its table row, with
// the reply "$Failed" for a call that cannot be taken apart.
#include <cstring>

#include "frame/frame.h"

MLLink currentLink = nullptr;

namespace {

constexpr int definitionIndex = 0;  // the row position of the program's one function

// The first piece of string n, or null when the list ends before it.
const char *const *findEvaluableString(int n) {
    const char *const *place = evaluableStrings;
    for (int i = 0; i < n; ++i) {
        if (!*place) return place;
        while (*place) ++place;
        ++place;  // past the null that ends the string
    }
    return place;
}

// Whether the argument list that follows has the shape the row asks for.
bool argumentsFit(MLLink link, const FunctionEntry &row) {
    if (row.argCount < 0) return true;
    int length = 0;
    if (!MLCheckFunction(link, "List", &length)) return false;
    return row.atLeast ? length >= row.argCount : length == row.argCount;
}

// Runs the row named by the packet's position; false when the call must be answered "$Failed".
bool runCall(MLLink link, const FunctionEntry *table, int count) {
    int position = 0;
    if (!MLGetInteger(link, &position)) return false;
    if (position < 0 || position >= count) return false;
    const FunctionEntry &row = table[position];
    if (!argumentsFit(link, row)) return false;
    currentLink = link;
    return row.trampoline(link) != 0;
}

}  // namespace

int installFunctions(MLLink link) {
    return MLConnect(link) && sendDefinition(link, functionPattern, functionTemplate, definitionIndex) &&
           sendEvaluableString(link, 0) && MLPutSymbol(link, "End") && MLFlush(link);
}

int sendDefinition(MLLink link, const char *pattern, const char *argumentTemplate, int index) {
    MLPutFunction(link, "DefineExternal", 3);
    MLPutString(link, pattern);
    MLPutString(link, argumentTemplate);
    MLPutInteger(link, index);
    return MLError(link) == ML_OK;
}

int sendEvaluableString(MLLink link, int n) {
    const char *const *first = findEvaluableString(n);
    if (!*first) return 0;
    int total = 0;
    for (const char *const *piece = first; *piece; ++piece) {
        total += static_cast<int>(std::strlen(*piece));
    }
    MLPutNext(link, ML_TYPE_STRING);
    int left = total;
    for (const char *const *piece = first; *piece; ++piece) {
        const int length = static_cast<int>(std::strlen(*piece));
        left -= length;
        MLPut8BitCharacters(link, left, reinterpret_cast<const unsigned char *>(*piece), length);
    }
    return MLError(link) == ML_OK;
}

int doCallPacket(MLLink link) { return dispatchCall(link, functionTable, functionCount); }

int dispatchCall(MLLink link, const FunctionEntry *table, int count) {
    if (!runCall(link, table, count)) {
        if (!MLClearError(link)) return 0;
        if (!MLPutSymbol(link, "$Failed")) return 0;
    }
    if (!MLEndPacket(link)) return 0;
    if (!MLNewPacket(link)) return 0;
    return 1;
}

// SPDX-License-Identifier: BSD-3-Clause
// definition.h: what a program installs, as the host understands it: call patterns, argument
// templates, the check of a call against a pattern, and usage strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/expr.h"

namespace host {

// ---- Definitions: pattern check and argument template -----------------------------------------

// One argument of a pattern: name_ matches anything, name_Type matches an atom of that type
// (Integer, Real, String, Symbol) or a normal expression with that head (List).
struct ArgumentPattern {
    std::string name;
    std::string type;  // empty: anything
};
struct Pattern {
    std::string head;
    std::vector<ArgumentPattern> arguments;
};
// Parses "Head[a_List,b_Real,c_]"; false with a message when the text is not such a pattern.
bool parsePattern(std::string_view text, Pattern &out, std::string &message);

// A definition that a program installs: DefineExternal[pattern, template, row].
struct Definition {
    std::string patternText;
    std::string templateText;
    int row = 0;
    Pattern pattern;
    Expr argumentTemplate;  // a List over the pattern's names
    bool usable = false;    // both texts understood; an unusable definition matches nothing
    std::string problem;    // why it is unusable
};
Definition makeDefinition(std::string patternText, std::string templateText, int row);

// Values of the pattern's names for one call, in the pattern's order.
using Bindings = std::vector<std::pair<std::string, const Expr *>>;
bool matchPattern(const Pattern &pattern, const Expr &call, Bindings &bindings);
// The arguments of the call packet: the template's elements with each name replaced by its value.
std::vector<Expr> applyTemplate(const Expr &argumentTemplate, const Bindings &bindings);
// The first usable definition that the call matches, and its arguments; null when none matches.
const Definition *findDefinition(const std::vector<Definition> &definitions, const Expr &call,
                                 std::vector<Expr> &arguments);
// The same for a call that its caller gives up: a value that the template uses once is moved out of
// the call rather than copied (a long tree is never held twice); the call is left partly empty when
// a definition matched, untouched when none did.
const Definition *takeDefinition(const std::vector<Definition> &definitions, Expr &call, std::vector<Expr> &arguments);

// An evaluable string that the host understands: Name::usage = "text". False for anything else.
bool parseUsageAssignment(std::string_view text, std::string &name, std::string &usage);

}  // namespace host

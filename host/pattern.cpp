// SPDX-License-Identifier: BSD-3-Clause
// pattern.cpp: what a program installs, as the host understands it: the call pattern of each
// definition, its argument template, the check of a call against the pattern, and the usage strings.
#include "host/definition.h"

namespace host {
namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$'; }
// A backquote is no name character here, although parse.cpp reads it inside a symbol, so the
// pattern a`f[x_] is refused after the a.
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// The cursor only moves forward, so at stays where reading stopped and fail turns it into a
// column. The text is viewed, not copied, and must outlive the reader.
class PatternReader {
public:
    explicit PatternReader(std::string_view input) : text(input) {}

    // From f[x_Integer, _] this reads the head f and two arguments: name x with type Integer, then
    // one with both parts empty. A failure leaves the arguments read so far in out.
    bool read(Pattern &out, std::string &message) {
        blanks();
        out.head = name();
        if (out.head.empty()) return fail(message, "expected the head of the pattern");
        blanks();
        if (!take('[')) return fail(message, "expected '[' after the head");
        blanks();
        if (!take(']')) {
            for (;;) {
                ArgumentPattern argument;
                blanks();
                argument.name = name();
                // No blanks are skipped around '_', so "x _" is refused at the space. An empty
                // name is accepted; matchPattern checks such an argument but does not bind it.
                if (!take('_')) return fail(message, "expected '_' in an argument pattern");
                argument.type = name();
                out.arguments.push_back(std::move(argument));
                blanks();
                if (take(',')) continue;
                if (take(']')) break;
                return fail(message, "expected ',' or ']'");
            }
        }
        blanks();
        if (at != text.size()) return fail(message, "unexpected text after the pattern");
        return true;
    }

private:
    bool fail(std::string &message, const char *what) {
        message = std::string(what) + " at column " + std::to_string(at + 1);
        return false;
    }
    void blanks() {
        while (at < text.size() && text[at] == ' ') ++at;
    }
    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    std::string name() {
        const std::size_t start = at;
        if (at < text.size() && isNameStart(text[at]))
            while (at < text.size() && isNameChar(text[at])) ++at;
        return std::string(text.substr(start, at - start));
    }

    std::string_view text;
    std::size_t at = 0;
};

// An empty type accepts any expression. A normal expression is typed by its head, so _g accepts
// g[1] but not the symbol g. Both packed forms count as List.
bool matchesType(const std::string &type, const Expr &e) {
    if (type.empty()) return true;
    switch (e.type) {
    case ExprType::integer: return type == "Integer";
    case ExprType::real: return type == "Real";
    case ExprType::string: return type == "String";
    case ExprType::symbol: return type == "Symbol";
    case ExprType::normal: return type == e.text;
    case ExprType::realList:
    case ExprType::integerList: return type == "List";
    }
    return false;
}

const Expr *lookup(const Bindings &bindings, const std::string &name) {
    for (const auto &[bound, value] : bindings)
        if (bound == name) return value;
    return nullptr;
}

// Heads stay as they are: with g bound, g[g] changes only inside the brackets. An inserted value
// is not searched again, so a symbol from the call that shares a bound name survives.
Expr substitute(const Expr &e, const Bindings &bindings) {
    if (e.type == ExprType::symbol) {
        if (const Expr *value = lookup(bindings, e.text)) return *value;
        return e;
    }
    if (e.type != ExprType::normal) return e;
    std::vector<Expr> items;
    items.reserve(e.elements.size());
    for (const Expr &item : e.elements) items.push_back(substitute(item, bindings));
    return makeNormal(e.text, std::move(items));
}

// uses needs one entry per binding on entry. The walk must visit the same symbols as
// substituteTaking, heads left out in both, because a missed use would let a value be moved and
// then read again.
void countUses(const Expr &e, const Bindings &bindings, std::vector<int> &uses) {
    if (e.type == ExprType::symbol) {
        for (std::size_t i = 0; i < bindings.size(); ++i)
            if (bindings[i].first == e.text) {
                ++uses[i];
                return;
            }
        return;
    }
    if (e.type == ExprType::normal)
        for (const Expr &item : e.elements) countUses(item, bindings, uses);
}

// Substitutes into the template, moving a value that it uses once out of the call it points into.
Expr substituteTaking(const Expr &e, const Bindings &bindings, const std::vector<int> &uses) {
    if (e.type == ExprType::symbol) {
        for (std::size_t i = 0; i < bindings.size(); ++i) {
            if (bindings[i].first != e.text) continue;
            // The binding points into the caller's call, which is not const (takeDefinition).
            if (uses[i] == 1) return std::move(*const_cast<Expr *>(bindings[i].second));
            // For {x, g[x]} the count is 2 and both places get a copy; a move at the first would
            // leave the second a moved-from value.
            return *bindings[i].second;
        }
        return e;
    }
    if (e.type != ExprType::normal) return e;
    std::vector<Expr> items;
    items.reserve(e.elements.size());
    for (const Expr &item : e.elements) items.push_back(substituteTaking(item, bindings, uses));
    return makeNormal(e.text, std::move(items));
}

}  // namespace

bool parsePattern(std::string_view text, Pattern &out, std::string &message) {
    out = Pattern{};
    return PatternReader(text).read(out, message);
}

// A definition that cannot be read is still returned, with problem telling why. usable is set only
// after pattern and template have both passed, and the searches below skip a definition without
// it.
Definition makeDefinition(std::string patternText, std::string templateText, int row) {
    Definition d;
    d.patternText = std::move(patternText);
    d.templateText = std::move(templateText);
    d.row = row;
    std::string message;
    if (!parsePattern(d.patternText, d.pattern, message)) {
        d.problem = "pattern " + formatString(d.patternText) + ": " + message;
        return d;
    }
    const ParseResult parsed = parseExpression(d.templateText);
    if (!parsed.ok) {
        d.problem = "argument template " + formatString(d.templateText) + ": " + parsed.message + " at column " +
                    std::to_string(parsed.column);
        return d;
    }
    if (!isList(parsed.expr)) {
        d.problem = "argument template " + formatString(d.templateText) + " is not a list";
        return d;
    }
    d.argumentTemplate = parsed.expr;
    d.usable = true;
    return d;
}

// bindings holds pointers into call, so call must stay alive and in place while they are used.
// After a false return it may hold a partial match, which the next attempt clears.
bool matchPattern(const Pattern &pattern, const Expr &call, Bindings &bindings) {
    bindings.clear();
    if (call.type != ExprType::normal || call.text != pattern.head) return false;
    if (call.elements.size() != pattern.arguments.size()) return false;
    for (std::size_t i = 0; i < call.elements.size(); ++i) {
        const ArgumentPattern &argument = pattern.arguments[i];
        const Expr &value = call.elements[i];
        if (!matchesType(argument.type, value)) return false;
        if (argument.name.empty()) continue;
        // A name that stands twice must stand for the same expression both times.
        if (const Expr *earlier = lookup(bindings, argument.name)) {
            if (!sameExpr(*earlier, value)) return false;
            continue;
        }
        bindings.emplace_back(argument.name, &value);
    }
    return true;
}

// With x bound to 1 and y to 2, the template {y, g[x]} gives the arguments 2 and g[1].
std::vector<Expr> applyTemplate(const Expr &argumentTemplate, const Bindings &bindings) {
    std::vector<Expr> arguments;
    arguments.reserve(argumentTemplate.elements.size());
    for (const Expr &item : argumentTemplate.elements) arguments.push_back(substitute(item, bindings));
    return arguments;
}

// The first usable match in the order of definitions wins, so a specific pattern must stand before
// a general one. Without a match arguments is left alone.
const Definition *findDefinition(const std::vector<Definition> &definitions, const Expr &call,
                                 std::vector<Expr> &arguments) {
    Bindings bindings;
    for (const Definition &d : definitions) {
        if (!d.usable || !matchPattern(d.pattern, call, bindings)) continue;
        arguments = applyTemplate(d.argumentTemplate, bindings);
        return &d;
    }
    return nullptr;
}

// Unlike findDefinition, this may move values out of call, so the caller must not rely on its
// elements after a match. Without a match call is untouched.
const Definition *takeDefinition(const std::vector<Definition> &definitions, Expr &call, std::vector<Expr> &arguments) {
    Bindings bindings;
    for (const Definition &d : definitions) {
        if (!d.usable || !matchPattern(d.pattern, call, bindings)) continue;
        std::vector<int> uses(bindings.size(), 0);
        countUses(d.argumentTemplate, bindings, uses);
        // The bindings point into call's elements, so arguments must not be that same vector:
        // clearing it would destroy the values about to be placed.
        arguments.clear();
        arguments.reserve(d.argumentTemplate.elements.size());
        for (const Expr &item : d.argumentTemplate.elements)
            arguments.push_back(substituteTaking(item, bindings, uses));
        return &d;
    }
    return nullptr;
}

// Accepts text such as f::usage = "words"; name and usage are written only on success.
bool parseUsageAssignment(std::string_view text, std::string &name, std::string &usage) {
    const std::size_t marks = text.find("::");
    if (marks == std::string_view::npos) return false;
    std::size_t start = 0;
    while (start < marks && text[start] == ' ') ++start;
    std::size_t end = marks;
    while (end > start && text[end - 1] == ' ') --end;
    const std::string_view symbol = text.substr(start, end - start);
    if (symbol.empty() || !isNameStart(symbol[0])) return false;
    for (const char c : symbol)
        if (!isNameChar(c)) return false;
    std::size_t at = marks + 2;
    // Both colons were found, so at is at most the text's length and substr cannot throw.
    if (text.substr(at, 5) != "usage") return false;
    at += 5;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] != '=') return false;
    // The expression parser decodes the escapes and allows only blanks and comments after the
    // string, so a closing semicolon makes the assignment fail.
    const ParseResult value = parseExpression(text.substr(at + 1));
    if (!value.ok || value.expr.type != ExprType::string) return false;
    name = std::string(symbol);
    usage = value.expr.text;
    return true;
}

}  // namespace host

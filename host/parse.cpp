// SPDX-License-Identifier: BSD-3-Clause
// parse.cpp: the host's input syntax: numbers, strings, symbols, lists and calls, read into an Expr.
// An error stops the parse at its first position, so that nothing half-read is ever evaluated.
#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>

#include "host/expr.h"

namespace host {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool startsSymbol(char c) { return isLetter(c) || c == '$'; }
bool continuesSymbol(char c) { return isLetter(c) || isDigit(c) || c == '$' || c == '`'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the comment that starts at `at` ("(*"), comments within it included; npos when it does not end.
std::size_t skipComment(std::string_view text, std::size_t at) {
    int depth = 0;
    while (at + 1 < text.size()) {
        if (text[at] == '(' && text[at + 1] == '*') {
            ++depth;
            at += 2;
        } else if (text[at] == '*' && text[at + 1] == ')') {
            at += 2;
            if (--depth == 0) return at;
        } else {
            ++at;
        }
    }
    return std::string_view::npos;
}

// Bytes that an expression node and a packed list's block (its bookkeeping, apart from the values)
// take, for the budget.
constexpr std::size_t nodeBytes = sizeof(Expr);
constexpr std::size_t packedBlockBytes = 80;

class Parser {
public:
    Parser(std::string_view input, Budget *shared) : text(input), budget(shared) {}

    ParseResult run() {
        ParseResult result;
        if (!skipBlanks()) return failure;
        if (at == text.size()) return error("expected an expression");
        if (!expression(result.expr, 0)) return failure;
        if (!skipBlanks()) return failure;
        if (at != text.size()) return error("unexpected text after the expression");
        result.ok = true;
        return result;
    }

private:
    ParseResult error(std::string message) {
        failure.ok = false;
        failure.offset = at;
        failure.column = at + 1;
        failure.message = std::move(message);
        return failure;
    }
    bool fail(std::string message) {
        error(std::move(message));
        return false;
    }
    bool charge(std::size_t bytes) {
        if (budget == nullptr || budget->take(bytes)) return true;
        return fail(budget->exceededText());
    }
    // Blanks and comments; false (with the error) at a comment that does not end.
    bool skipBlanks() {
        for (;;) {
            while (at < text.size() && isBlank(text[at])) ++at;
            if (peek() != '(' || peek(1) != '*') return true;
            const std::size_t start = at;
            at = skipComment(text, at);
            if (at == std::string_view::npos) {
                at = start;
                return fail("unterminated comment");
            }
        }
    }
    char peek(std::size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
    bool startsNumber() const {
        const char c = peek();
        if (isDigit(c) || (c == '.' && isDigit(peek(1)))) return true;
        if (c != '-' && c != '+') return false;
        return isDigit(peek(1)) || (peek(1) == '.' && isDigit(peek(2)));
    }

    bool expression(Expr &out, int depth) {
        if (depth >= maxExprDepth) return fail("expression nested too deeply");
        if (!skipBlanks()) return false;
        const char c = peek();
        if (c == '{') return list(out, depth);
        if (c == '"') return string(out);
        if (isDigit(c) || c == '-' || c == '+' || (c == '.' && isDigit(peek(1)))) return number(out);
        if (startsSymbol(c)) return symbolOrCall(out, depth);
        if (at == text.size()) return fail("expected an expression, found the end of the input");
        return fail("unexpected character " + describeCharacter(text.substr(at)));
    }

    // After an element: true at the closing bracket (taken), false with an error unless a comma
    // (taken) follows.
    bool separator(char close, bool &closed) {
        closed = false;
        if (!skipBlanks()) return false;
        if (peek() == ',') {
            ++at;
            return true;
        }
        if (peek() == close) {
            ++at;
            closed = true;
            return true;
        }
        if (at == text.size()) return fail(std::string("expected '") + close + "', found the end of the input");
        return fail(std::string("expected ',' or '") + close + "'");
    }

    // Elements up to the closing bracket; the opening one is already taken.
    bool elements(std::vector<Expr> &out, char close, int depth) {
        if (!skipBlanks()) return false;
        if (peek() == close) {
            ++at;
            return true;
        }
        return moreElements(out, close, depth, flatLength(close));
    }

    // Elements of a tree up to the closing bracket, after those already in out. When the count is
    // known ahead (expected), the nodes are taken from the budget at once and held in a block of that
    // size: a list too large for the budget is refused before it is built, and nothing grows.
    bool moreElements(std::vector<Expr> &out, char close, int depth, std::size_t expected) {
        std::size_t prepaid = out.size();
        if (expected > prepaid) {
            if (!charge((expected - prepaid) * nodeBytes)) return false;
            out.reserve(expected);
            prepaid = expected;
        }
        for (;;) {
            Expr e;
            if (!expression(e, depth + 1)) return false;
            // A block that grows as it fills may hold up to twice its elements: that is what it takes.
            if (!charge((out.size() < prepaid ? 0 : 2 * nodeBytes) + e.text.size())) return false;
            out.push_back(std::move(e));
            bool closed = false;
            if (!separator(close, closed)) return false;
            if (closed) return true;
        }
    }

    // A list of numbers is read straight into a packed array while its elements are numbers of one
    // kind; at the first other element the numbers so far become elements of a tree.
    bool list(Expr &out, int depth) {
        ++at;
        if (!skipBlanks()) return false;
        RealArray reals;
        IntegerArray integers;
        const std::size_t expected = flatLength('}');
        bool closed = peek() == '}';
        if (closed) ++at;
        while (!closed && skipBlanks() && startsNumber()) {
            Expr number;
            const std::size_t start = at;
            if (!this->number(number)) return false;
            const bool real = number.type == ExprType::real;
            if ((real && !integers.empty()) || (!real && !reals.empty())) {
                at = start;  // a list of both kinds: held as a tree from here on
                break;
            }
            if (!charge(sizeof(double))) return false;
            if (real && reals.empty()) reals.reserve(expected);
            if (!real && integers.empty()) integers.reserve(expected);
            if (real)
                reals.push_back(number.real);
            else
                integers.push_back(number.integer);
            if (!separator('}', closed)) return false;
        }
        if (!failure.message.empty()) return false;  // a comment that does not end
        if (closed) {
            if (!charge(packedBlockBytes)) return false;
            out = integers.empty() ? makeRealList(std::move(reals)) : makeIntegerList(std::move(integers));
            return true;
        }
        std::vector<Expr> items;
        if (!charge((reals.size() + integers.size()) * nodeBytes)) return false;
        items.reserve(std::max(expected, reals.size() + integers.size()));
        for (const double v : reals) items.push_back(makeReal(v));
        for (const std::int64_t v : integers) items.push_back(makeInteger(v));
        RealArray().swap(reals);
        IntegerArray().swap(integers);
        if (!moreElements(items, '}', depth, expected)) return false;
        out = makeList(std::move(items));
        return true;
    }

    // The elements of a list or call that holds no list, call, string or comment: its commas up to
    // the closing bracket, plus one; 0 when it is not that simple. Lets a long list be read into a
    // block of its size, with no growth on the way.
    std::size_t flatLength(char close) const {
        std::size_t commas = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == close) return commas + 1;
            if (c == ',') ++commas;
            if (c == '{' || c == '[' || c == '"' || c == '(') return 0;
        }
        return 0;
    }

    bool symbolOrCall(Expr &out, int depth) {
        const std::size_t start = at;
        while (at < text.size() && continuesSymbol(text[at])) ++at;
        std::string name(text.substr(start, at - start));
        if (name.back() == '`') {
            at = start;
            return fail("a symbol cannot end with '`'");
        }
        if (peek() != '[') {
            if (!nonFinite(name, false, out)) out = makeSymbol(std::move(name));
            return true;
        }
        ++at;
        std::vector<Expr> items;
        if (!elements(items, ']', depth)) return false;
        out = makeNormal(std::move(name), std::move(items));
        return true;
    }

    // Infinity, -Infinity and Indeterminate are the reals that print that way.
    static bool nonFinite(const std::string &name, bool negative, Expr &out) {
        if (name == "Infinity") {
            const double inf = std::numeric_limits<double>::infinity();
            out = makeReal(negative ? -inf : inf);
            return true;
        }
        if (name == "Indeterminate" && !negative) {
            out = makeReal(std::numeric_limits<double>::quiet_NaN());
            return true;
        }
        return false;
    }

    bool digits(std::string &into) {
        const std::size_t start = at;
        while (isDigit(peek())) into.push_back(text[at++]);
        return at > start;
    }

    bool number(Expr &out) {
        const std::size_t start = at;
        std::string spelled;  // the number as from_chars reads it: [-]digits[.digits][e[-]digits]
        if (peek() == '-' || peek() == '+') {
            const bool minus = peek() == '-';
            if (minus) spelled.push_back('-');
            ++at;
            if (minus && startsSymbol(peek())) {
                const std::size_t nameStart = at;
                while (continuesSymbol(peek())) ++at;
                if (nonFinite(std::string(text.substr(nameStart, at - nameStart)), true, out)) return true;
                at = start;
                return fail("a minus sign must stand before a number");
            }
            if (!isDigit(peek()) && !(peek() == '.' && isDigit(peek(1)))) {
                at = start;
                return fail(minus ? "a minus sign must stand before a number"
                                  : "a plus sign must stand before a number");
            }
        }
        bool isReal = false;
        const bool intDigits = digits(spelled);
        if (peek() == '.') {
            isReal = true;
            spelled.push_back('.');
            ++at;
            const bool fracDigits = digits(spelled);
            if (!intDigits && !fracDigits) return fail("expected digits");
            if (!fracDigits) spelled.push_back('0');
        }
        if (peek() == 'e' || peek() == 'E' || (peek() == '*' && peek(1) == '^')) {
            isReal = true;
            at += peek() == '*' ? 2 : 1;
            spelled.push_back('e');
            if (peek() == '-' || peek() == '+') spelled.push_back(text[at++]);
            if (!digits(spelled)) return fail("expected the digits of an exponent");
        }
        if (startsSymbol(peek()) || peek() == '.') return fail("unexpected character after a number");
        const char *first = spelled.data();
        const char *last = first + spelled.size();
        if (isReal) {
            double value = 0.0;
            const auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec == std::errc::result_out_of_range) {
                // Below the smallest double: the nearest one, 0 or a subnormal, as strtod gives it
                // (the spelling holds only digits, a point, an exponent and signs, whatever the locale).
                errno = 0;
                value = std::strtod(first, nullptr);
                if (!std::isfinite(value)) {
                    at = start;
                    return fail("real number out of range");
                }
            } else if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
                at = start;
                return fail("real number out of range");
            }
            out = makeReal(value);
            return true;
        }
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || ptr != last) {
            at = start;
            return fail("integer out of range");
        }
        out = makeInteger(value);
        return true;
    }

    bool string(Expr &out) {
        ++at;
        std::string bytes;
        for (;;) {
            if (at >= text.size()) return fail("unterminated string");
            const char c = text[at++];
            if (c == '"') break;
            if (c != '\\') {
                bytes.push_back(c);
                continue;
            }
            if (!escape(bytes)) return false;
        }
        out = makeString(std::move(bytes));
        return true;
    }

    bool escape(std::string &bytes) {
        const char c = peek();
        const std::size_t escapeAt = at - 1;
        ++at;
        switch (c) {
        case '"': bytes.push_back('"'); return true;
        case '\\': bytes.push_back('\\'); return true;
        case 'n': bytes.push_back('\n'); return true;
        case 't': bytes.push_back('\t'); return true;
        case 'r': bytes.push_back('\r'); return true;
        default: break;
        }
        if (c >= '0' && c <= '7') {
            int value = c - '0';
            for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) value = value * 8 + (text[at++] - '0');
            if (value <= 0xff) {
                bytes.push_back(static_cast<char>(value));
                return true;
            }
        }
        at = escapeAt;
        return fail("unknown escape in a string");
    }

    std::string_view text;
    std::size_t at = 0;
    Budget *budget;
    ParseResult failure;
};

// The length of the UTF-8 character at the start of bytes, 0 when it is none.
std::size_t utf8Length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t n = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (bytes.size() < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        if ((b & 0xc0u) != 0x80u) return 0;
        code = (code << 6) | (b & 0x3fu);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

std::size_t utf8CharacterLength(std::string_view bytes) { return utf8Length(bytes); }

std::string describeCharacter(std::string_view bytes) {
    char code[16];
    if (bytes.empty()) return "(the end of the input)";
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x20 || lead == 0x7f) {
        std::snprintf(code, sizeof code, "U+%04X", lead);
        return code;
    }
    const std::size_t n = utf8Length(bytes);
    if (n == 0) {
        std::snprintf(code, sizeof code, "byte 0x%02X", lead);
        return code;
    }
    std::string quoted(1, '\'');
    quoted.append(bytes.data(), n);
    quoted.push_back('\'');
    return quoted;
}

bool blankText(std::string_view text) {
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && isBlank(text[at])) ++at;
        if (at == text.size()) return true;
        if (text[at] != '(' || at + 1 >= text.size() || text[at + 1] != '*') return false;
        at = skipComment(text, at);
        if (at == std::string_view::npos) return false;
    }
}

bool isName(std::string_view text) {
    if (text.empty() || !startsSymbol(text[0]) || text.back() == '`') return false;
    for (const char c : text)
        if (!continuesSymbol(c)) return false;
    return true;
}

namespace {
// The brackets and braces that text leaves open (net), and whether it ends inside a string or a
// comment.
long openBrackets(std::string_view text, bool &inStringOrComment) {
    inStringOrComment = false;
    long open = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            // A string that does not end keeps the expression open.
            ++at;
            while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
            if (at >= text.size()) {
                inStringOrComment = true;
                return open;
            }
            ++at;
            continue;
        }
        if (c == '(' && at + 1 < text.size() && text[at + 1] == '*') {
            at = skipComment(text, at);
            if (at == std::string_view::npos) {
                inStringOrComment = true;
                return open;
            }
            continue;
        }
        if (c == '[' || c == '{') ++open;
        if (c == ']' || c == '}') --open;
        ++at;
    }
    return open;
}
}  // namespace

bool expressionComplete(std::string_view text) {
    bool inStringOrComment = false;
    const long open = openBrackets(text, inStringOrComment);
    return !inStringOrComment && open <= 0;
}

ParseResult parseExpression(std::string_view text, Budget *budget) { return Parser(text, budget).run(); }

bool expressionBroken(std::string_view text) {
    bool inStringOrComment = false;
    openBrackets(text, inStringOrComment);
    if (inStringOrComment || text.size() > maxBrokenCheckBytes) return false;  // a string or comment goes on
    const ParseResult p = parseExpression(text);
    // An error at the end of the text is an expression that goes on; one before it stays.
    return !p.ok && p.offset < text.find_last_not_of(" \t\r\n") + 1;
}

}  // namespace host

// parse.cpp: the host's input syntax: numbers, strings, symbols, lists and calls, read into an Expr.
// An error stops the parse at its first position, so that nothing half-read is ever evaluated.
#include <charconv>
#include <cmath>
#include <limits>

#include "host/expr.h"

namespace host {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool startsSymbol(char c) { return isLetter(c) || c == '$'; }
bool continuesSymbol(char c) { return isLetter(c) || isDigit(c) || c == '$' || c == '`'; }

class Parser {
public:
    explicit Parser(std::string_view input) : text(input) {}

    ParseResult run() {
        ParseResult result;
        skipBlanks();
        if (at == text.size()) return error("expected an expression");
        if (!expression(result.expr, 0)) return failure;
        skipBlanks();
        if (at != text.size()) return error("unexpected text after the expression");
        result.ok = true;
        return result;
    }

private:
    ParseResult error(std::string message) {
        failure.ok = false;
        failure.column = at + 1;
        failure.message = std::move(message);
        return failure;
    }
    bool fail(std::string message) {
        error(std::move(message));
        return false;
    }
    void skipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    }
    char peek(std::size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }

    bool expression(Expr &out, int depth) {
        if (depth >= maxExprDepth) return fail("expression nested too deeply");
        skipBlanks();
        const char c = peek();
        if (c == '{') return list(out, depth);
        if (c == '"') return string(out);
        if (isDigit(c) || c == '-' || (c == '.' && isDigit(peek(1)))) return number(out);
        if (startsSymbol(c)) return symbolOrCall(out, depth);
        if (at == text.size()) return fail("expected an expression, found the end of the input");
        return fail(std::string("unexpected character '") + c + "'");
    }

    // Elements up to the closing bracket; the opening one is already taken.
    bool elements(std::vector<Expr> &out, char close, int depth) {
        skipBlanks();
        if (peek() == close) {
            ++at;
            return true;
        }
        for (;;) {
            Expr e;
            if (!expression(e, depth + 1)) return false;
            out.push_back(std::move(e));
            skipBlanks();
            if (peek() == ',') {
                ++at;
                continue;
            }
            if (peek() == close) {
                ++at;
                return true;
            }
            if (at == text.size()) return fail(std::string("expected '") + close + "', found the end of the input");
            return fail(std::string("expected ',' or '") + close + "'");
        }
    }

    bool list(Expr &out, int depth) {
        ++at;
        std::vector<Expr> items;
        if (!elements(items, '}', depth)) return false;
        out = makeList(std::move(items));
        return true;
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
        if (peek() == '-') {
            spelled.push_back('-');
            ++at;
            if (startsSymbol(peek())) {
                const std::size_t nameStart = at;
                while (continuesSymbol(peek())) ++at;
                if (nonFinite(std::string(text.substr(nameStart, at - nameStart)), true, out)) return true;
                at = start;
                return fail("a minus sign must stand before a number");
            }
            if (!isDigit(peek()) && !(peek() == '.' && isDigit(peek(1)))) {
                at = start;
                return fail("a minus sign must stand before a number");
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
            if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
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
    ParseResult failure;
};

}  // namespace

ParseResult parseExpression(std::string_view text) { return Parser(text).run(); }

}  // namespace host

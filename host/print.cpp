// print.cpp: the host's output syntax and its JSON form, for whole expressions and for replies recorded
// token by token as they are read from a link and printed once whole (StreamPrinter), and the tree
// builder for replies that are kept. Every real prints in a form that reads back to the same double.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "host/expr.h"

namespace host {
namespace {

// Largest text of one double in either form, sign, digits, point and exponent included.
constexpr std::size_t realTextBytes = 40;

// The shortest digits of a finite double and its decimal exponent: value = d.ddd x 10^exponent.
struct Digits {
    bool negative = false;
    std::string digits;  // at least one digit, no point
    int exponent = 0;
};

Digits shortestDigits(double value) {
    char buffer[realTextBytes];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    Digits d;
    std::size_t at = 0;
    if (text[at] == '-') {
        d.negative = true;
        ++at;
    }
    const std::size_t e = text.find('e');
    for (; at < e; ++at)
        if (text[at] != '.') d.digits.push_back(text[at]);
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), d.exponent);
    return d;
}

void appendEscaped(std::string &out, std::string_view bytes, bool json) {
    static const char hex[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (u < 0x20 || u == 0x7f) {
            if (json) {
                out += "\\u00";
                out.push_back(hex[u >> 4]);
                out.push_back(hex[u & 15]);
            } else {
                out.push_back('\\');
                out.push_back(static_cast<char>('0' + (u >> 6)));
                out.push_back(static_cast<char>('0' + ((u >> 3) & 7)));
                out.push_back(static_cast<char>('0' + (u & 7)));
            }
            continue;
        }
        out.push_back(c);
    }
}

void appendJsonNonFinite(std::string &out, double value) {
    out += "{\"real\":\"";
    out += std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    out += "\"}";
}

}  // namespace

std::string formatReal(double value) {
    if (std::isnan(value)) return "Indeterminate";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    const Digits d = shortestDigits(value);
    std::string out = d.negative ? "-" : "";
    const int count = static_cast<int>(d.digits.size());
    if (d.exponent >= realPlainMinExponent && d.exponent <= realPlainMaxExponent) {
        if (d.exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
            out += d.digits;
            return out;
        }
        const int whole = d.exponent + 1;  // digits before the point
        for (int i = 0; i < whole; ++i) out.push_back(i < count ? d.digits[static_cast<std::size_t>(i)] : '0');
        out.push_back('.');
        if (count > whole) out.append(d.digits, static_cast<std::size_t>(whole));
        return out;
    }
    out.push_back(d.digits[0]);
    out.push_back('.');
    out.append(d.digits, 1);
    out += "*^";
    out += std::to_string(d.exponent);
    return out;
}

std::string formatJsonReal(double value) {
    if (!std::isfinite(value)) {
        std::string out;
        appendJsonNonFinite(out, value);
        return out;
    }
    char buffer[realTextBytes];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string out(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string formatString(std::string_view bytes) {
    std::string out = "\"";
    appendEscaped(out, bytes, false);
    out += '"';
    return out;
}

std::string formatJsonString(std::string_view bytes) {
    std::string out = "\"";
    appendEscaped(out, bytes, true);
    out += '"';
    return out;
}

void printExpr(const Expr &e, std::string &out) {
    switch (e.type) {
    case ExprType::integer: out += std::to_string(e.integer); return;
    case ExprType::real: out += formatReal(e.real); return;
    case ExprType::string: out += formatString(e.text); return;
    case ExprType::symbol: out += e.text; return;
    case ExprType::normal: break;
    }
    const bool list = isList(e);
    if (list) {
        out += '{';
    } else {
        out += e.text;
        out += '[';
    }
    for (std::size_t i = 0; i < e.elements.size(); ++i) {
        if (i > 0) out += ", ";
        printExpr(e.elements[i], out);
    }
    out += list ? '}' : ']';
}

void printJsonExpr(const Expr &e, std::string &out) {
    switch (e.type) {
    case ExprType::integer: out += std::to_string(e.integer); return;
    case ExprType::real: out += formatJsonReal(e.real); return;
    case ExprType::string: out += formatJsonString(e.text); return;
    case ExprType::symbol:
        out += "{\"symbol\":";
        out += formatJsonString(e.text);
        out += '}';
        return;
    case ExprType::normal: break;
    }
    const bool list = isList(e);
    if (!list) {
        out += "{\"head\":";
        out += formatJsonString(e.text);
        out += ",\"args\":";
    }
    out += '[';
    for (std::size_t i = 0; i < e.elements.size(); ++i) {
        if (i > 0) out += ',';
        printJsonExpr(e.elements[i], out);
    }
    out += ']';
    if (!list) out += '}';
}

std::string toText(const Expr &e) {
    std::string out;
    printExpr(e, out);
    return out;
}

std::string toJson(const Expr &e) {
    std::string out;
    printJsonExpr(e, out);
    return out;
}

// ---- StreamPrinter ----------------------------------------------------------------------------

void StreamPrinter::separate() {
    if (counts.empty()) return;
    if (counts.back()++ > 0) record(json ? "," : ", ");
}

void StreamPrinter::integer(int value) {
    separate();
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    record(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
}

void StreamPrinter::real(double value) {
    separate();
    record(json ? formatJsonReal(value) : formatReal(value));
}

void StreamPrinter::realList(const double *values, int count) {
    separate();
    record(json ? "[" : "{");
    if (count > 0) lists.push_back({line.size(), values, count});
    record(json ? "]" : "}");
}

void StreamPrinter::string(std::string_view bytes) {
    separate();
    record(json ? formatJsonString(bytes) : formatString(bytes));
}

void StreamPrinter::symbol(std::string_view name) {
    separate();
    if (!json) {
        record(name);
        return;
    }
    record("{\"symbol\":");
    record(formatJsonString(name));
    record("}");
}

void StreamPrinter::beginNormal(std::string_view head, int) {
    separate();
    const bool list = head == "List";
    listLevels.push_back(list);
    counts.push_back(0);
    if (json) {
        if (!list) {
            record("{\"head\":");
            record(formatJsonString(head));
            record(",\"args\":");
        }
        record("[");
    } else if (list) {
        record("{");
    } else {
        record(head);
        record("[");
    }
}

void StreamPrinter::endNormal() {
    if (listLevels.empty()) return;
    const bool list = listLevels.back();
    listLevels.pop_back();
    counts.pop_back();
    if (json)
        record(list ? "]" : "]}");
    else
        record(list ? "}" : "]");
}

void StreamPrinter::expr(const Expr &e) {
    separate();
    if (json)
        printJsonExpr(e, line);
    else
        printExpr(e, line);
}

void StreamPrinter::drain() {
    if (!buffer.empty()) std::fwrite(buffer.data(), 1, buffer.size(), out);
    buffer.clear();
}

void StreamPrinter::emit(std::string_view text) {
    if (buffer.size() + text.size() > bufferBytes) {
        drain();
        if (text.size() >= bufferBytes) {
            std::fwrite(text.data(), 1, text.size(), out);
            return;
        }
    }
    buffer.append(text);
}

void StreamPrinter::endLine() {
    const std::string_view text = line;
    std::size_t done = 0;
    for (const ListReference &l : lists) {
        emit(text.substr(done, l.at - done));
        done = l.at;
        for (int i = 0; i < l.count; ++i) {
            if (i > 0) emit(json ? "," : ", ");
            emit(json ? formatJsonReal(l.values[i]) : formatReal(l.values[i]));
        }
    }
    emit(text.substr(done));
    emit("\n");
    drain();
    std::fflush(out);
    reset();
}

void StreamPrinter::abandonLine() { reset(); }

void StreamPrinter::reset() {
    line.clear();
    lists.clear();
    listLevels.clear();
    counts.clear();
}

// ---- ReplyVisitor -----------------------------------------------------------------------------

void ReplyVisitor::expr(const Expr &e) {
    switch (e.type) {
    case ExprType::integer: integer(static_cast<int>(e.integer)); return;
    case ExprType::real: real(e.real); return;
    case ExprType::string: string(e.text); return;
    case ExprType::symbol: symbol(e.text); return;
    case ExprType::normal: break;
    }
    beginNormal(e.text, static_cast<int>(e.elements.size()));
    for (const Expr &item : e.elements) expr(item);
    endNormal();
}

// ---- TreeBuilder ------------------------------------------------------------------------------

void TreeBuilder::add(Expr e) {
    if (overflow) return;
    if (++nodes > maxTreeNodes) {
        overflow = true;
        return;
    }
    if (stack.empty())
        result = std::move(e);
    else
        stack.back().elements.push_back(std::move(e));
}

void TreeBuilder::integer(int value) { add(makeInteger(value)); }
void TreeBuilder::real(double value) { add(makeReal(value)); }
void TreeBuilder::string(std::string_view bytes) { add(makeString(std::string(bytes))); }
void TreeBuilder::symbol(std::string_view name) { add(makeSymbol(std::string(name))); }

void TreeBuilder::realList(const double *values, int count) {
    if (overflow || static_cast<std::size_t>(count) > maxTreeNodes - nodes) {
        overflow = true;
        return;
    }
    std::vector<Expr> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) items.push_back(makeReal(values[i]));
    nodes += static_cast<std::size_t>(count);
    add(makeList(std::move(items)));
}

void TreeBuilder::beginNormal(std::string_view head, int) {
    // The structure is kept even after an overflow so that begin and end stay paired.
    stack.push_back(makeNormal(std::string(head), {}));
}

void TreeBuilder::endNormal() {
    if (stack.empty()) return;
    Expr done = std::move(stack.back());
    stack.pop_back();
    add(std::move(done));
}

void TreeBuilder::expr(const Expr &e) { add(e); }

Expr TreeBuilder::take() { return std::move(result); }

}  // namespace host

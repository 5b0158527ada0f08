// SPDX-License-Identifier: BSD-3-Clause
// print.cpp: the host's output syntax and its JSON form, for whole expressions and for replies recorded
// token by token as they are read from a link and printed once whole (StreamPrinter), and the tree
// builder for replies that are kept. Every real prints in a form that reads back to the same double.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/datafile.h"
#include "host/expr.h"

namespace host {
namespace {

// Largest text of one double in either form, sign, digits, point and exponent included.
constexpr std::size_t realTextBytes = 40;

// The shortest digits of a finite double and its decimal exponent: value = d.ddd x 10^exponent.
struct Digits {
    bool negative = false;
    char digits[realTextBytes] = {};  // at least one digit, no point
    int count = 0;
    int exponent = 0;
};

// Takes apart the scientific text that to_chars writes: 1234.5 comes as 1.2345e+03 and gives
// digits 12345, count 5, exponent 3. The value must be finite and d freshly made, since digits are
// added at d.count.
void shortestDigits(double value, Digits &d) {
    char buffer[realTextBytes];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char *at = buffer;
    const char *end = result.ptr;
    if (*at == '-') {
        d.negative = true;
        ++at;
    }
    for (; at < end && *at != 'e'; ++at)
        if (*at != '.') d.digits[d.count++] = *at;
    ++at;  // past 'e'
    // from_chars takes a minus sign but no plus sign.
    if (*at == '+') ++at;
    std::from_chars(at, end, d.exponent);
}

void appendEscaped(std::string &out, std::string_view bytes, bool json) {
    static const char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (json && u >= 0x80) {
            // A UTF-8 character goes as it is; any other byte as the code point of its value.
            const std::size_t n = utf8CharacterLength(bytes.substr(i));
            if (n > 0) {
                out.append(bytes.substr(i, n));
                i += n - 1;
                continue;
            }
        }
        if (u < 0x20 || u == 0x7f || (json && u >= 0x80)) {
            if (json) {
                out += "\\u00";
                out.push_back(hex[u >> 4]);
                out.push_back(hex[u & 15]);
            } else {
                // Always three octal digits, so that a digit following in the string cannot be
                // read as part of the escape: 0x1b becomes \033.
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

// JSON has no number for these values, and an object keeps them apart from strings.
void appendJsonNonFinite(std::string &out, double value) {
    out += "{\"real\":\"";
    out += std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    out += "\"}";
}

void appendInteger(std::string &out, std::int64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(result.ptr - text));
}

}  // namespace

// A finite value has a point in both the plain and the *^ form, which tells the real 3. from the
// integer 3.
void appendReal(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "Indeterminate";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    Digits d;
    shortestDigits(value, d);
    // Assembled in a local buffer and appended once: this runs for every real of a long answer.
    char text[2 * realTextBytes];
    char *p = text;
    if (d.negative) *p++ = '-';
    // The plain form pads with zeros up to the exponent, so the two bounds must stay small enough
    // for the sign, the digits and the padding to fit in text.
    if (d.exponent >= realPlainMinExponent && d.exponent <= realPlainMaxExponent) {
        if (d.exponent < 0) {
            *p++ = '0';
            *p++ = '.';
            // Digits 125 with exponent -3 get two zeros here and become 0.00125.
            for (int k = 0; k < -d.exponent - 1; ++k) *p++ = '0';
            std::memcpy(p, d.digits, static_cast<std::size_t>(d.count));
            p += d.count;
        } else {
            const int whole = d.exponent + 1;  // digits before the point
            // Digits 12 with exponent 3 give 1200. here; digits 12345 with exponent 3 give 1234.5
            // with the copy below.
            for (int i = 0; i < whole; ++i) *p++ = i < d.count ? d.digits[i] : '0';
            *p++ = '.';
            if (d.count > whole) {
                std::memcpy(p, d.digits + whole, static_cast<std::size_t>(d.count - whole));
                p += d.count - whole;
            }
        }
    } else {
        *p++ = d.digits[0];
        *p++ = '.';
        std::memcpy(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
        p += d.count - 1;
        *p++ = '*';
        *p++ = '^';
        p = std::to_chars(p, text + sizeof text, d.exponent).ptr;
    }
    out.append(text, static_cast<std::size_t>(p - text));
}

void appendJsonReal(std::string &out, double value) {
    if (!std::isfinite(value)) {
        appendJsonNonFinite(out, value);
        return;
    }
    char buffer[realTextBytes];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out.append(text);
    // to_chars writes 5.0 as 5, which would read as an integer; 1e+20 is already a real.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string formatReal(double value) {
    std::string out;
    appendReal(out, value);
    return out;
}

std::string formatJsonReal(double value) {
    std::string out;
    appendJsonReal(out, value);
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

// Appends to out and calls itself for the elements. A packed list prints just like an ordinary
// one; its e.reals or e.integers must point to an array.
void printExpr(const Expr &e, std::string &out) {
    switch (e.type) {
    case ExprType::integer: appendInteger(out, e.integer); return;
    case ExprType::real: appendReal(out, e.real); return;
    case ExprType::string: out += formatString(e.text); return;
    case ExprType::symbol: out += e.text; return;
    case ExprType::realList:
        out += '{';
        for (std::size_t i = 0; i < e.reals->size(); ++i) {
            if (i > 0) out += ", ";
            appendReal(out, (*e.reals)[i]);
        }
        out += '}';
        return;
    case ExprType::integerList:
        out += '{';
        for (std::size_t i = 0; i < e.integers->size(); ++i) {
            if (i > 0) out += ", ";
            appendInteger(out, (*e.integers)[i]);
        }
        out += '}';
        return;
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

// Lists, packed or not, become arrays; symbols and other heads become objects, so that the symbol
// x differs from the string "x". f[1, x] becomes {"head":"f","args":[1,{"symbol":"x"}]}.
void printJsonExpr(const Expr &e, std::string &out) {
    switch (e.type) {
    case ExprType::integer: appendInteger(out, e.integer); return;
    case ExprType::real: appendJsonReal(out, e.real); return;
    case ExprType::string: out += formatJsonString(e.text); return;
    case ExprType::symbol:
        out += "{\"symbol\":";
        out += formatJsonString(e.text);
        out += '}';
        return;
    case ExprType::realList:
        out += '[';
        for (std::size_t i = 0; i < e.reals->size(); ++i) {
            if (i > 0) out += ',';
            appendJsonReal(out, (*e.reals)[i]);
        }
        out += ']';
        return;
    case ExprType::integerList:
        out += '[';
        for (std::size_t i = 0; i < e.integers->size(); ++i) {
            if (i > 0) out += ',';
            appendInteger(out, (*e.integers)[i]);
        }
        out += ']';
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
    // The first item of a level sees 0 and gets no separator; the second sees 1 and gets one.
    if (counts.back()++ > 0) record(json ? "," : ", ");
}

void StreamPrinter::integer(int value) {
    separate();
    appendInteger(line, value);
}

void StreamPrinter::real(double value) {
    separate();
    if (json)
        appendJsonReal(line, value);
    else
        appendReal(line, value);
}

// Records only the brackets and notes where the numbers belong, so a long list becomes text no
// sooner than endLine. The array must live until then: keep holds it when given, and with a null
// keep that is up to the caller.
void StreamPrinter::reference(const double *values, std::size_t count, std::shared_ptr<const RealArray> keep) {
    separate();
    record(json ? "[" : "{");
    // at is the place between the brackets. An empty list needs no entry, as its brackets are its
    // whole text.
    if (count > 0) lists.push_back({line.size(), values, count, std::move(keep), nullptr});
    record(json ? "]" : "}");
}

void StreamPrinter::realList(const double *values, int count) {
    reference(values, static_cast<std::size_t>(count > 0 ? count : 0), nullptr);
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

// Opens a level: listLevels remembers which closing text endNormal owes, and counts starts afresh
// for separate.
void StreamPrinter::beginNormal(std::string_view head, int) {
    // Before the new level is pushed, because the separator belongs to the enclosing one.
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
    // An end without a begin is ignored. The two stacks grow and shrink together, so testing one
    // covers both.
    if (listLevels.empty()) return;
    const bool list = listLevels.back();
    listLevels.pop_back();
    counts.pop_back();
    if (json)
        record(list ? "]" : "]}");
    else
        record(list ? "}" : "]");
}

// A held expression: its packed lists of reals are referred to, kept alive with the line, and
// formatted only when the line is printed.
void StreamPrinter::expr(const Expr &e) {
    switch (e.type) {
    // Passing e.reals as keep shares ownership, so the array outlives e if e goes first.
    case ExprType::realList: reference(e.reals->data(), e.reals->size(), e.reals); return;
    case ExprType::integerList:
        separate();
        record(json ? "[" : "{");
        // A set keepIntegers is what tells endLine and emitList that this entry holds integers;
        // values stays null.
        if (!e.integers->empty()) lists.push_back({line.size(), nullptr, e.integers->size(), nullptr, e.integers});
        record(json ? "]" : "}");
        return;
    case ExprType::normal:
        beginNormal(e.text, static_cast<int>(e.elements.size()));
        // Elements come back through this method, so packed lists at any depth are referred to and
        // not formatted here.
        for (const Expr &item : e.elements) expr(item);
        endNormal();
        return;
    default:
        separate();
        if (json)
            printJsonExpr(e, line);
        else
            printExpr(e, line);
        return;
    }
}

void StreamPrinter::drain() {
    if (!buffer.empty()) put(buffer);
    buffer.clear();
}

// The system's reason for the first failed write is kept as it was when the write failed.
void StreamPrinter::put(std::string_view text) {
    // Cleared so that an older error is not taken for this one; EIO stands in when the failed
    // write sets no reason.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() && streamErrno == 0)
        streamErrno = errno ? errno : EIO;
}

void StreamPrinter::flush() {
    errno = 0;
    if (std::fflush(out) != 0 && streamErrno == 0) streamErrno = errno ? errno : EIO;
}

// Keeps the buffer within bufferBytes. What does not fit sends the buffer out first, which keeps
// the output in order, and a text of bufferBytes or more then goes straight to put.
void StreamPrinter::emit(std::string_view text) {
    if (buffer.size() + text.size() > bufferBytes) {
        drain();
        if (text.size() >= bufferBytes) {
            put(text);
            return;
        }
    }
    buffer.append(text);
}

// Formats a packed list straight into the output buffer, which goes out each time it is full.
void StreamPrinter::emitList(const ListReference &l) {
    constexpr std::size_t roomPerReal = realTextBytes + 2;
    for (std::size_t i = 0; i < l.count; ++i) {
        // Room is made before formatting, so the append functions can write to the buffer without
        // taking it past bufferBytes.
        if (buffer.size() + roomPerReal > bufferBytes) drain();
        if (i > 0) buffer += json ? "," : ", ";
        if (l.keepIntegers != nullptr)
            appendInteger(buffer, (*l.keepIntegers)[i]);
        else if (json)
            appendJsonReal(buffer, l.values[i]);
        else
            appendReal(buffer, l.values[i]);
    }
}

// Puts the number in place of the first {} in the pattern. Without {} the first expression gets
// the pattern itself and later ones a suffix before the extension: with number 3, out{}.dat gives
// out3.dat and run.dat gives run-3.dat.
std::string StreamPrinter::outputName(const std::string &pattern, long expression) {
    const std::string n = std::to_string(expression);
    const std::size_t mark = pattern.find("{}");
    if (mark != std::string::npos) return pattern.substr(0, mark) + n + pattern.substr(mark + 2);
    if (expression <= 1) return pattern;
    const std::size_t slash = pattern.find_last_of('/');
    const std::size_t dot = pattern.find_last_of('.');
    // A leading dot (.hidden) starts a name, not an extension.
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A dot in a folder name lies before nameStart and does not count: a.d/run with number 2 gives
    // a.d/run-2.
    const bool hasExtension = dot != std::string::npos && dot > nameStart;
    if (!hasExtension) return pattern + "-" + n;
    return pattern.substr(0, dot) + "-" + n + pattern.substr(dot);
}

// A line that is exactly one list of reals goes to its file; the line says what was written.
bool StreamPrinter::writeOutput() {
    const std::string name = outputName(outputPattern, number);
    std::string error;
    // Refers into lists, so the last use of l must come before reset.
    const ListReference &l = lists.front();
    if (!writeRealFile(name, l.values, l.count, error)) {
        failure = error;
        reset();
        finish(json ? "{\"error\":" + formatJsonString(error) + "}" : "$Failed");
        return false;
    }
    std::string text;
    if (json) {
        text = "{\"written\":" + formatJsonString(name) + ",\"count\":" + std::to_string(l.count) + "}";
    } else {
        text = "Written[" + formatString(name) + ", " + std::to_string(l.count) + "]";
    }
    reset();
    finish(text);
    return true;
}

// False means that the output file could not be written; failures of the output stream show in
// streamErrno instead.
bool StreamPrinter::endLine() {
    // Failed and information lines count too, abandoned ones do not; the number goes into output
    // names.
    ++number;
    failure.clear();
    // Two characters with the entry between them are a bare list. A nested {{1., 2.}} records
    // four, and an empty list has no entry, so both print as usual.
    const bool oneList =
        lists.size() == 1 && lists.front().at == 1 && line.size() == 2 && lists.front().keepIntegers == nullptr;
    if (!outputPattern.empty() && oneList) return writeOutput();
    const std::string_view text = line;
    std::size_t done = 0;
    // Entries were added as the line grew, so their places ascend. f[{1., 2.}, 3] is recorded as
    // f[{}, 3] with one entry at 3: f[{ goes out, then the numbers, then the rest.
    for (const ListReference &l : lists) {
        emit(text.substr(done, l.at - done));
        done = l.at;
        emitList(l);
    }
    emit(text.substr(done));
    emit("\n");
    drain();
    flush();
    reset();
    return true;
}

// Nothing of a recorded line reaches the output before endLine, so dropping the record is enough;
// number stays as it was.
void StreamPrinter::abandonLine() { reset(); }

// Clearing lists also lets go of the arrays it kept alive. failure is left alone, because
// writeOutput sets it just before.
void StreamPrinter::reset() {
    line.clear();
    lists.clear();
    listLevels.clear();
    counts.clear();
}

void StreamPrinter::finish(std::string_view text) {
    emit(text);
    emit("\n");
    drain();
    flush();
}

// The reason shows in the JSON form only; the text form prints $Failed.
void StreamPrinter::failedLine(std::string_view reason) {
    ++number;
    reset();
    finish(json ? "{\"error\":" + formatJsonString(reason) + "}" : "$Failed");
}

// usage may be null: JSON then leaves the field out and the text form prints just the patterns.
void StreamPrinter::informationLine(std::string_view symbol, const std::string *usage,
                                    const std::vector<std::string> &patterns) {
    ++number;
    reset();
    if (json) {
        std::string text = "{\"symbol\":" + formatJsonString(symbol);
        if (usage != nullptr) text += ",\"usage\":" + formatJsonString(*usage);
        text += ",\"patterns\":[";
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (i > 0) text += ',';
            text += formatJsonString(patterns[i]);
        }
        finish(text + "]}");
        return;
    }
    // In text, the usage message and each pattern have a line of their own, as they read.
    if (usage != nullptr) emit(*usage + "\n");
    for (const std::string &p : patterns) emit(p + "\n");
    drain();
    flush();
}

// Writes its line at once, past the record: number and a line in progress are not touched.
void StreamPrinter::definitionLine(std::string_view pattern, std::string_view argumentTemplate, int row) {
    if (json)
        finish("{\"definition\":{\"pattern\":" + formatJsonString(pattern) +
               ",\"template\":" + formatJsonString(argumentTemplate) + ",\"row\":" + std::to_string(row) + "}}");
    else
        finish("DefineExternal[" + formatString(pattern) + ", " + formatString(argumentTemplate) + ", " +
               std::to_string(row) + "]");
}

void StreamPrinter::usageLine(std::string_view symbol, std::string_view text) {
    if (json)
        finish("{\"usage\":{\"symbol\":" + formatJsonString(symbol) + ",\"text\":" + formatJsonString(text) + "}}");
    else
        finish(std::string(symbol) + "::usage = " + formatString(text));
}

// ---- ReplyVisitor -----------------------------------------------------------------------------

void ReplyVisitor::expr(const Expr &e) {
    // Replays a held expression as the calls made for single tokens, so a visitor that handles
    // tokens handles a tree too.
    switch (e.type) {
    case ExprType::integer: integer(static_cast<int>(e.integer)); return;
    case ExprType::real: real(e.real); return;
    case ExprType::string: string(e.text); return;
    case ExprType::symbol: symbol(e.text); return;
    case ExprType::realList: realList(e.reals->data(), static_cast<int>(e.reals->size())); return;
    case ExprType::integerList:
        beginNormal("List", static_cast<int>(e.integers->size()));
        for (const std::int64_t v : *e.integers) integer(static_cast<int>(v));
        endNormal();
        return;
    case ExprType::normal: break;
    }
    beginNormal(e.text, static_cast<int>(e.elements.size()));
    for (const Expr &item : e.elements) expr(item);
    endNormal();
}

// ---- TreeBuilder ------------------------------------------------------------------------------

bool TreeBuilder::charge(std::size_t count, std::size_t bytes) {
    // Once a limit was hit every later charge fails, so the tree does not go on growing with gaps
    // in it.
    if (overflow) return false;
    // Subtracting keeps a huge count from wrapping around; nodes never exceeds maxTreeNodes.
    if (count > maxTreeNodes - nodes) {
        overflow = true;
        return false;
    }
    // Asked after the node limit, so a refusal there takes nothing from the budget. budgetExceeded
    // tells this cause from that one.
    if (budget != nullptr && !budget->take(bytes)) {
        overflow = true;
        budgetExceeded = true;
        return false;
    }
    nodes += count;
    return true;
}

void TreeBuilder::add(Expr e) {
    if (overflow) return;
    // With nothing open the expression is the whole reply; otherwise it is the next element of the
    // innermost open one.
    if (stack.empty())
        result = std::move(e);
    else
        stack.back().elements.push_back(std::move(e));
}

void TreeBuilder::integer(int value) {
    if (charge(1, sizeof(Expr))) add(makeInteger(value));
}
void TreeBuilder::real(double value) {
    if (charge(1, sizeof(Expr))) add(makeReal(value));
}
void TreeBuilder::string(std::string_view bytes) {
    // Charged by length before the copy is made, so a string over the limit is never copied.
    if (charge(1, sizeof(Expr) + bytes.size())) add(makeString(std::string(bytes)));
}
void TreeBuilder::symbol(std::string_view name) {
    if (charge(1, sizeof(Expr) + name.size())) add(makeSymbol(std::string(name)));
}

// A packed list stays packed: one node, its values copied into a block of their own.
void TreeBuilder::realList(const double *values, int count) {
    const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
    if (!charge(1, sizeof(Expr) + n * sizeof(double))) return;
    add(makeRealList(RealArray(values, values + n)));
}

void TreeBuilder::beginNormal(std::string_view head, int) {
    // The structure is kept even after an overflow so that begin and end stay paired.
    if (charge(1, sizeof(Expr) + head.size())) {
        stack.push_back(makeNormal(std::string(head), {}));
    } else {
        // An empty placeholder, which endNormal pops and add then drops.
        stack.push_back(Expr{});
    }
}

void TreeBuilder::endNormal() {
    if (stack.empty()) return;
    Expr done = std::move(stack.back());
    // Popped before add, which must see the enclosing expression on top or, for the outermost, an
    // empty stack.
    stack.pop_back();
    add(std::move(done));
}

void TreeBuilder::expr(const Expr &e) {
    // Counts as one node however large; its size is charged in bytes.
    if (charge(1, heldBytes(e))) add(e);
}

Expr TreeBuilder::take() { return std::move(result); }

}  // namespace host

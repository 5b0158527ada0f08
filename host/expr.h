// SPDX-License-Identifier: BSD-3-Clause
// expr.h: the host's expressions: their making and comparison, the input syntax (parser), the output
// syntax and its JSON form (printer), and the visitors that receive an expression token by token as
// it is read from a link (TreeBuilder keeps it, StreamPrinter prints it once it is whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml32i2.h"

namespace host {

// ---- Expressions ------------------------------------------------------------------------------

// realList and integerList are lists of numbers held packed, in one shared block: so they are read
// from input, from data files and from a link, and so they go out on a link.
enum class ExprType { integer, real, string, symbol, normal, realList, integerList };

using RealArray = std::vector<double>;
using IntegerArray = std::vector<std::int64_t>;

// An integer, a real, a string, a symbol, a normal expression head[elements...] whose head is a
// symbol name, or a packed list of reals or of integers. Lists are normal expressions with the head
// List, or packed lists; isList and length see both alike. Copies of an expression share its packed
// blocks (they are never written once made), so copying or moving a long list costs no copy of it.
struct Expr {
    ExprType type = ExprType::symbol;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;                              // the string's bytes, the symbol's name, or the head
    std::vector<Expr> elements;                    // a normal expression's elements
    std::shared_ptr<const RealArray> reals;        // a realList's values
    std::shared_ptr<const IntegerArray> integers;  // an integerList's values
};

Expr makeInteger(std::int64_t value);
Expr makeReal(double value);
Expr makeString(std::string text);
Expr makeSymbol(std::string name);
Expr makeNormal(std::string head, std::vector<Expr> elements);
Expr makeList(std::vector<Expr> elements);
Expr makeRealList(RealArray values);
// Shares the block (null: empty). Nobody may write it afterwards; takeReals may move the values out
// of it when the expression is its only holder, so hand in a block made as a (non-const) RealArray.
Expr makeRealList(std::shared_ptr<const RealArray> values);
Expr makeIntegerList(IntegerArray values);
bool isList(const Expr &e);
// The number of elements of a normal expression or a packed list; 0 for an atom.
std::size_t length(const Expr &e);
// Element i of a list as an expression of its own (a packed element as an integer or a real).
Expr elementAt(const Expr &e, std::size_t i);
// A packed list as a tree of elements; anything else as it is.
Expr unpacked(const Expr &e);
// The values of a list of reals (a realList, or a List whose elements are all reals) without a copy
// when the expression is the block's only holder; false when e is no list of reals.
bool takeReals(Expr &&e, RealArray &out);
// Structural equality; reals compare by their bit patterns, so NaN equals the same NaN. A packed
// list equals the same list held as a tree.
bool sameExpr(const Expr &a, const Expr &b);
// The bytes that an expression holds, as the budget of one input counts them.
std::size_t heldBytes(const Expr &e);

// Bounds of the parser and of expressions read from a peer.
constexpr int maxExprDepth = 256;                           // nesting of lists and calls
constexpr std::size_t maxTreeNodes = std::size_t{1} << 20;  // nodes of one expression held as a tree
// Everything that one input holds as expressions: its parsed form and the answers of its nested
// calls (the outermost answer is printed from the link library's block and is bounded by the link).
constexpr std::size_t maxHeldBytes = std::size_t{1} << 30;

// The link library's limits on what one expression may carry (ml32i2.h): a call beyond them is
// refused before a byte of it is sent.
constexpr std::size_t linkMaxNameBytes = ML_MAX_NAME_BYTES;      // a head or a symbol
constexpr std::size_t linkMaxStringBytes = ML_MAX_STRING_BYTES;  // a string (64 MiB)
constexpr std::size_t linkMaxListLength = ML_MAX_LIST_LENGTH;    // reals in one packed list
constexpr std::size_t linkMaxArguments = ML_MAX_ARGUMENTS;       // elements of one function

// Whether an expression can go on the link as it stands (32-bit integers, the limits above); why not.
bool sendable(const Expr &e, std::string &why);

// A budget of bytes shared by everything that one input makes (parse, nested answers).
class Budget {
public:
    explicit Budget(std::size_t limitBytes = maxHeldBytes) : limit(limitBytes) {}
    // Takes bytes from the budget; false (and nothing taken) when they exceed what is left.
    bool take(std::size_t bytes) {
        if (bytes > limit - used) return false;
        used += bytes;
        return true;
    }
    std::size_t limitBytes() const { return limit; }
    std::size_t usedBytes() const { return used; }
    std::string exceededText() const;  // "the input needs more than 1024 MiB as expressions"

private:
    std::size_t limit;
    std::size_t used = 0;
};

// ---- Parser -----------------------------------------------------------------------------------

// Input syntax: integers (-12, +3), reals (1.0, 1., .5, -0.5, +0.5, 1e-9, 1.*^-9; a point or an
// exponent makes a real; a real below the smallest double reads as the nearest one, 0 or subnormal;
// Infinity, -Infinity and Indeterminate read as the IEEE values), strings ("a\"b", escapes \" \\ \n
// \t \r \ooo), symbols ($Failed, x1, ctx`name), lists {a, b} and calls f[a, b]. Blanks and line
// ends may stand between tokens, and comments (* like this *), which nest. A list of numbers that are
// all reals, or all integers, is held packed (ExprType::realList, integerList).
struct ParseResult {
    bool ok = false;
    Expr expr;
    std::size_t offset = 0;  // 0-based byte position of the error in the text
    std::size_t column = 0;  // 1-based position of the error in the text (offset + 1)
    std::string message;     // what is wrong there
};
// With a budget, what the expression holds is taken from it, and an expression beyond it is an error.
ParseResult parseExpression(std::string_view text, Budget *budget = nullptr);
// Where the text of one expression ends: false while a bracket or brace, a string or a comment
// that the text opens is still open, so that the expression goes on in the next line.
bool expressionComplete(std::string_view text);
// Whether a text that expressionComplete leaves open has a syntax error before its end, which no
// further line can mend (garbage[[, {1,,2): such an expression is answered at once. Texts longer
// than maxBrokenCheckBytes are not parsed for it (they wait for their close or a blank line).
constexpr std::size_t maxBrokenCheckBytes = std::size_t{1} << 20;
bool expressionBroken(std::string_view text);
// Whether the text holds nothing but blanks and comments.
bool blankText(std::string_view text);
// Whether text is a symbol's name as the input syntax writes it ($Failed, x1, ctx`name): what the
// host accepts as a symbol or a head from a program, so that no answer prints as anything else.
bool isName(std::string_view text);
// The character at the start of bytes as people read it: the whole UTF-8 character ('Ü'), or the
// code of a control or of a byte that is not UTF-8 (U+0000, byte 0xFF).
std::string describeCharacter(std::string_view bytes);
// The length of the UTF-8 character at the start of bytes; 0 when the bytes there are not one.
std::size_t utf8CharacterLength(std::string_view bytes);

// ---- Printer ----------------------------------------------------------------------------------

// Reals print in the shortest form that reads back to the same double: plain decimal notation with a
// point when the decimal exponent lies in [realPlainMinExponent, realPlainMaxExponent] (0., 1.5,
// 0.0001, 1.3333333333333333), otherwise mantissa*^exponent (1.*^-9, 2.5*^20). Non-finite reals print
// as Infinity, -Infinity and Indeterminate.
constexpr int realPlainMinExponent = -5;
constexpr int realPlainMaxExponent = 15;
std::string formatReal(double value);
// JSON numbers: shortest round-trip digits, always with a point or an exponent (1.0, 1e-09).
std::string formatJsonReal(double value);
// Appends the same forms to out, without an allocation of their own (for long lists).
void appendReal(std::string &out, double value);
void appendJsonReal(std::string &out, double value);
std::string formatString(std::string_view bytes);  // quoted, escaped so that it reads back
// A JSON string, valid JSON for any bytes: UTF-8 characters as they are, controls and bytes that are
// not UTF-8 as \u00XX (the byte's value).
std::string formatJsonString(std::string_view bytes);

void printExpr(const Expr &e, std::string &out);      // appends e in input syntax
void printJsonExpr(const Expr &e, std::string &out);  // appends e as JSON (see docs/linkhost.md)
std::string toText(const Expr &e);
std::string toJson(const Expr &e);

// ---- Reading replies --------------------------------------------------------------------------

// Receives an expression as it is read from a link, token by token, so that a long answer is never
// held twice. A packed list of reals arrives whole, in the library's own block; that block is released
// as soon as realList returns, unless the visitor keeps it (keepsRealLists): the session then leaves
// it with the link until Session::releaseRealLists.
class ReplyVisitor {
public:
    virtual ~ReplyVisitor() = default;
    virtual bool keepsRealLists() const { return false; }
    virtual void integer(int value) = 0;
    virtual void real(double value) = 0;
    virtual void realList(const double *values, int count) = 0;
    virtual void string(std::string_view bytes) = 0;
    virtual void symbol(std::string_view name) = 0;
    virtual void beginNormal(std::string_view head, int count) = 0;
    virtual void endNormal() = 0;
    // A whole expression already held; by default handed over token by token.
    virtual void expr(const Expr &e);
};

// Builds an Expr; refuses (full() turns true) beyond maxTreeNodes nodes, or beyond a budget that it
// shares with the rest of an input. A packed list is copied out of the link's block, which the
// session then gives back at once.
class TreeBuilder : public ReplyVisitor {
public:
    TreeBuilder() = default;
    explicit TreeBuilder(Budget *shared) : budget(shared) {}
    void integer(int value) override;
    void real(double value) override;
    void realList(const double *values, int count) override;
    void string(std::string_view bytes) override;
    void symbol(std::string_view name) override;
    void beginNormal(std::string_view head, int count) override;
    void endNormal() override;
    void expr(const Expr &e) override;
    bool full() const { return overflow; }
    bool overBudget() const { return budgetExceeded; }  // full, because of the shared budget
    Expr take();

private:
    bool charge(std::size_t count, std::size_t bytes);
    void add(Expr e);
    std::vector<Expr> stack;
    Expr result;
    std::size_t nodes = 0;
    bool overflow = false;
    bool budgetExceeded = false;
    Budget *budget = nullptr;
};

// Prints results in input syntax or JSON, one line for each expression, but only once the result
// is whole: while a reply is read, the line is recorded as its text and references to the packed
// lists it holds (kept in the link's blocks or shared with an expression, never formatted ahead);
// endLine prints the line through a fixed buffer, the lists formatted straight from their blocks,
// and abandonLine drops a line whose reply failed half-way, so that nothing of it is printed. The
// link's blocks must stay valid until either is called; release them after.
//
// With an output name (setOutput), a result that is a list of reals goes to a file instead, and the
// line says what was written. Every other line of linkhost's standard output is printed here too,
// so that the JSON mapping lives in one place.
class StreamPrinter : public ReplyVisitor {
public:
    StreamPrinter(std::FILE *stream, bool asJson) : out(stream), json(asJson) {}
    bool keepsRealLists() const override { return true; }
    void integer(int value) override;
    void real(double value) override;
    void realList(const double *values, int count) override;
    void string(std::string_view bytes) override;
    void symbol(std::string_view name) override;
    void beginNormal(std::string_view head, int count) override;
    void endNormal() override;
    void expr(const Expr &e) override;
    // Prints the recorded line and a newline, and flushes the stream; false when a result could not
    // be written to its file (the line then says $Failed and why() says why).
    bool endLine();
    void abandonLine();  // drops the recorded line: nothing of it is printed
    const std::string &why() const { return failure; }
    // The system's reason (errno) for the first write to the stream that failed; 0 while none did.
    int writeError() const { return streamErrno; }

    // Results that are lists of reals go to files named by pattern: FILE.npy (NumPy, float64) or any
    // other name (raw little-endian float64). "{}" in the name stands for the number of the
    // expression (1, 2, ...); without it, expression 1 writes FILE and expression k > 1 writes FILE
    // with "-k" before its extension.
    void setOutput(std::string pattern) { outputPattern = std::move(pattern); }
    static std::string outputName(const std::string &pattern, long number);

    // The line of an expression that has no result: $Failed, or {"error": reason} in JSON.
    void failedLine(std::string_view reason);
    // ?Name: the usage message (null when none) and the patterns installed for the symbol.
    void informationLine(std::string_view symbol, const std::string *usage, const std::vector<std::string> &patterns);
    // --list: an installed definition, a usage message (these lines are not numbered as expressions).
    void definitionLine(std::string_view pattern, std::string_view argumentTemplate, int row);
    void usageLine(std::string_view symbol, std::string_view text);

private:
    static constexpr std::size_t bufferBytes = 1 << 16;
    // A packed list that belongs in the line's text at byte `at`: reals, or integers from an
    // expression; keep and keepIntegers hold an expression's block.
    struct ListReference {
        std::size_t at = 0;
        const double *values = nullptr;
        std::size_t count = 0;
        std::shared_ptr<const RealArray> keep;
        std::shared_ptr<const IntegerArray> keepIntegers;
    };
    void separate();
    void record(std::string_view text) { line.append(text); }
    void reference(const double *values, std::size_t count, std::shared_ptr<const RealArray> keep);
    void emit(std::string_view text);
    void emitList(const ListReference &l);
    void drain();
    void put(std::string_view text);
    void flush();
    void reset();
    void finish(std::string_view text);  // prints text as a whole line
    bool writeOutput();
    std::FILE *out;
    bool json;
    std::string line;                  // the recorded line, apart from its packed lists
    std::vector<ListReference> lists;  // the packed lists, in the order of the line
    std::string buffer;                // output on its way to the stream
    std::vector<bool> listLevels;      // per open normal expression: printed as a list (braces) or not
    std::vector<int> counts;           // elements seen per open normal expression
    std::string outputPattern;
    long number = 0;  // of the expression whose line is printed next, from 1
    std::string failure;
    int streamErrno = 0;
};

}  // namespace host

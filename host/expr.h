// expr.h: the host's expressions: their making and comparison, the input syntax (parser), the output
// syntax and its JSON form (printer), and the visitors that receive an expression token by token as
// it is read from a link (TreeBuilder keeps it, StreamPrinter prints it once it is whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// ---- Expressions ------------------------------------------------------------------------------

enum class ExprType { integer, real, string, symbol, normal };

// An integer, a real, a string, a symbol, or a normal expression head[elements...] whose head is a
// symbol name. Lists are normal expressions with the head List.
struct Expr {
    ExprType type = ExprType::symbol;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;            // the string's bytes, the symbol's name, or the head
    std::vector<Expr> elements;  // a normal expression's elements
};

Expr makeInteger(std::int64_t value);
Expr makeReal(double value);
Expr makeString(std::string text);
Expr makeSymbol(std::string name);
Expr makeNormal(std::string head, std::vector<Expr> elements);
Expr makeList(std::vector<Expr> elements);
bool isList(const Expr &e);
// Structural equality; reals compare by their bit patterns, so NaN equals the same NaN.
bool sameExpr(const Expr &a, const Expr &b);

// Bounds of the parser and of expressions read from a peer.
constexpr int maxExprDepth = 256;                           // nesting of lists and calls
constexpr std::size_t maxTreeNodes = std::size_t{1} << 20;  // nodes of one expression held as a tree

// ---- Parser -----------------------------------------------------------------------------------

// Input syntax: integers (-12), reals (1.0, 1., .5, -0.5, 1e-9, 1.*^-9; a point or an exponent makes
// a real; Infinity, -Infinity and Indeterminate read as the IEEE values), strings ("a\"b", escapes
// \" \\ \n \t \r \ooo), symbols ($Failed, x1, ctx`name), lists {a, b} and calls f[a, b].
struct ParseResult {
    bool ok = false;
    Expr expr;
    std::size_t column = 0;  // 1-based position of the error in the text
    std::string message;     // what is wrong there
};
ParseResult parseExpression(std::string_view text);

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
std::string formatString(std::string_view bytes);      // quoted, escaped so that it reads back
std::string formatJsonString(std::string_view bytes);  // a JSON string

void printExpr(const Expr &e, std::string &out);      // appends e in input syntax
void printJsonExpr(const Expr &e, std::string &out);  // appends e as JSON (see docs/linkhost.md)
std::string toText(const Expr &e);
std::string toJson(const Expr &e);

// Whether an expression can go on the link as it stands (32-bit integers, sizes within int); why not.
bool sendable(const Expr &e, std::string &why);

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

// Builds an Expr; refuses (full() turns true) beyond maxTreeNodes nodes.
class TreeBuilder : public ReplyVisitor {
public:
    void integer(int value) override;
    void real(double value) override;
    void realList(const double *values, int count) override;
    void string(std::string_view bytes) override;
    void symbol(std::string_view name) override;
    void beginNormal(std::string_view head, int count) override;
    void endNormal() override;
    void expr(const Expr &e) override;
    bool full() const { return overflow; }
    Expr take();

private:
    void add(Expr e);
    std::vector<Expr> stack;
    Expr result;
    std::size_t nodes = 0;
    bool overflow = false;
};

// Prints a reply in input syntax or JSON, one line for each, but only once the reply is whole: while
// it is read, the line is recorded as its text and references to the packed lists it holds (kept in
// the link's blocks, never formatted ahead); endLine prints the line through a fixed buffer, the lists
// formatted straight from their blocks, and abandonLine drops a line whose reply failed half-way, so
// that nothing of it is printed. The blocks must stay valid until either is called; release them after.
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
    void endLine();      // prints the recorded line and a newline, and flushes the stream
    void abandonLine();  // drops the recorded line: nothing of it is printed

private:
    static constexpr std::size_t bufferBytes = 1 << 16;
    // A packed list that belongs in the line's text at byte `at`.
    struct ListReference {
        std::size_t at = 0;
        const double *values = nullptr;
        int count = 0;
    };
    void separate();
    void record(std::string_view text) { line.append(text); }
    void emit(std::string_view text);
    void drain();
    void reset();
    std::FILE *out;
    bool json;
    std::string line;                  // the recorded line, apart from its packed lists
    std::vector<ListReference> lists;  // the packed lists, in the order of the line
    std::string buffer;                // output on its way to the stream
    std::vector<bool> listLevels;      // per open normal expression: printed as a list (braces) or not
    std::vector<int> counts;           // elements seen per open normal expression
};

}  // namespace host

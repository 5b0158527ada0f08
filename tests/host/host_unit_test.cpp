// SPDX-License-Identifier: BSD-3-Clause
// host_unit_test.cpp: the host API's own pieces, without a link: the parser (packed lists, comments,
// expressions over lines, messages), the printer (and that every double it prints reads back to the
// same bits, JSON that is valid for any bytes), data files (a table of .npy headers, one of text
// numbers, every format version), the limits of the link, the pattern check,
// the argument template and the reasons why a call stays unevaluated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "host/datafile.h"
#include "host/host.h"

namespace {

using host::Expr;
using host::ExprType;

// Equality on doubles calls 0.0 and -0.0 the same and a NaN different from itself, so the tests
// that care about the exact value compare these 64 bits instead. The copy through memcpy reads the
// bits without breaking the aliasing rules.
std::uint64_t bitsOf(double d) {
    std::uint64_t u = 0;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// The inverse of bitsOf. A random 64-bit pattern may come out as an infinity or a NaN, so a caller
// that feeds it such patterns has to sort those out itself.
double fromBits(std::uint64_t u) {
    double d = 0;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// For inputs that a test takes to be valid. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so cannot stand in a function that returns one; after a failure the
// caller goes on with whatever expression the result holds.
Expr parsed(const std::string &text) {
    const host::ParseResult p = host::parseExpression(text);
    EXPECT_TRUE(p.ok) << text << ": " << p.message << " at " << p.column;
    return p.expr;
}

// ---- Parser and printer -----------------------------------------------------------------------

struct RoundCase {
    // Several tables share this pair, and the input is not an expression in each of them: the JSON
    // string test passes raw bytes. Being a C string it ends at the first NUL, so inputs that
    // contain one need a check of their own.
    const char *input;
    // The exact text expected, compared whole. What produces it depends on the test: toText,
    // toJson, formatJsonString or explainUnmatched.
    const char *printed;
};

// The printed form keeps the type visible: 2.5E+3 is a real and prints as 2500. with its closing
// point, since 2500 alone would read back as an integer. Blanks in the input vanish, and an
// exponent is written *^ however it was typed.
TEST(HostParse, InputsPrintCanonically) {
    const RoundCase cases[] = {
        {"1", "1"},
        {"-12", "-12"},
        {"0", "0"},
        {"1.0", "1."},
        {"1.", "1."},
        {".5", "0.5"},
        {"-0.5", "-0.5"},
        {"-.25", "-0.25"},
        {"1e-9", "1.*^-9"},
        {"1.*^-9", "1.*^-9"},
        {"1.5*^20", "1.5*^20"},
        {"2.5E+3", "2500."},
        {"0.0", "0."},
        {"-0.0", "-0."},
        {"{1, 2}", "{1, 2}"},
        {"{}", "{}"},
        {"{ {1.0,0.5} ,{ } }", "{{1., 0.5}, {}}"},
        {"f[]", "f[]"},
        {"  TrenchM[ {1.0,0.5} , 1.*^-9 ] ", "TrenchM[{1., 0.5}, 1.*^-9]"},
        {"f[x, g[\"s\"], $Failed]", "f[x, g[\"s\"], $Failed]"},
        {"\"a\\\"b\\\\c\\n\"", "\"a\\\"b\\\\c\\n\""},
        {"\"tab\\there\"", "\"tab\\there\""},
        {"\"\\001\"", "\"\\001\""},
        {"ctx`name", "ctx`name"},
        {"x1$", "x1$"},
        {"Infinity", "Infinity"},
        {"-Infinity", "-Infinity"},
        {"Indeterminate", "Indeterminate"},
        {"{Infinity, 1}", "{Infinity, 1}"},
    };
    // The parser is called directly rather than through parsed, so that an ASSERT can end the test
    // at the first input it refuses, before a meaningless expression is printed.
    for (const RoundCase &c : cases) {
        const host::ParseResult p = host::parseExpression(c.input);
        ASSERT_TRUE(p.ok) << c.input << ": " << p.message;
        EXPECT_EQ(host::toText(p.expr), c.printed) << c.input;
        // What prints reads back to the same expression.
        const Expr again = parsed(host::toText(p.expr));
        // Indeterminate reads as a NaN, which is not equal to itself, so for that input the
        // printed text decides instead of the comparison of the expressions.
        EXPECT_TRUE(host::sameExpr(p.expr, again) || host::toText(again) == "Indeterminate") << c.input;
    }
}

// A point or an exponent makes a number real, even where the value is whole: 1*^3 has no point and
// is still a real. Quotes make "1" a string, whatever stands inside them.
TEST(HostParse, TypesOfAtoms) {
    EXPECT_EQ(parsed("1").type, ExprType::integer);
    EXPECT_EQ(parsed("1.").type, ExprType::real);
    EXPECT_EQ(parsed("1e3").type, ExprType::real);
    EXPECT_EQ(parsed("1*^3").type, ExprType::real);
    EXPECT_EQ(parsed("\"1\"").type, ExprType::string);
    EXPECT_EQ(parsed("x").type, ExprType::symbol);
    EXPECT_EQ(parsed("{x}").type, ExprType::normal);
    // Compared by bits, because a sign lost on the way would go unseen by ==, which takes -0.0 and
    // 0.0 as equal.
    EXPECT_EQ(bitsOf(parsed("-0.0").real), bitsOf(-0.0));
    EXPECT_TRUE(std::isnan(parsed("Indeterminate").real));
    // The largest signed 64-bit value still fits. The twenty nines in the error table below do not
    // and are refused, rather than wrapped or turned into a real.
    EXPECT_EQ(parsed("9223372036854775807").integer, std::numeric_limits<std::int64_t>::max());
}

struct ErrorCase {
    const char *input;
    // Counted from 1. An input that stops too soon is reported one past its last character: three
    // blanks give column 4, and {1, 2 without its brace gives column 6.
    std::size_t column;
    const char *message;  // a part of the message
};

// The column points at what a user has to mend. An open string is reported at the end of the text,
// where its quote is lacking, but an open comment at its start: in the nested case that is column
// 5, the outer opening, since the inner comment was closed.
TEST(HostParse, ErrorsNameTheirPosition) {
    const ErrorCase cases[] = {
        {"", 1, "expected an expression"},
        {"   ", 4, "expected an expression"},
        {"{1, 2", 6, "expected '}'"},
        {"f[1,]", 5, "unexpected character ']'"},
        {"1.2.3", 4, "after a number"},
        {"\"abc", 5, "unterminated string"},
        {"- 5", 1, "minus sign"},
        {"-x", 1, "minus sign"},
        {"1e", 3, "exponent"},
        {"1.*^", 5, "exponent"},
        {"x`", 1, "cannot end"},
        {"{1 2}", 4, "expected ',' or '}'"},
        {"f[1]]", 5, "unexpected text"},
        {"f[1] g", 6, "unexpected text"},
        {"99999999999999999999", 1, "integer out of range"},
        {"1e999", 1, "real number out of range"},
        {"@", 1, "unexpected character '@'"},
        {"\"\\q\"", 2, "unknown escape"},
        {"12abc", 3, "after a number"},
        {"+x", 1, "plus sign"},
        {"(* open", 1, "unterminated comment"},
        {"{1, (* a (* b *) }", 5, "unterminated comment"},
        // The whole character, as people read it, and bytes that are none.
        {"{1, \xc3\x9c}", 5, "unexpected character '\xc3\x9c'"},
        {"{1, \xe2\x82\xac}", 5, "unexpected character '\xe2\x82\xac'"},
        {"x \xff", 3, "unexpected text"},
        {"\xff", 1, "unexpected character byte 0xFF"},
        {"\xc3", 1, "unexpected character byte 0xC3"},
    };
    for (const ErrorCase &c : cases) {
        const host::ParseResult p = host::parseExpression(c.input);
        EXPECT_FALSE(p.ok) << c.input;
        EXPECT_EQ(p.column, c.column) << c.input << ": " << p.message;
        // Looking for a part leaves the rest of the wording free to change; only the words in the
        // table are fixed by this test.
        EXPECT_NE(p.message.find(c.message), std::string::npos) << c.input << ": " << p.message;
    }
}

TEST(HostParse, AControlOrNulIsNamedByItsCode) {
    // The length 4 is needed for the first input: built from the bare literal, the string would
    // end at the NUL and hold just f[ with nothing wrong at column 3.
    for (const std::string &input : {std::string("f[\0]", 4), std::string("f[\x01]")}) {
        const host::ParseResult p = host::parseExpression(input);
        ASSERT_FALSE(p.ok);
        EXPECT_EQ(p.column, 3u);
        EXPECT_NE(p.message.find(input[2] == '\0' ? "U+0000" : "U+0001"), std::string::npos) << p.message;
        // The message must hold the code and not the byte itself, since a raw NUL would cut the
        // text short wherever it is handled as a C string.
        EXPECT_EQ(p.message.find('\0'), std::string::npos);
    }
}

// A value too small for a double is no error: 1.*^-400 becomes 0. and -1e-400 keeps its sign as
// -0. This differs from 1e999, which the error table expects to be refused as out of range.
TEST(HostParse, NewInputForms) {
    const RoundCase cases[] = {
        {"{1.0, +0.5}", "{1., 0.5}"},
        {"+3", "3"},
        {"+.5", "0.5"},
        {"(* a comment *) 1", "1"},
        {"f[1, (* nested (* comments *) too *) 2]", "f[1, 2]"},
        {"TrenchM[{1.0,\n 0.5},\n 1.*^-9]", "TrenchM[{1., 0.5}, 1.*^-9]"},
        {"1.*^-400", "0."},
        {"-1e-400", "-0."},
        {"4.9406564584124654*^-324", "5.*^-324"},  // the smallest subnormal
        {"{1, 2.5}", "{1, 2.5}"},
        {"{1., x}", "{1., x}"},
        {"{-Infinity, 2.}", "{-Infinity, 2.}"},
    };
    for (const RoundCase &c : cases) {
        const host::ParseResult p = host::parseExpression(c.input);
        ASSERT_TRUE(p.ok) << c.input << ": " << p.message;
        EXPECT_EQ(host::toText(p.expr), c.printed) << c.input;
    }
}

// Packing needs elements of one numeric kind. One integer among reals, a string or a nested list
// leaves the list normal, and so does Infinity, although it reads as a number elsewhere. The empty
// list counts as a packed list of reals, so code that handles {} must expect that type.
TEST(HostParse, ListsOfNumbersArePacked) {
    const struct {
        const char *input;
        ExprType type;
        std::size_t length;
    } cases[] = {
        {"{1., 2., 3.}", ExprType::realList, 3}, {"{1, 2, 3}", ExprType::integerList, 3},
        {"{}", ExprType::realList, 0},           {"{1, 2.}", ExprType::normal, 2},
        {"{1., \"s\"}", ExprType::normal, 2},    {"{{1.}, {2.}}", ExprType::normal, 2},
        {"{Infinity, 1.}", ExprType::normal, 2},
    };
    for (const auto &c : cases) {
        const Expr e = parsed(c.input);
        EXPECT_EQ(e.type, c.type) << c.input;
        EXPECT_EQ(host::length(e), c.length) << c.input;
        // Callers may ask for a list without knowing how it is stored: isList has to hold for the
        // packed types and for the normal form alike.
        EXPECT_TRUE(host::isList(e)) << c.input;
        // Packed or not, the same list.
        EXPECT_TRUE(host::sameExpr(e, host::unpacked(e))) << c.input;
    }
    // Copies share the block; the only holder gives its values away without a copy.
    Expr e = parsed("{0.5, 0.25}");
    // The address of the values tells sharing from copying: two expressions with the same address
    // hold one block, which a comparison of the values could not show.
    const double *block = e.reals->data();
    const Expr copy = e;
    EXPECT_EQ(copy.reals->data(), block);
    host::RealArray values;
    // The temporary made here is one more holder beside e and copy. Handing over the block itself
    // would take the values away from those two, so takeReals has to copy.
    ASSERT_TRUE(host::takeReals(Expr(copy), values));
    EXPECT_NE(values.data(), block);  // shared: copied
    Expr only = parsed("{0.5, 0.25}");
    const double *itsBlock = only.reals->data();
    // Here the block has a single holder, which is moved in, so the address must survive the call.
    // After this line the moved expression is not used again; its values now belong to the array.
    ASSERT_TRUE(host::takeReals(std::move(only), values));
    EXPECT_EQ(values.data(), itsBlock);
    EXPECT_EQ(values, (host::RealArray{0.5, 0.25}));
}

// The budget counts the bytes that the parsed form takes, not the length of the text. The list has
// 201 integers of 8 bytes, 1608 in all: too much for the limit of 1000 and well within 4000.
TEST(HostParse, OneBudgetCoversTheInput) {
    std::string list = "{1";
    for (int k = 0; k < 200; ++k) list += ", 1";
    list += "}";
    host::Budget tight(1000);
    const host::ParseResult over = host::parseExpression("f[" + list + "]", &tight);
    EXPECT_FALSE(over.ok);
    EXPECT_NE(over.message.find("MiB as expressions"), std::string::npos) << over.message;
    host::Budget roomy(4000);
    EXPECT_TRUE(host::parseExpression("f[" + list + "]", &roomy).ok);
    // The lower bound is the packed block alone, 201 * 8 = 1608 bytes. What the surrounding f[...]
    // adds is left open, so a change in the size of an expression does not break the test.
    EXPECT_GE(roomy.usedBytes(), 201 * sizeof(std::int64_t));
    // A tree whose length is seen ahead is refused at its start, before any element is read.
    std::string symbols = "{x";
    for (int k = 0; k < 200; ++k) symbols += ", x";
    symbols += "}";
    // Room for 100 expressions against 201 symbols. Symbols do not pack, so each element needs a
    // node of its own.
    host::Budget forSymbols(100 * sizeof(Expr));
    const host::ParseResult refused = host::parseExpression(symbols, &forSymbols);
    EXPECT_FALSE(refused.ok);
    // Column 2 is the first x. Charged one at a time, the elements would run out of room much
    // later: the one at index 100 stands at column 2 + 3 * 100 = 302.
    EXPECT_EQ(refused.column, 2u) << refused.message;
    // A refused request must not be booked, or the budget would stand above its own limit for
    // whatever shares it next.
    EXPECT_LE(forSymbols.usedBytes(), forSymbols.limitBytes());
}

// Complete means that further lines are not needed, not that the text is right: f[1]] counts as
// complete, since nothing added later could mend the extra bracket, and the parser then reports
// it. Brackets inside strings and comments do not count, and an escaped quote does not end a
// string.
TEST(HostParse, WhereAnExpressionEnds) {
    const struct {
        const char *text;
        bool complete;
    } cases[] = {
        {"f[1, 2]", true},   {"f[1,", false},         {"{1, {2}", false}, {"\"a [\"", true},
        {"\"open", false},   {"(* [ *) 1", true},     {"(* open", false}, {"f[1]]", true},
        {"\"\\\"[\"", true}, {"x (* (* *) [", false}, {"", true},
    };
    for (const auto &c : cases) EXPECT_EQ(host::expressionComplete(c.text), c.complete) << c.text;
    // An open text with an error before its end is answered at once; one that may go on waits.
    const struct {
        const char *text;
        bool broken;
    } open[] = {{"garbage[[", true}, {"{1,,2", true},    {"f[1 2", true},  {"f[1,", false},
                {"{1, 2 ", false},   {"f[\"a [", false}, {"(* [ ", false}, {"f[(* x *) ", false}};
    // Broken is the other question, asked of a text still open: {1, 2 may go on with a comma, so
    // it waits, while in f[1 2 the second number already stands where a comma or bracket is due,
    // and no later line can change that.
    for (const auto &c : open) EXPECT_EQ(host::expressionBroken(c.text), c.broken) << c.text;
    // A text of comments and blanks alone holds no expression to evaluate, which sets it apart
    // from one that is merely complete.
    EXPECT_TRUE(host::blankText("  (* only a comment *) \n"));
    EXPECT_FALSE(host::blankText("(* a *) x"));
}

// The two inputs stand on either side of the limit, ten levels above and one below. The exact
// level at which the refusal starts is not fixed here.
TEST(HostParse, DepthIsBounded) {
    const std::string deep = std::string(host::maxExprDepth + 10, '{') + std::string(host::maxExprDepth + 10, '}');
    const host::ParseResult p = host::parseExpression(deep);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.message.find("nested too deeply"), std::string::npos);
    const std::string fine = std::string(host::maxExprDepth - 1, '{') + std::string(host::maxExprDepth - 1, '}');
    EXPECT_TRUE(host::parseExpression(fine).ok);
}

// The digits are the fewest that still give the same double. The cases also mark where the
// notation changes: 0.00001 and 1000000000000000. are written out, while 1.5*^-6 and 1.*^16 carry
// an exponent. A new threshold in formatReal has to change these rows too.
TEST(HostPrint, RealsInTheirShortestForm) {
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {4.0 / 3.0, "1.3333333333333333"},
        {-2.0 / 3.0, "-0.6666666666666666"},
        {0.0, "0."},
        {-0.0, "-0."},
        {1.0, "1."},
        {100.0, "100."},
        {0.75, "0.75"},
        {1e-9, "1.*^-9"},
        {1e-5, "0.00001"},
        {1.5e-6, "1.5*^-6"},
        {1e15, "1000000000000000."},
        {1e16, "1.*^16"},
        {123456.789, "123456.789"},
        {std::log(0.75), "-0.2876820724517809"},
        {5e-324, "5.*^-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157*^308"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "Indeterminate"},
    };
    for (const auto &c : cases) EXPECT_EQ(host::formatReal(c.value), c.text) << c.text;
}

TEST(HostPrint, EveryPrintedDoubleReadsBack) {
    // The fixed seed gives the same bit patterns on each run, so a failing value can be found
    // again.
    std::mt19937_64 random(20261222);
    // Values picked for their edges: both zeros, the smallest subnormals, the smallest normal
    // double, and the neighbours on both sides of the points where the notation switches, near
    // 1e-5 and 1e16.
    std::vector<double> values = {
        0.0,  -0.0, 5e-324,   -5e-324, 2.2250738585072014e-308, 1e-5, 9.999999999999999e-6, 1e15, 9.999999999999998e15,
        1e16, 0.1,  1.0 / 3.0};
    // Random bits spread evenly over the exponents, so very large and very small numbers are
    // tested as much as those near 1.
    for (int i = 0; i < 200000; ++i) values.push_back(fromBits(random()));
    std::uniform_real_distribution<double> ordinary(-1e3, 1e3);
    // Only about one random bit pattern in a hundred has a size between 0.001 and 1000, so numbers
    // of everyday size are added on purpose.
    for (int i = 0; i < 20000; ++i) values.push_back(ordinary(random));
    for (const double v : values) {
        // Infinities and NaNs print as names, and the many bit patterns of a NaN cannot come back
        // from the one word Indeterminate. Patterns with all exponent bits set, about one in 2048,
        // end here.
        if (!std::isfinite(v)) continue;
        const std::string text = host::formatReal(v);
        const host::ParseResult p = host::parseExpression(text);
        ASSERT_TRUE(p.ok) << text << ": " << p.message;
        // Whole values are the risk: a printed 1 without its point would read back as an integer
        // with the same value.
        ASSERT_EQ(p.expr.type, ExprType::real) << text;
        ASSERT_EQ(bitsOf(p.expr.real), bitsOf(v)) << text;
        const std::string json = host::formatJsonReal(v);
        // A point or an exponent must remain in the JSON text as well, so that a reader can tell
        // the real 1.0 from the integer 1.
        ASSERT_NE(json.find_first_of(".e"), std::string::npos) << json;
        ASSERT_EQ(bitsOf(std::strtod(json.c_str(), nullptr)), bitsOf(v)) << json;
    }
}

// JSON has no literal for infinities and NaN, so they become objects with the key real. Symbols
// are objects too, which keeps the symbol x apart from the string "x", and any head other than
// List is written with its arguments beside it.
TEST(HostPrint, Json) {
    const RoundCase cases[] = {
        {"{1, 2.5, \"s\", x, f[1]}", "[1,2.5,\"s\",{\"symbol\":\"x\"},{\"head\":\"f\",\"args\":[1]}]"},
        {"{1., 0., -0., 1e-9}", "[1.0,0.0,-0.0,1e-09]"},
        {"{Infinity, -Infinity, Indeterminate}",
         "[{\"real\":\"Infinity\"},{\"real\":\"-Infinity\"},{\"real\":\"NaN\"}]"},
        {"$Failed", "{\"symbol\":\"$Failed\"}"},
        {"\"a\\\"b\\001\"", "\"a\\\"b\\u0001\""},
        {"{}", "[]"},
        {"g[]", "{\"head\":\"g\",\"args\":[]}"},
    };
    for (const RoundCase &c : cases) EXPECT_EQ(host::toJson(parsed(c.input)), c.printed) << c.input;
}

TEST(HostPrint, StreamPrinterMatchesWholePrint) {
    // The printer that follows a reply token by token prints what the whole-expression printer prints.
    for (const bool json : {false, true}) {
        // open_memstream keeps these two up to date only at a flush or at the close of the stream,
        // so they are read after one of those. The buffer comes from malloc and has to be freed
        // here, after the stream is closed.
        char *buffer = nullptr;
        std::size_t size = 0;
        std::FILE *out = open_memstream(&buffer, &size);
        ASSERT_NE(out, nullptr);
        {
            // The inner block ends the printer's life before the stream is closed, so nothing the
            // printer does at its end can touch a closed stream.
            host::StreamPrinter p(out, json);
            const double values[] = {4.0 / 3.0, -2.0 / 3.0, 0.0};
            // The count is given before the elements and must agree with what follows: the packed
            // list, the symbol and the inner List make three.
            p.beginNormal("f", 3);
            p.realList(values, 3);
            p.symbol("$Failed");
            p.beginNormal("List", 2);
            p.integer(7);
            p.string("s");
            p.endNormal();
            p.endNormal();
            p.endLine();
            // A count of 0 must print the empty list, as {} or [], on a line of its own, without a
            // number being read from the array.
            p.realList(values, 0);
            p.endLine();
        }
        std::fclose(out);
        const std::string printed(buffer, size);
        std::free(buffer);
        const Expr whole = parsed("f[{1.3333333333333333, -0.6666666666666666, 0.}, $Failed, {7, \"s\"}]");
        // The reals were written with 16 decimals in the parsed text and are the same doubles as
        // 4.0 / 3.0 and -2.0 / 3.0, so both ways of printing must give the same characters.
        EXPECT_EQ(printed, (json ? host::toJson(whole) + "\n[]\n" : host::toText(whole) + "\n{}\n"));
    }
}

TEST(HostPrint, StreamPrinterPrintsNothingOfAnAbandonedLine) {
    // A reply is printed only once it is whole: before endLine nothing reaches the stream, and a
    // line abandoned half-way never does.
    for (const bool json : {false, true}) {
        char *buffer = nullptr;
        std::size_t size = 0;
        std::FILE *out = open_memstream(&buffer, &size);
        ASSERT_NE(out, nullptr);
        {
            host::StreamPrinter p(out, json);
            const double values[] = {1.0, 2.0};
            EXPECT_TRUE(p.keepsRealLists());
            // Three elements are announced and two follow, so the line is still open when it is
            // dropped. That is the state a reply is left in when it breaks off.
            p.beginNormal("List", 3);
            p.realList(values, 2);
            p.real(0.5);
            // Without this flush the size could still be 0 just because the bytes wait in the
            // stream's own buffer; after it, 0 means that the printer has written nothing.
            std::fflush(out);
            EXPECT_EQ(size, 0u);
            p.abandonLine();
            std::fflush(out);
            EXPECT_EQ(size, 0u);
            // The printer must be usable again after a dropped line, with no bracket, comma or
            // nesting left over: the whole output is 3 and a newline, in both forms.
            p.integer(3);
            p.endLine();
        }
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), "3\n");
        std::free(buffer);
    }
}

TEST(HostPrint, TreeBuilderKeepsRepliesWithinItsBound) {
    // Built without a budget, so the number of nodes is the bound that remains. The calls are the
    // same ones StreamPrinter takes, so one sequence can either be printed or be kept as a tree.
    host::TreeBuilder small;
    const double values[] = {0.5, -0.0};
    small.beginNormal("f", 2);
    small.realList(values, 2);
    small.symbol("$Failed");
    small.endNormal();
    EXPECT_FALSE(small.full());
    EXPECT_EQ(host::toText(small.take()), "f[{0.5, -0.}, $Failed]");

    // A packed list stays one node, within the budget that it shares with the rest of an input.
    const std::vector<double> many(host::maxTreeNodes + 1, 1.0);
    // The list has one value more than a tree may have nodes, so counting each value as a node
    // would refuse it under both budgets. Packed, it is one node, and the bytes alone decide: too
    // many for 1 MiB, well within 64 MiB.
    for (const std::size_t budgetBytes : {std::size_t{1} << 20, std::size_t{64} << 20}) {
        host::Budget budget(budgetBytes);
        host::TreeBuilder packed(&budget);
        packed.beginNormal("List", 2);
        packed.realList(many.data(), static_cast<int>(many.size()));
        packed.integer(1);
        packed.endNormal();
        const bool fits = budgetBytes > many.size() * sizeof(double);
        EXPECT_EQ(packed.full(), !fits) << budgetBytes;
        // full says that the builder has stopped, overBudget gives the reason. Here the two agree,
        // because the bytes are what ran out.
        EXPECT_EQ(packed.overBudget(), !fits) << budgetBytes;
        // The tree is taken only where it was kept whole; a builder that is full has no complete
        // expression to give.
        if (fits) {
            EXPECT_EQ(host::length(packed.take().elements.at(0)), many.size());
        }
    }
    // Nodes of a tree are bounded on their own.
    host::TreeBuilder huge;
    huge.beginNormal("List", static_cast<int>(host::maxTreeNodes + 1));
    // The loop runs to maxTreeNodes inclusive and so adds exactly the number announced above, one
    // more than the limit.
    for (std::size_t k = 0; k <= host::maxTreeNodes; ++k) huge.integer(1);
    huge.endNormal();
    EXPECT_TRUE(huge.full());
    // The other reason for being full: too many nodes, with no budget involved. A caller that
    // words its message by overBudget would give the wrong cause if this were true.
    EXPECT_FALSE(huge.overBudget());
}

// ---- Patterns and templates -------------------------------------------------------------------

struct MatchCase {
    // The pattern text goes through parsePattern and the call through the expression parser, so a
    // row fails if either of them misreads it, not just when matching goes wrong.
    const char *pattern;
    const char *call;
    bool matches;
};

// Types are matched strictly: an integer does not pass for a real, yet a list of integers passes
// for a list, packed or empty. A name used twice must stand for the same value both times, so
// f[x_, x_] takes f[1, 1] and not f[1, 2]. The bare symbol TrenchM is no call at all.
TEST(HostPattern, CallsAgainstPatterns) {
    const MatchCase cases[] = {
        {"TrenchM[r_List,EPS_Real]", "TrenchM[{1.0, 0.5}, 1.*^-9]", true},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[{1, 2}, 1]", false},  // 1 is an integer, not a real
        {"TrenchM[r_List,EPS_Real]", "TrenchM[{1, 2}, 1.]", true},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[{}, 1.]", true},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[{1.0, 0.5}]", false},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[{1.0}, 1.0, 1.0]", false},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[1.0, 1.0]", false},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[x, 1.0]", false},
        {"TrenchM[r_List,EPS_Real]", "TrenchM[f[1], 1.0]", false},
        {"TrenchM[r_List,EPS_Real]", "Trench[{1.0}, 1.0]", false},
        {"TrenchM[r_List,EPS_Real]", "TrenchM", false},
        {"TrenchQFM[r_List,z_List,EPS_Real]", "TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]", true},
        {"TrenchQFM[r_List,z_List,EPS_Real]", "TrenchQFM[{1.0, 0.5}, 1.0, 1.*^-9]", false},
        {"f[x_]", "f[g[1, 2]]", true},
        {"f[s_String]", "f[\"a\"]", true},
        {"f[s_String]", "f[a]", false},
        {"f[n_Integer, y_Symbol]", "f[3, y]", true},
        {"f[n_Integer, y_Symbol]", "f[3., y]", false},
        {"f[x_, x_]", "f[1, 1]", true},
        {"f[x_, x_]", "f[1, 2]", false},
        {"f[_Real]", "f[2.]", true},
        {"g[]", "g[]", true},
        {"g[]", "g[1]", false},
    };
    for (const MatchCase &c : cases) {
        host::Pattern pattern;
        std::string message;
        ASSERT_TRUE(host::parsePattern(c.pattern, pattern, message)) << c.pattern << ": " << message;
        // Fresh for each case. Values bound by an earlier match would otherwise take part in the
        // comparison of repeated names.
        host::Bindings bindings;
        EXPECT_EQ(host::matchPattern(pattern, parsed(c.call), bindings), c.matches) << c.pattern << " / " << c.call;
    }
}

TEST(HostPattern, MalformedPatternsAreRefused) {
    for (const char *text : {"", "TrenchM", "TrenchM[r]", "TrenchM[r_List,", "[x_]", "f[x_] y", "f[x__]", "f[1]"}) {
        host::Pattern pattern;
        std::string message;
        EXPECT_FALSE(host::parsePattern(text, pattern, message)) << text;
        // A refusal has to come with a reason, since the message is what makeDefinition or a user
        // would have to go by.
        EXPECT_FALSE(message.empty()) << text;
    }
}

struct TemplateCase {
    const char *pattern;
    const char *argumentTemplate;
    const char *call;
    const char *arguments;  // the call packet's argument list, printed
};

// Names from the pattern are replaced at any depth of the template, and other symbols stay as they
// are: with a = 1 and b = x, {b, {a, c}, a} becomes {x, {1, c}, 1}. The order comes from the
// template alone, and an argument it does not name is dropped.
TEST(HostPattern, TemplateOrdersTheArguments) {
    const TemplateCase cases[] = {
        {"TrenchM[r_List,EPS_Real]", "{ r,EPS }", "TrenchM[{1.0, 0.5}, 1.*^-9]", "{{1., 0.5}, 1.*^-9}"},
        {"TrenchQFM[r_List,z_List,EPS_Real]", "{ r,z,EPS}", "TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]",
         "{{1., 0.5}, {1., 1.}, 1.*^-9}"},
        {"TrenchM[r_List,EPS_Real]", "{EPS, r}", "TrenchM[{1.0}, 2.]", "{2., {1.}}"},
        {"f[a_, b_]", "{b, {a, c}, a}", "f[1, x]", "{x, {1, c}, 1}"},
        {"f[a_]", "{}", "f[1]", "{}"},
    };
    for (const TemplateCase &c : cases) {
        const host::Definition d = host::makeDefinition(c.pattern, c.argumentTemplate, 0);
        ASSERT_TRUE(d.usable) << d.problem;
        std::vector<Expr> arguments;
        const std::vector<host::Definition> table = {d};
        // The result points into the table that was passed in, so the table has to outlive it and
        // must not be resized while the pointer is in use.
        ASSERT_EQ(host::findDefinition(table, parsed(c.call), arguments), &table[0]) << c.call;
        EXPECT_EQ(host::toText(host::makeList(arguments)), c.arguments) << c.call;
    }
}

TEST(HostPattern, DefinitionsAreChosenByPattern) {
    // The rows 4 and 9 differ from the positions 0 and 1 on purpose: a lookup that returned the
    // position in the table instead of the stored row would be noticed.
    const std::vector<host::Definition> table = {
        host::makeDefinition("f[x_Integer]", "{x}", 4),
        host::makeDefinition("f[x_Real]", "{x}", 9),
        host::makeDefinition("f[x_Bad", "{x}", 1),
    };
    // A definition whose pattern lacks its closing bracket is still made, but marked as not
    // usable. It keeps its place in the table, and the lookups below have to pass over it.
    EXPECT_FALSE(table[2].usable);
    std::vector<Expr> arguments;
    EXPECT_EQ(host::findDefinition(table, parsed("f[1]"), arguments)->row, 4);
    EXPECT_EQ(host::findDefinition(table, parsed("f[1.]"), arguments)->row, 9);
    EXPECT_EQ(host::findDefinition(table, parsed("f[\"1\"]"), arguments), nullptr);
    // The pattern is good in each of these, so the refusal can come only from the template, which
    // must be a closed list.
    for (const char *bad : {"{ r,", "r", "{r]"}) EXPECT_FALSE(host::makeDefinition("f[r_]", bad, 0).usable) << bad;
}

// For a call that the caller no longer needs: unlike findDefinition, takeDefinition may empty it,
// which spares copying large arguments. A value that the template uses more than once cannot be
// moved each time.
TEST(HostPattern, AGivenUpCallMovesItsValuesIntoTheArguments) {
    const std::vector<host::Definition> table = {host::makeDefinition("f[a_, b_]", "{b, a, b}", 3)};
    // The argument a is a mixed list on purpose. A packed one would have no entries in elements to
    // begin with, and the check that it was moved away would prove nothing.
    Expr call = parsed("f[{x, 1}, g[2]]");
    std::vector<Expr> arguments;
    ASSERT_EQ(host::takeDefinition(table, call, arguments), &table[0]);
    EXPECT_EQ(host::toText(host::makeList(arguments)), "{g[2], {x, 1}, g[2]}");
    EXPECT_TRUE(call.elements[0].elements.empty()) << "a, used once, was moved";
    EXPECT_EQ(host::toText(call.elements[1]), "g[2]") << "b, used twice, was copied";
    Expr other = parsed("h[1]");
    EXPECT_EQ(host::takeDefinition(table, other, arguments), nullptr);
    // Without a match nothing may be taken: the call still has to be printed or explained as it
    // was written.
    EXPECT_EQ(host::toText(other), "h[1]");
}

// Only the exact form name::usage = "text" is taken, with blanks around the equals sign optional.
// The text keeps its closing blank, and anything after the string makes the whole assignment
// invalid.
TEST(HostPattern, UsageAssignments) {
    const struct {
        const char *text;
        bool ok;
        const char *name;
        const char *usage;
    } cases[] = {
        {"Trench::usage = \"TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz matrix\"", true, "Trench",
         "TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz matrix"},
        {"TrenchQFM::usage = \"ends in a blank \"", true, "TrenchQFM", "ends in a blank "},
        {"f::usage=\"x\"", true, "f", "x"},
        {"x = 1", false, "", ""},
        {"f::usage = 3", false, "", ""},
        {"::usage = \"a\"", false, "", ""},
        {"f::other = \"a\"", false, "", ""},
        {"f::usage = \"a\" extra", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string name, usage;
        EXPECT_EQ(host::parseUsageAssignment(c.text, name, usage), c.ok) << c.text;
        // For a refused text the two outputs are not checked, so callers should not read them
        // then.
        if (!c.ok) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(usage, c.usage);
    }
}

// Expressions hold 64-bit integers but the link takes 32-bit ones. Both ends of the smaller range
// pass; the first value beyond, 2147483648, is refused, and the reason quotes it so that a user
// can find it in a long call.
TEST(HostPattern, SendableChecksIntegerRange) {
    std::string why;
    EXPECT_TRUE(host::sendable(parsed("{2147483647, -2147483648}"), why));
    EXPECT_FALSE(host::sendable(parsed("f[2147483648]"), why));
    EXPECT_NE(why.find("2147483648"), std::string::npos);
}

}  // namespace

namespace {

// ---- JSON for any bytes, the link's limits, unevaluated calls ---------------------------------

TEST(HostPrint, JsonStringsAreValidForAnyBytes) {
    // Validity is judged for the whole sequence, not byte by byte: when it fails, each of its
    // bytes is written as an escape of its own, so the three bytes of the surrogate give three
    // escapes.
    const RoundCase cases[] = {
        {"plain", "\"plain\""},
        {"\xc3\x9c", "\"\xc3\x9c\""},                   // a UTF-8 character stays as it is
        {"\xff", "\"\\u00ff\""},                        // a byte that is no UTF-8 goes as its value
        {"a\xc3", "\"a\\u00c3\""},                      // a character cut short
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate is no character
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},             // nor is an overlong form
        {"\x01", "\"\\u0001\""},
    };
    for (const RoundCase &c : cases) EXPECT_EQ(host::formatJsonString(c.input), c.printed) << c.input;
    // The table holds C strings and cannot carry this byte, so the length is given here. A NUL
    // must come out as an escape and not end the string.
    EXPECT_EQ(host::formatJsonString(std::string("\0", 1)), "\"\\u0000\"");
}

TEST(HostLimits, WhatTheLinkCannotTakeIsRefusedBeforeSending) {
    // One byte over the limit; the first row of the table has exactly the limit and must pass.
    // Together they fix the bound as inclusive.
    const std::string longName(host::linkMaxNameBytes + 1, 'x');
    const struct {
        // Expressions are built directly where possible, which keeps the parser's own rules out of
        // the test. The long name appears as a symbol, as a head and inside an argument, because
        // each of these is a different place for the check to miss.
        Expr e;
        bool ok;
        const char *why;
    } cases[] = {
        {host::makeSymbol(std::string(host::linkMaxNameBytes, 'x')), true, ""},
        {host::makeSymbol(longName), false, "names of up to 1024"},
        {host::makeNormal(longName, {}), false, "names of up to 1024"},
        {host::makeNormal("f", {host::makeSymbol(longName)}), false, "names of up to 1024"},
        {host::makeString(std::string(host::linkMaxStringBytes + 1, 's')), false, "longer than the link takes"},
        {host::makeIntegerList({1, 3000000000}), false, "3000000000"},
        {parsed("{2147483647, -2147483648}"), true, ""},
        {parsed("f[2147483648]"), false, "2147483648"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(host::sendable(c.e, why), c.ok) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// The explanation goes from the name to the number of arguments to their types. An empty text
// means that there is nothing to say: the call matches, or no installed name is close to it. A
// doubled letter or a different case counts as close.
TEST(HostEvaluate, WhyACallStaysUnevaluated) {
    const std::vector<host::Definition> installed = {
        host::makeDefinition("TrenchM[r_List,EPS_Real]", "{ r,EPS }", 0),
        host::makeDefinition("TrenchQFM[r_List,z_List,EPS_Real]", "{ r,z,EPS}", 0),
    };
    const RoundCase cases[] = {
        {"TrenchM[{1.0, 0.5}, 1]", "argument 2 must be a real, got the integer 1"},
        {"TrenchM[1.0, 1.0]", "argument 1 must be a list, got the real 1."},
        {"TrenchQFM[{1.}, {1.}]", "3 arguments expected (TrenchQFM[r_List,z_List,EPS_Real]), 2 given"},
        {"TrenchMM[{1.}, 1.]", "TrenchMM is not installed; did you mean TrenchM?"},
        {"trenchQFM[{1.}, {1.}, 1.]", "trenchQFM is not installed; did you mean TrenchQFM?"},
        {"TrenchM[{1.0, 0.5}, 1.*^-9]", ""},  // it matches
        {"f[1]", ""},                         // it names nothing near
        {"{1, 2}", ""},
    };
    for (const RoundCase &c : cases)
        EXPECT_EQ(host::explainUnmatched(installed, parsed(c.input)), c.printed) << c.input;
    // One element here and a thousand from the loop make the 1001 that the shortened text reports.
    // The closing brace is added only where the call is put together below.
    std::string many = "{1.";
    for (int k = 0; k < 1000; ++k) many += ", 0.";
    // The first three elements and the count stand for the list, while the short argument x is
    // still printed in full. This keeps a message about a huge call readable.
    EXPECT_EQ(host::briefText(parsed("f[" + many + "}, x]")), "f[{1., 0., 0., ... (1001 elements)}, x]");
}

// ---- Data files --------------------------------------------------------------------------------

class HostData : public ::testing::Test {
protected:
    // mkdtemp writes the folder's final name over the six X characters, so the pattern has to be a
    // writable array. gtest builds a new fixture for each test, which therefore gets a folder of
    // its own.
    void SetUp() override {
        char pattern[] = "/tmp/host-data-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // The folder can be removed only when it is empty, so the files go first. A test that creates
    // a file without the helper has to add its path to the list itself, or the folder stays
    // behind.
    void TearDown() override {
        for (const std::string &f : made) std::remove(f.c_str());
        ::rmdir(folder.c_str());
    }
    std::string file(const std::string &name, const std::string &bytes) {
        const std::string path = folder + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before its path is handed back. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << bytes;
        made.push_back(path);
        return path;
    }
    // An .npy file with the given header dictionary and data bytes.
    std::string npy(const std::string &name, const std::string &dictionary, const std::string &data) {
        // Ten bytes come before the dictionary: six of magic, two of version, two of length.
        // Blanks fill it up so that the data start at a multiple of 64. A dictionary of 57
        // characters grows to 117, the newline makes 118, and 10 + 118 = 128.
        std::string header = dictionary;
        while ((10 + header.size() + 1) % 64 != 0) header += ' ';
        header += '\n';
        // The length 8 is given because the last byte, the minor version, is a NUL that would
        // otherwise be lost.
        std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
        // The length goes low byte first and counts the padding and the newline, not the ten bytes
        // before: 118 is written as 0x76 0x00.
        bytes += static_cast<char>(header.size() & 0xff);
        bytes += static_cast<char>(header.size() >> 8);
        return file(name, bytes + header + data);
    }
    std::string folder;
    // Full paths to delete at the end. One path may be listed several times, since removing a file
    // that is already gone does no harm.
    std::vector<std::string> made;
};

TEST_F(HostData, WrittenFilesReadBackBitForBit) {
    // Values that a detour through text or a careless copy could alter: a negative zero, a
    // fraction without an exact decimal form, the smallest subnormal and an infinity.
    const host::RealArray values = {1.0, -0.0, 4.0 / 3.0, 5e-324, std::numeric_limits<double>::infinity()};
    for (const char *name : {"a.npy", "a.bin"}) {
        const std::string path = folder + "/" + name;
        // Noted before the write, so that a file left half written by a failure is still cleaned
        // up when the ASSERT below ends the test.
        made.push_back(path);
        std::string error;
        ASSERT_TRUE(host::writeRealFile(path, values.data(), values.size(), error)) << error;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The .npy header fills the first 128 bytes, and a .bin file has none. With five values
        // the sizes are 128 + 40 = 168 and 40 bytes.
        const std::size_t dataAt = host::isNpyName(path) ? 128 : 0;
        ASSERT_EQ(bytes.size(), dataAt + values.size() * sizeof(double)) << name;
        // Compared as bytes, because == would accept a zero that had lost its sign.
        EXPECT_EQ(std::memcmp(bytes.data() + dataAt, values.data(), values.size() * sizeof(double)), 0) << name;
        if (!host::isNpyName(path)) continue;
        EXPECT_EQ(dataAt % 64, 0u);
        host::RealArray back;
        ASSERT_TRUE(host::readRealFile(path, back, error)) << error;
        ASSERT_EQ(back.size(), values.size());
        EXPECT_EQ(std::memcmp(back.data(), values.data(), values.size() * sizeof(double)), 0);
    }
}

TEST_F(HostData, TextFilesHoldNumbersAndComments) {
    // One file with each separator: comma, blank, tab and line end. The empty line adds no value,
    // and a # hides the rest of its line whether or not numbers stand before it, so six values
    // remain.
    const std::string path = file("r.txt", "# the row\n1.0, 0.5\t+0.25\n\n-1e-3,2 # two\n1e-400\n");
    host::RealArray values;
    std::string error;
    ASSERT_TRUE(host::readRealFile(path, values, error)) << error;
    EXPECT_EQ(values, (host::RealArray{1.0, 0.5, 0.25, -1e-3, 2.0, 0.0}));
}

// One number of a text file: one sign at most, and a value beyond the largest double is an error as
// it is in an expression (below the smallest it reads as the nearest, 0 or a subnormal).
TEST_F(HostData, TextNumbers) {
    const struct {
        const char *text;
        bool ok;
        double value;         // when ok
        const char *message;  // when not
    } cases[] = {
        {"+1", true, 1.0, ""},
        {"-.5", true, -0.5, ""},
        {"1e-400", true, 0.0, ""},
        {"-5e-324", true, -5e-324, ""},
        {"1.7976931348623157e308", true, 1.7976931348623157e308, ""},
        {"1e400", false, 0, "'1e400' is out of range"},
        {"-1e400", false, 0, "'-1e400' is out of range"},
        {"++1", false, 0, "'++1' is not a number"},
        {"+-1", false, 0, "'+-1' is not a number"},
        {"--1", false, 0, "'--1' is not a number"},
        {"+", false, 0, "'+' is not a number"},
        {"1+", false, 0, "'1+' is not a number"},
        {"0x10", false, 0, "'0x10' is not a number"},
    };
    for (const auto &c : cases) {
        // The number under test stands on the second line, after a good one, so that the expected
        // message shows whether lines are counted from 1. The same file is written anew for each
        // case.
        const std::string path = file("n.txt", std::string("1\n") + c.text + "\n");
        host::RealArray values;
        std::string error;
        const bool ok = host::readRealFile(path, values, error);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
        // Where the outcome is not the expected one, the check above has already reported it, and
        // there is no sound value to look at.
        if (ok && c.ok) {
            ASSERT_EQ(values.size(), 2u);
            EXPECT_EQ(bitsOf(values[1]), bitsOf(c.value)) << c.text;
        } else if (!c.ok) {
            EXPECT_NE(error.find(std::string("line 2: ") + c.message), std::string::npos) << error;
        }
    }
}

// The header of an .npy file is the Python dictionary it is: what NumPy writes and reads is taken,
// anything else is refused with its reason.
TEST(HostNpy, HeadersAsDictionaries) {
    // The keys may come in any order and with either kind of quote. Column order is accepted as
    // well, since one dimension is laid out the same way in both orders. As in Python, (3) is just
    // a number in brackets; the comma makes it a tuple.
    const struct {
        const char *header;
        std::size_t count;    // when accepted
        const char *message;  // empty when accepted
    } cases[] = {
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", 3, ""},
        {"{'descr': '=f8', 'fortran_order': False, 'shape': (3,)}", 3, ""},
        {"{'descr': '<d', 'fortran_order': True, 'shape': ( 3,), }", 3, ""},
        {"{\"descr\": \"<f8\", \"fortran_order\": False, \"shape\": (0,)}", 0, ""},
        {"{ 'shape' : (7 , ) , 'fortran_order' : False , 'descr' : 'f8' }  \n", 7, ""},
        {"{'descr':'<f8','fortran_order':False,'shape':(12,),}", 12, ""},
        {"{'descr': '<f8', 'descr': '<i8', 'fortran_order': False, 'shape': (3,)}", 0, "'descr' stands twice"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3,), 'shape': (3,)}", 0, "'shape' stands twice"},
        {"{'descr': '<i8', 'fortran_order': False, 'shape': (3,)}", 0, "holds '<i8' values"},
        {"{'descr': '>f8', 'fortran_order': False, 'shape': (3,)}", 0, "holds '>f8' values"},
        {"{'descr': '<f4', 'fortran_order': False, 'shape': (3,)}", 0, "holds '<f4' values"},
        {"{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (3,)}", 0, "descr is no quoted type"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3)}", 0, "shape (2, 3); one dimension"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': ()}", 0, "shape ()"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3)}", 0, "(N) is no tuple"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (-3,)}", 0, "no integer"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (03,)}", 0, "leading zero"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999999999,)}", 0, "too large"},
        {"{'descr': '<f8', 'fortran_order': 0, 'shape': (3,)}", 0, "neither True nor False"},
        {"{'descr': '<f8', 'fortran_order': False}", 0, "lacks descr, fortran_order or shape"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3,), 'extra': 1}", 0, "unknown key 'extra'"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3,)} x", 0, "text after the header's dictionary"},
        {"{'descr': '<f8' 'fortran_order': False, 'shape': (3,)}", 0, "',' or '}' expected"},
        {"'descr': '<f8'", 0, "no dictionary"},
        {"{'descr': '<f8', 'fortran_order': False, 'shape': (3,", 0, "ends inside shape"},
        {"{descr: '<f8'}", 0, "no quoted string"},
    };
    for (const auto &c : cases) {
        host::NpyHeader h;
        std::string why;
        const bool ok = host::readNpyHeader(c.header, h, why);
        // An empty message in the table stands for a header that must be accepted, so a new row
        // for a refusal always needs some text.
        EXPECT_EQ(ok, c.message[0] == '\0') << c.header << ": " << why;
        if (ok) {
            EXPECT_EQ(h.count, c.count) << c.header;
        } else {
            EXPECT_NE(why.find(c.message), std::string::npos) << c.header << ": " << why;
        }
    }
}

TEST_F(HostData, EachFileErrorSaysWhatWasFound) {
    // The bytes of one float64. Files that claim three values or two billion are thus short by a
    // known amount, and the message can be checked for 1 of 3.
    const std::string eight(8, '\0');
    // The four-byte length says 0x40, so 64 bytes of header should follow, but the file made from
    // it below has only 15.
    const std::string version3 = std::string("\x93NUMPY\x03\x00", 8) + std::string("\x40\x00\x00\x00", 4);
    // The helpers run while the table is being filled, so the files exist before the loop starts.
    // The two large claims sit on either side of the limit: 2147483647 values pass the count and
    // fail on the file's size, 2147483648 fail on the count itself.
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {folder + "/missing.npy", "No such file or directory"},
        {file("plain.npy", "1.0 2.0"), "not a NumPy file"},
        {npy("int.npy", "{'descr': '<i8', 'fortran_order': False, 'shape': (1,), }", eight), "holds '<i8' values"},
        {npy("short.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", eight),
         "cut short: 1 of 3 float64 values"},
        // A claim far beyond the file is refused from its size, before anything is allocated.
        {npy("claim.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (2147483647,), }", eight),
         "cut short: 1 of 2147483647 float64 values"},
        {npy("over.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (2147483648,), }", eight),
         "more than 2147483647"},
        {npy("long.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", eight + "x"),
         "bytes after the 1 values"},
        {npy("nodescr.npy", "{'shape': (1,), }", eight), "lacks descr"},
        {file("cut.npy", std::string("\x93NUMPY\x01", 7)), "header is cut short"},
        {file("version.npy", std::string("\x93NUMPY\x09\x00\x00\x00", 10)), "version 9 is not known"},
        {file("minor.npy", std::string("\x93NUMPY\x01\x01\x00\x00", 10)), "version 1.1 is not known"},
        {file("v3cut.npy", version3 + "{'descr': '<f8'"), "header is cut short"},
        {file("words.txt", "1.0\n2.0 abc\n"), "line 2: 'abc' is not a number"},
        {file("comma.txt", "1.0, x"), "'x' is not a number"},
        {file("empty.txt", "1.0,,2"), "line 1 at column 5: an empty field"},
    };
    for (const auto &c : cases) {
        host::RealArray values;
        std::string error;
        EXPECT_FALSE(host::readRealFile(c.path, values, error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Searching backwards from position 0 finds the path only at the very start, so this
        // checks that the message begins with it.
        EXPECT_EQ(error.rfind(c.path, 0), 0u) << "names the file: " << error;
    }
}

// Format versions 2.0 and 3.0 have a four-byte header length; the data follow the header at once.
TEST_F(HostData, EveryFormatVersionReads) {
    const std::string dictionary = "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }";
    const double two[2] = {0.5, -3.0};
    // The bytes are taken as the machine holds them, which on a little-endian machine is the '<f8'
    // that the dictionary names.
    const std::string data(reinterpret_cast<const char *>(two), sizeof two);
    for (const int version : {1, 2, 3}) {
        std::string header = dictionary;
        // Version 1 has a two-byte length, so the dictionary starts at byte 10; in the later
        // versions it starts at byte 12. The padding has to allow for this, or the data would not
        // begin at a multiple of 64.
        const std::size_t lengthBytes = version == 1 ? 2 : 4;
        while ((8 + lengthBytes + header.size() + 1) % 64 != 0) header += ' ';
        header += '\n';
        std::string bytes = std::string("\x93NUMPY", 6) + static_cast<char>(version) + '\0';
        // Low byte first, for either width. Both layouts end at byte 128, so the header is 118
        // bytes in version 1, written 0x76 0x00, and 116 in versions 2 and 3, written 0x74 and
        // three zero bytes.
        for (std::size_t k = 0; k < lengthBytes; ++k) bytes += static_cast<char>((header.size() >> (8 * k)) & 0xff);
        const std::string path = file("v" + std::to_string(version) + ".npy", bytes + header + data);
        host::RealArray values;
        std::string error;
        ASSERT_TRUE(host::readRealFile(path, values, error)) << error;
        EXPECT_EQ(values, (host::RealArray{0.5, -3.0})) << version;
    }
}

TEST(HostOutput, FileNamesOfSeveralExpressions) {
    // Without a placeholder the first result keeps the plain name and later ones get their number
    // before the extension. With {} the number is put there from the first one on. A dot in a
    // folder's name or at the start of a file name begins no extension: dir.x/out becomes
    // dir.x/out-2.
    const struct {
        const char *pattern;
        long number;
        const char *name;
    } cases[] = {
        {"out.npy", 1, "out.npy"},       {"out.npy", 2, "out-2.npy"}, {"out", 3, "out-3"},
        {"dir.x/out", 2, "dir.x/out-2"}, {"r{}.bin", 12, "r12.bin"},  {"a/{}.npy", 1, "a/1.npy"},
        {".hidden", 2, ".hidden-2"},
    };
    for (const auto &c : cases) EXPECT_EQ(host::StreamPrinter::outputName(c.pattern, c.number), c.name) << c.pattern;
}

}  // namespace

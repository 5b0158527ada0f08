// host_unit_test.cpp: the host API's own pieces, without a link: the parser, the printer (and that
// every double it prints reads back to the same bits), the pattern check and the argument template.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "host/host.h"

namespace {

using host::Expr;
using host::ExprType;

std::uint64_t bitsOf(double d) {
    std::uint64_t u = 0;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

double fromBits(std::uint64_t u) {
    double d = 0;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

Expr parsed(const std::string &text) {
    const host::ParseResult p = host::parseExpression(text);
    EXPECT_TRUE(p.ok) << text << ": " << p.message << " at " << p.column;
    return p.expr;
}

// ---- Parser and printer -----------------------------------------------------------------------

struct RoundCase {
    const char *input;
    const char *printed;
};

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
    for (const RoundCase &c : cases) {
        const host::ParseResult p = host::parseExpression(c.input);
        ASSERT_TRUE(p.ok) << c.input << ": " << p.message;
        EXPECT_EQ(host::toText(p.expr), c.printed) << c.input;
        // What prints reads back to the same expression.
        const Expr again = parsed(host::toText(p.expr));
        EXPECT_TRUE(host::sameExpr(p.expr, again) || host::toText(again) == "Indeterminate") << c.input;
    }
}

TEST(HostParse, TypesOfAtoms) {
    EXPECT_EQ(parsed("1").type, ExprType::integer);
    EXPECT_EQ(parsed("1.").type, ExprType::real);
    EXPECT_EQ(parsed("1e3").type, ExprType::real);
    EXPECT_EQ(parsed("1*^3").type, ExprType::real);
    EXPECT_EQ(parsed("\"1\"").type, ExprType::string);
    EXPECT_EQ(parsed("x").type, ExprType::symbol);
    EXPECT_EQ(parsed("{x}").type, ExprType::normal);
    EXPECT_EQ(bitsOf(parsed("-0.0").real), bitsOf(-0.0));
    EXPECT_TRUE(std::isnan(parsed("Indeterminate").real));
    EXPECT_EQ(parsed("9223372036854775807").integer, std::numeric_limits<std::int64_t>::max());
}

struct ErrorCase {
    const char *input;
    std::size_t column;
    const char *message;  // a part of the message
};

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
    };
    for (const ErrorCase &c : cases) {
        const host::ParseResult p = host::parseExpression(c.input);
        EXPECT_FALSE(p.ok) << c.input;
        EXPECT_EQ(p.column, c.column) << c.input << ": " << p.message;
        EXPECT_NE(p.message.find(c.message), std::string::npos) << c.input << ": " << p.message;
    }
}

TEST(HostParse, DepthIsBounded) {
    const std::string deep = std::string(host::maxExprDepth + 10, '{') + std::string(host::maxExprDepth + 10, '}');
    const host::ParseResult p = host::parseExpression(deep);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.message.find("nested too deeply"), std::string::npos);
    const std::string fine = std::string(host::maxExprDepth - 1, '{') + std::string(host::maxExprDepth - 1, '}');
    EXPECT_TRUE(host::parseExpression(fine).ok);
}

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
    std::mt19937_64 random(20261222);
    std::vector<double> values = {
        0.0,  -0.0, 5e-324,   -5e-324, 2.2250738585072014e-308, 1e-5, 9.999999999999999e-6, 1e15, 9.999999999999998e15,
        1e16, 0.1,  1.0 / 3.0};
    for (int i = 0; i < 200000; ++i) values.push_back(fromBits(random()));
    std::uniform_real_distribution<double> ordinary(-1e3, 1e3);
    for (int i = 0; i < 20000; ++i) values.push_back(ordinary(random));
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        const std::string text = host::formatReal(v);
        const host::ParseResult p = host::parseExpression(text);
        ASSERT_TRUE(p.ok) << text << ": " << p.message;
        ASSERT_EQ(p.expr.type, ExprType::real) << text;
        ASSERT_EQ(bitsOf(p.expr.real), bitsOf(v)) << text;
        const std::string json = host::formatJsonReal(v);
        ASSERT_NE(json.find_first_of(".e"), std::string::npos) << json;
        ASSERT_EQ(bitsOf(std::strtod(json.c_str(), nullptr)), bitsOf(v)) << json;
    }
}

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
        char *buffer = nullptr;
        std::size_t size = 0;
        std::FILE *out = open_memstream(&buffer, &size);
        ASSERT_NE(out, nullptr);
        {
            host::StreamPrinter p(out, json);
            const double values[] = {4.0 / 3.0, -2.0 / 3.0, 0.0};
            p.beginNormal("f", 3);
            p.realList(values, 3);
            p.symbol("$Failed");
            p.beginNormal("List", 2);
            p.integer(7);
            p.string("s");
            p.endNormal();
            p.endNormal();
            p.endLine();
            p.realList(values, 0);
            p.endLine();
        }
        std::fclose(out);
        const std::string printed(buffer, size);
        std::free(buffer);
        const Expr whole = parsed("f[{1.3333333333333333, -0.6666666666666666, 0.}, $Failed, {7, \"s\"}]");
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
            p.beginNormal("List", 3);
            p.realList(values, 2);
            p.real(0.5);
            std::fflush(out);
            EXPECT_EQ(size, 0u);
            p.abandonLine();
            std::fflush(out);
            EXPECT_EQ(size, 0u);
            p.integer(3);
            p.endLine();
        }
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), "3\n");
        std::free(buffer);
    }
}

TEST(HostPrint, TreeBuilderKeepsRepliesWithinItsBound) {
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
    for (const std::size_t budgetBytes : {std::size_t{1} << 20, std::size_t{64} << 20}) {
        host::Budget budget(budgetBytes);
        host::TreeBuilder packed(&budget);
        packed.beginNormal("List", 2);
        packed.realList(many.data(), static_cast<int>(many.size()));
        packed.integer(1);
        packed.endNormal();
        const bool fits = budgetBytes > many.size() * sizeof(double);
        EXPECT_EQ(packed.full(), !fits) << budgetBytes;
        EXPECT_EQ(packed.overBudget(), !fits) << budgetBytes;
        if (fits) {
            EXPECT_EQ(host::length(packed.take().elements.at(0)), many.size());
        }
    }
    // Nodes of a tree are bounded on their own.
    host::TreeBuilder huge;
    huge.beginNormal("List", static_cast<int>(host::maxTreeNodes + 1));
    for (std::size_t k = 0; k <= host::maxTreeNodes; ++k) huge.integer(1);
    huge.endNormal();
    EXPECT_TRUE(huge.full());
    EXPECT_FALSE(huge.overBudget());
}

// ---- Patterns and templates -------------------------------------------------------------------

struct MatchCase {
    const char *pattern;
    const char *call;
    bool matches;
};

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
        host::Bindings bindings;
        EXPECT_EQ(host::matchPattern(pattern, parsed(c.call), bindings), c.matches) << c.pattern << " / " << c.call;
    }
}

TEST(HostPattern, MalformedPatternsAreRefused) {
    for (const char *text : {"", "TrenchM", "TrenchM[r]", "TrenchM[r_List,", "[x_]", "f[x_] y", "f[x__]", "f[1]"}) {
        host::Pattern pattern;
        std::string message;
        EXPECT_FALSE(host::parsePattern(text, pattern, message)) << text;
        EXPECT_FALSE(message.empty()) << text;
    }
}

struct TemplateCase {
    const char *pattern;
    const char *argumentTemplate;
    const char *call;
    const char *arguments;  // the call packet's argument list, printed
};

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
        ASSERT_EQ(host::findDefinition(table, parsed(c.call), arguments), &table[0]) << c.call;
        EXPECT_EQ(host::toText(host::makeList(arguments)), c.arguments) << c.call;
    }
}

TEST(HostPattern, DefinitionsAreChosenByPattern) {
    const std::vector<host::Definition> table = {
        host::makeDefinition("f[x_Integer]", "{x}", 4),
        host::makeDefinition("f[x_Real]", "{x}", 9),
        host::makeDefinition("f[x_Bad", "{x}", 1),
    };
    EXPECT_FALSE(table[2].usable);
    std::vector<Expr> arguments;
    EXPECT_EQ(host::findDefinition(table, parsed("f[1]"), arguments)->row, 4);
    EXPECT_EQ(host::findDefinition(table, parsed("f[1.]"), arguments)->row, 9);
    EXPECT_EQ(host::findDefinition(table, parsed("f[\"1\"]"), arguments), nullptr);
    for (const char *bad : {"{ r,", "r", "{r]"}) EXPECT_FALSE(host::makeDefinition("f[r_]", bad, 0).usable) << bad;
}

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
        if (!c.ok) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(usage, c.usage);
    }
}

TEST(HostPattern, SendableChecksIntegerRange) {
    std::string why;
    EXPECT_TRUE(host::sendable(parsed("{2147483647, -2147483648}"), why));
    EXPECT_FALSE(host::sendable(parsed("f[2147483648]"), why));
    EXPECT_NE(why.find("2147483648"), std::string::npos);
}

}  // namespace

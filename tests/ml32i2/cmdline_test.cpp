// SPDX-License-Identifier: BSD-3-Clause
// cmdline_test.cpp: MLScanString with a table of command lines (quotes, backslashes, more than 32
// arguments, more than 512 bytes) and MLQuoteArguments round trips.
#include "ml32i2.h"
#include "ml32i2_cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds what one MLScanString call produced. The slots point into buffer, while args holds copies
// of the texts, so the tests compare args and need no pointer to stay valid. The one slot beyond
// the maximum stays null, which lets scan() see a write past the end even when every slot is
// offered.
struct Scan {
    std::vector<std::string> args;
    std::vector<char> buffer;  // guarded: bytes after the 512 must stay untouched
    char *slots[ML_SCAN_MAX_ARGUMENTS + 1];
};

constexpr char guard = '\x5a';

// slotCount may be at most ML_SCAN_MAX_ARGUMENTS, since slots[slotCount] is read after the call.
Scan scan(const std::string &line, int slotCount = ML_SCAN_MAX_ARGUMENTS) {
    Scan s;
    s.buffer.assign(ML_SCAN_BUFFER_BYTES + 64, guard);
    for (auto &p : s.slots) p = nullptr;
    // Goes in as the end of the offered slots and comes back as the end of the filled ones: with 2
    // slots and "a b", both are slots + 2.
    char **pastLast = s.slots + slotCount;
    // The scanner takes a pointer to a writable, null-terminated text, so it gets a copy of the
    // const line.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    char *cl = text.data();
    char *buf = s.buffer.data();
    const int n = MLScanString(s.slots, &pastLast, &cl, &buf);
    EXPECT_EQ(pastLast, s.slots + n);
    EXPECT_EQ(s.slots[slotCount], nullptr) << "wrote past the last slot";
    for (std::size_t i = ML_SCAN_BUFFER_BYTES; i < s.buffer.size(); ++i)
        EXPECT_EQ(s.buffer[i], guard) << "wrote past the buffer";
    for (int i = 0; i < n; ++i) s.args.emplace_back(s.slots[i]);
    return s;
}

using Args = std::vector<std::string>;

TEST(ScanString, Table) {
    struct Case {
        std::string line;
        Args expected;
    };
    // Backslashes are special only before a quote: there each pair gives one backslash and an odd
    // one left over makes the quote literal, so three and a quote give one backslash and a quote.
    // Within quotes, a doubled quote gives one.
    const std::vector<Case> cases = {
        {"", {}},
        {"   \t ", {}},
        {"-linkname 5 -linkmode inherit", {"-linkname", "5", "-linkmode", "inherit"}},
        {"  a\tb  c ", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"\"a \\\"q\\\" b\"", {"a \"q\" b"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"C:\\dir\\prog.exe \\\\server\\share", {"C:\\dir\\prog.exe", "\\\\server\\share"}},
        {"\"C:\\Program Files\\\\\" next", {"C:\\Program Files\\", "next"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"line\nbreak\r\nok", {"line", "break", "ok"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scan(c.line).args, c.expected) << c.line;
        EXPECT_EQ(MLCountArguments(c.line.c_str()), static_cast<int>(c.expected.size())) << c.line;
    }
}

// The 40 short arguments make a line of 150 bytes, so the slots run out and the buffer does not:
// a0 to a31 are kept.
TEST(ScanString, MoreThan32Arguments) {
    std::string line;
    Args expected;
    for (int i = 0; i < 40; ++i) {
        std::string arg = std::to_string(i);
        arg.insert(arg.begin(), 'a');
        line.append(arg).push_back(' ');
        if (i < ML_SCAN_MAX_ARGUMENTS) expected.push_back(arg);
    }
    EXPECT_EQ(scan(line).args, expected);
    EXPECT_EQ(MLCountArguments(line.c_str()), 40);  // more than were stored: some were dropped
    // Fewer slots offered: only those are filled.
    EXPECT_EQ(scan("a b c d", 2).args, (Args{"a", "b"}));
    EXPECT_EQ(scan("a b", 0).args, Args{});
}

TEST(ScanString, MoreThan512BytesDropsWholeArguments) {
    const std::string big(300, 'x');
    const std::string huge(600, 'y');
    // 300 + 1 fit, the second 300 + 1 do not: dropped whole; the short ones after it still fit.
    EXPECT_EQ(scan(big + " " + big + " a b").args, (Args{big, "a", "b"}));
    // 601 bytes cannot fit even an empty buffer, yet the scan goes on to the next argument, and
    // the count includes the dropped one.
    EXPECT_EQ(scan(huge + " tail").args, Args{"tail"});
    EXPECT_EQ(MLCountArguments((huge + " tail").c_str()), 2);
    EXPECT_EQ(MLCountArguments(nullptr), 0);
    // With its terminating null this fills the buffer exactly; one more character is dropped
    // whole.
    const std::string exact(ML_SCAN_BUFFER_BYTES - 1, 'z');
    EXPECT_EQ(scan(exact).args, Args{exact});
    EXPECT_EQ(scan(exact + "z").args, Args{});
    // Texts that shrink when unquoted still count by their stored size.
    EXPECT_EQ(scan("\"" + exact + "\"").args, Args{exact});
}

TEST(ScanString, NullArgumentsAreHarmless) {
    char *slots[ML_SCAN_MAX_ARGUMENTS];
    char **pastLast = slots + ML_SCAN_MAX_ARGUMENTS;
    char *buf = nullptr;
    // pastLast starts at the far end, so the next check shows that a null line moves it back to
    // the first slot.
    EXPECT_EQ(MLScanString(slots, &pastLast, nullptr, &buf), 0);
    EXPECT_EQ(pastLast, slots);
    EXPECT_EQ(MLScanString(nullptr, nullptr, nullptr, nullptr), 0);
}

// An empty argument survives only if it is quoted, and each case must keep within the scanner's
// slot and buffer limits to come back whole.
TEST(QuoteArguments, RoundTrips) {
    const std::vector<Args> cases = {
        {},
        {"plain"},
        {"", "empty", ""},
        {"with space", "tab\there", "new\nline"},
        {"quote\"inside", "\"", "\"\"", "ends with \\", "\\", "\\\\\"", "a\\b\\\"c"},
        {"C:\\Program Files\\tool\\", "-linkname", "5"},
    };
    for (const Args &args : cases) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        char out[ML_SCAN_BUFFER_BYTES];
        const int len = MLQuoteArguments(argv.data(), static_cast<int>(argv.size()), out, sizeof out);
        // Stops here on a failure, before out is read as a text.
        ASSERT_GE(len, 0);
        EXPECT_EQ(static_cast<std::size_t>(len), std::string(out).size());
        EXPECT_EQ(scan(out).args, args) << out;
    }
}

TEST(QuoteArguments, ReportsWhatDoesNotFit) {
    char *argv[] = {const_cast<char *>("abc"), const_cast<char *>("d e")};
    char out[16];
    // abc, a space and the quoted "d e" take 3 + 1 + 5 = 9 characters; the null is not counted but
    // needs room, so 9 bytes fail and 10 suffice.
    EXPECT_EQ(MLQuoteArguments(argv, 2, out, sizeof out), 9);
    EXPECT_STREQ(out, "abc \"d e\"");
    EXPECT_EQ(MLQuoteArguments(argv, 2, out, 9), -1);
    // A failure leaves an empty text, not the part that fitted.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(MLQuoteArguments(argv, 2, out, 10), 9);
    EXPECT_EQ(MLQuoteArguments(argv, -1, out, 10), -1);
    EXPECT_EQ(MLQuoteArguments(argv, 2, nullptr, 10), -1);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// data_test.cpp: linkhost with real data, as processes: expressions from files (over several lines,
// with comments), symbols bound to .npy and text files, answers written as .npy and raw float64 and
// read back with NumPy bit for bit, one output line per expression in every mode, the reasons for
// calls left unevaluated, --strict and its exit values, failed writes that leave their target as it
// was (a file, a symbolic link, a device), memory that runs out, input that the link cannot take, and
// a call of order 20000.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "host/host.h"
#include "run_process.h"
#include "tests/sanitized.h"

namespace {

using hosttest::Outcome;
using hosttest::runProcess;

const std::string linkhost = hosttest::environmentPath("LINKHOST");
const std::string inverseProgram = hosttest::environmentPath("TOEPLITZ_INVERSE");
const std::string qformProgram = hosttest::environmentPath("TOEPLITZ_QFORM");
const std::string python = "/usr/bin/python3";  // Debian's, with NumPy (scripts/packages/base.txt)

const std::string inverse2 = "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}";
const std::string inverse2Json = "[1.3333333333333333,-0.6666666666666666,-0.6666666666666666,1.3333333333333333,0.0]";

Outcome host(std::vector<std::string> arguments, const std::string &input = "") {
    return hosttest::runLinkhost(std::move(arguments), input);
}
using hosttest::lines;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<double> reals(const std::string &text) {
    const host::ParseResult p = host::parseExpression(text);
    EXPECT_TRUE(p.ok) << text.substr(0, 200) << ": " << p.message;
    std::vector<double> out;
    for (std::size_t i = 0; i < host::length(p.expr); ++i) out.push_back(host::elementAt(p.expr, i).real);
    return out;
}

std::vector<double> randomRow(int n, std::mt19937_64 &random) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> r(static_cast<std::size_t>(n));
    r[0] = 1.0;
    for (int k = 1; k < n; ++k) r[static_cast<std::size_t>(k)] = 0.4 * unit(random) / (1.0 * k * k);
    return r;
}

class HostData : public ::testing::Test {
protected:
    void SetUp() override {
        if (linkhost.empty() || inverseProgram.empty() || qformProgram.empty())
            FAIL() << "the path of a program under test is not set";
        char pattern[] = "/tmp/linkhost-data-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        if (!folder.empty()) runProcess({"/bin/rm", "-rf", folder});
    }
    std::string path(const std::string &name) const { return folder + "/" + name; }
    std::string file(const std::string &name, const std::string &bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    // Runs a Python snippet with NumPy as np and FOLDER as the folder; its standard output.
    std::string numpy(const std::string &code) {
        const Outcome o = runProcess({python, "-c", "import numpy as np\nFOLDER = '" + folder + "'\n" + code});
        EXPECT_EQ(o.exitValue, 0) << "NumPy (scripts/packages/base.txt) is needed here: " << o.err;
        return o.out;
    }
    std::string folder;
};

// ---- Input forms and data files ---------------------------------------------------------------

TEST_F(HostData, InputFormsInAFile) {
    const struct {
        const char *text;    // one expression, as it stands in the file
        const char *output;  // its line
    } cases[] = {
        {"TrenchM[{1.0, +0.5}, 1.*^-9]", inverse2.c_str()},
        {"TrenchM[{1.0,\n  0.5},\n  1.*^-9]", inverse2.c_str()},  // over lines while a bracket is open
        {"(* a comment *) TrenchM[{1.0, 0.5}, (* eps *) 1.*^-9]", inverse2.c_str()},
        {"(* a comment\n   over two lines *) {1, 2}", "{1, 2}"},
        {"\"a [ in a string\"", "\"a [ in a string\""},
        {"1.*^-400", "0."},
        {"f[1,\n", "$Failed"},                              // an empty line ends an open expression: an input error
        {"TrenchM[{1.0, 0.5}, 1.*^-9]", inverse2.c_str()},  // and the next one is read as usual
    };
    std::string text = "(* expressions for the test *)\n\n";
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        text += std::string(c.text) + "\n";
        expected.emplace_back(c.output);
    }
    const std::string input = file("in.txt", text);
    for (const bool fromStdin : {false, true}) {
        const Outcome o = fromStdin ? host({"-f", "-", inverseProgram}, text) : host({"-f", input, inverseProgram});
        EXPECT_EQ(o.exitValue, 3) << o.err;
        EXPECT_EQ(lines(o.out), expected) << o.out;
        EXPECT_TRUE(has(o.err, (fromStdin ? std::string("") : " in " + input) +
                                   " on line 12 at column 5: expected an expression"))
            << o.err;
    }
}

TEST_F(HostData, SymbolsBoundToFiles) {
    numpy("np.save(FOLDER + '/r.npy', np.array([1.0, 0.5]))\n"
          "np.save(FOLDER + '/z.npy', np.array([1.0, 1.0]))\n");
    const std::string text = file("z.txt", "# z\n1.0,\n 1  # the second\n");
    const Outcome o =
        host({"--let", "r=" + path("r.npy"), "--let", "z=" + path("z.npy"), "--let", "zt=" + text, "-e",
              "TrenchQFM[r, z, 1.*^-9]", "-e", "TrenchQFM[r, zt, 1.*^-9]", "-e", "{r, zt}", qformProgram});
    ASSERT_EQ(o.exitValue, 0) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), 3u) << o.out;
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(reals(got[0]).size(), 3u);
    EXPECT_NEAR(reals(got[0])[0], 4.0 / 3.0, 1e-15);
    EXPECT_EQ(got[2], "{{1., 0.5}, {1., 1.}}");
}

TEST_F(HostData, EachDataFileErrorStopsBeforeTheLaunch) {
    numpy("np.save(FOLDER + '/m.npy', np.zeros((2, 3)))\n"
          "np.save(FOLDER + '/i.npy', np.arange(3))\n"
          "np.save(FOLDER + '/f.npy', np.zeros(3, dtype=np.float32))\n"
          "np.save(FOLDER + '/b.npy', np.zeros(3, dtype='>f8'))\n");
    const std::string words = file("w.txt", "1 2 three\n");
    const std::string fakeNpy = file("t.npy", "1 2 3\n");
    const std::string gap = file("gap.txt", "1, 2\n3,,4\n");
    const std::string leading = file("lead.txt", "# values\n, 1 2\n");
    const std::string trailing = file("trail.txt", "1, 2,");
    const std::string raw = file("raw.txt", "1 \x1b[2J\xff\n");
    const struct {
        std::string let;
        std::string message;
    } cases[] = {
        {"r=" + path("m.npy"), "shape (2, 3); one dimension, (N,), is wanted"},
        {"r=" + path("i.npy"), "holds '<i8' values; float64 ('<f8', little-endian) is wanted"},
        {"r=" + path("f.npy"), "holds '<f4' values"},
        {"r=" + path("b.npy"), "holds '>f8' values"},
        {"r=" + words, "line 1: 'three' is not a number"},
        {"r=" + fakeNpy, "not a NumPy file"},
        {"r=" + gap, "line 2 at column 3: an empty field"},
        {"r=" + leading, "line 2 at column 1: an empty field"},
        {"r=" + trailing, "line 1 at column 5: an empty field"},
        {"r=" + raw, "line 1: '\\x1B[2J\\xFF' is not a number"},
        {"r=" + path("none.npy"), "No such file or directory"},
        {"1r=" + words, "--let wants NAME=FILE"},
        {"r=", "--let wants NAME=FILE"},
    };
    for (const auto &c : cases) {
        const Outcome o = host({"--let", c.let, "-e", "r", inverseProgram});
        EXPECT_EQ(o.exitValue, 2) << c.let;
        EXPECT_TRUE(has(o.err, c.message)) << o.err;
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// ---- Binary answers ---------------------------------------------------------------------------

TEST_F(HostData, OutputReadsBackWithNumPyBitForBit) {
    std::mt19937_64 random(14);
    const std::vector<double> r = randomRow(40, random), z = randomRow(40, random);
    std::string row = "{", zs = "{";
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (i > 0) {
            row += ", ";
            zs += ", ";
        }
        row += host::formatReal(r[i]);
        zs += host::formatReal(z[i]);
    }
    row += "}";
    zs += "}";
    const struct {
        std::string program;
        std::string expression;
    } calls[] = {
        {inverseProgram, "TrenchM[" + row + ", 1.*^-9]"},
        {qformProgram, "TrenchQFM[" + row + ", " + zs + ", 1.*^-9]"},
    };
    for (const auto &c : calls) {
        const Outcome text = host({"-e", c.expression, c.program});
        ASSERT_EQ(text.exitValue, 0) << text.err;
        const std::vector<double> expected = reals(lines(text.out).at(0));
        // Three expressions, numbered into the names: a list of reals, something else, a list again.
        const Outcome npy =
            host({"--output", path("a{}.npy"), "-e", c.expression, "-e", "x", "-e", c.expression, c.program});
        const Outcome raw = host({"--json", "--output", path("b.bin"), "-e", c.expression, c.program});
        ASSERT_EQ(npy.exitValue, 0) << npy.err;
        ASSERT_EQ(raw.exitValue, 0) << raw.err;
        const std::string count = std::to_string(expected.size());
        EXPECT_EQ(lines(npy.out), (std::vector<std::string>{"Written[\"" + path("a1.npy") + "\", " + count + "]", "x",
                                                            "Written[\"" + path("a3.npy") + "\", " + count + "]"}));
        EXPECT_EQ(raw.out, "{\"written\":\"" + path("b.bin") + "\",\"count\":" + count + "}\n");
        const std::string hex = numpy("for a in (np.load(FOLDER + '/a1.npy'), np.load(FOLDER + '/a3.npy'),\n"
                                      "          np.fromfile(FOLDER + '/b.bin', dtype='<f8')):\n"
                                      "    assert a.dtype == np.float64 and a.ndim == 1\n"
                                      "    print(' '.join(format(int(v), '016x') for v in a.view(np.uint64)))\n");
        std::string want;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &expected[i], sizeof bits);
            char piece[24];
            std::snprintf(piece, sizeof piece, "%s%016llx", i > 0 ? " " : "", static_cast<unsigned long long>(bits));
            want += piece;
        }
        EXPECT_EQ(lines(hex), (std::vector<std::string>{want, want, want})) << c.expression.substr(0, 40);
    }
}

TEST_F(HostData, AnAnswerThatCannotBeWrittenIsAnErrorLine) {
    for (const bool json : {false, true}) {
        std::vector<std::string> arguments = {
            "--output", path("missing/a.npy"), "-e", "TrenchM[{1.0, 0.5}, 1.*^-9]", "-e", "x", inverseProgram};
        if (json) arguments.insert(arguments.begin(), "--json");
        const Outcome o = host(arguments);
        EXPECT_EQ(o.exitValue, 3) << o.err;
        const std::vector<std::string> got = lines(o.out);
        ASSERT_EQ(got.size(), 2u) << o.out;
        EXPECT_EQ(got[0].rfind(json ? "{\"error\":\"cannot write " : "$Failed", 0), 0u) << got[0];
        EXPECT_EQ(got[1], json ? "{\"symbol\":\"x\"}" : "x");
        EXPECT_TRUE(has(o.err, "cannot write " + path("missing/a.npy") + ": No such file or directory")) << o.err;
    }
}

TEST_F(HostData, OrderTwentyThousandFromNpyFiles) {
    // 320 KB of data: no argument-length limit is involved, and the lists go on the link packed.
    numpy("n = 20000\n"
          "r = np.zeros(n); r[0] = 1.0; r[1:] = 0.4 / np.arange(1, n) ** 2\n"
          "np.save(FOLDER + '/r.npy', r)\n"
          "np.save(FOLDER + '/z.npy', np.cos(np.arange(n)))\n"
          "with open(FOLDER + '/call.txt', 'w') as f:\n"
          "    f.write('TrenchQFM[{' + ', '.join(repr(float(v)) for v in r) + '}, {' +\n"
          "            ', '.join(repr(float(v)) for v in np.cos(np.arange(n))) + '}, 1.*^-9]\\n')\n");
    const Outcome fromFiles = host(
        {"--let", "r=" + path("r.npy"), "--let", "z=" + path("z.npy"), "-e", "TrenchQFM[r, z, 1.*^-9]", qformProgram});
    ASSERT_EQ(fromFiles.exitValue, 0) << fromFiles.err;
    const std::vector<double> answer = reals(lines(fromFiles.out).at(0));
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[2], 0.0) << "status";
    EXPECT_TRUE(std::isfinite(answer[0]) && answer[0] > 0) << fromFiles.out;
    // The same call read as text from a file gives the same bits.
    const Outcome fromText = host({"-f", path("call.txt"), qformProgram});
    ASSERT_EQ(fromText.exitValue, 0) << fromText.err;
    EXPECT_EQ(fromText.out, fromFiles.out);
}

// ---- One line per expression, explanations, strictness, limits ---------------------------------

TEST_F(HostData, OneLinePerExpressionInEveryMode) {
    const std::string longSymbol(host::linkMaxNameBytes + 76, 's');
    const struct {
        std::string expression;
        const char *text;  // the line in text; in JSON an error object stands for $Failed
        const char *json;
    } cases[] = {
        {"TrenchM[{1.0, 0.5}, 1.*^-9]", nullptr, nullptr},
        {"{1 2}", "$Failed", "{\"error\":\"expected ',' or '}'\"}"},
        {"TrenchM[{1.0, 0.5}, 3000000000]", "$Failed", nullptr},
        {"TrenchM[{1.0, 0.5}, " + longSymbol + "]", "$Failed", nullptr},  // beyond the link's limit
        {longSymbol + "[1]", "$Failed", nullptr},
        {"?Nothing", "$Failed", "{\"error\":\"no usage message or definition for Nothing\"}"},
        {"TrenchM[{1.0, 0.5}, 1]", "TrenchM[{1., 0.5}, 1]", "{\"head\":\"TrenchM\",\"args\":[[1.0,0.5],1]}"},
        {"TrenchM[{1.0, 0.5}, 1.*^-9]", nullptr, nullptr},
    };
    std::string input;
    for (const auto &c : cases) input += c.expression + "\n";
    for (const bool json : {false, true}) {
        for (const int mode : {0, 1, 2}) {  // standard input, -f, -e
            std::vector<std::string> arguments;
            if (json) arguments.push_back("--json");
            if (mode == 1) arguments.insert(arguments.end(), {"-f", file("in.txt", input)});
            if (mode == 2)
                for (const auto &c : cases) arguments.insert(arguments.end(), {"-e", c.expression});
            arguments.push_back(inverseProgram);
            const Outcome o = host(arguments, mode == 0 ? input : "");
            EXPECT_EQ(o.exitValue, 3) << o.err;
            const std::vector<std::string> got = lines(o.out);
            ASSERT_EQ(got.size(), std::size(cases)) << "mode " << mode << ": " << o.out;
            for (std::size_t i = 0; i < got.size(); ++i) {
                const char *want = json ? cases[i].json : cases[i].text;
                if (cases[i].text == nullptr)
                    EXPECT_EQ(got[i], json ? inverse2Json : inverse2) << got[i];
                else if (want != nullptr)
                    EXPECT_EQ(got[i], want) << cases[i].expression.substr(0, 60);
                else
                    EXPECT_EQ(got[i].rfind(json ? "{\"error\":" : "$Failed", 0), 0u) << got[i].substr(0, 80);
            }
            // Nothing of a refused call went out: the program answered the last call in step.
            EXPECT_TRUE(has(o.err, "the link takes names of up to 1024; nothing was sent")) << o.err;
        }
    }
}

TEST_F(HostData, ReasonsForUnevaluatedCallsAndStrict) {
    const struct {
        const char *expression;
        const char *reason;
    } cases[] = {
        {"TrenchM[{1., 0.5}, 1]", "TrenchM[{1., 0.5}, 1]: argument 2 must be a real, got the integer 1"},
        {"TrenchMM[{1., 0.5}, 1.*^-9]", "TrenchMM is not installed; did you mean TrenchM?"},
        {"TrenchM[{1., 0.5}]", "2 arguments expected (TrenchM[r_List,EPS_Real]), 1 given"},
    };
    for (const auto &c : cases) {
        const Outcome lenient = host({"-e", c.expression, inverseProgram});
        EXPECT_EQ(lenient.exitValue, 0) << lenient.err;
        EXPECT_EQ(lenient.out, host::toText(host::parseExpression(c.expression).expr) + "\n");
        EXPECT_TRUE(has(lenient.err, c.reason)) << lenient.err;
        const Outcome strict =
            host({"--strict", "-e", c.expression, "-e", "TrenchM[{1.0, 0.5}, 1.*^-9]", inverseProgram});
        EXPECT_EQ(strict.exitValue, 3) << strict.err;
        EXPECT_EQ(strict.out, "$Failed\n" + inverse2 + "\n");
        EXPECT_TRUE(has(strict.err, c.reason)) << strict.err;
    }
    // A call that the program cannot take apart is answered $Failed, and linkhost says so.
    const Outcome failed = host({"-e", "TrenchM[{\"a\"}, 1.*^-9]", inverseProgram});
    EXPECT_EQ(failed.out, "$Failed\n");
    EXPECT_TRUE(has(failed.err, "toeplitz_inverse answered $Failed")) << failed.err;
}

// Exit values with and without --strict: an answer $Failed, a status other than 0 and a call left
// unevaluated fail only under --strict; a status other than 0 is named on standard error always.
TEST_F(HostData, StrictExitValues) {
    const struct {
        const char *expression;
        int lenient;
        int strict;
        const char *message;  // on standard error in both modes ("" for none)
    } cases[] = {
        {"TrenchM[{1.0, 0.5}, 1.*^-9]", 0, 0, ""},
        {"TrenchM[{2.0, 0.5}, 1.*^-9]", 0, 3, "linkhost: TrenchM: status 2: |r[0] - 1| > EPS\n"},
        {"TrenchM[{1.0, 1.0}, 1.*^-9]", 0, 3, "linkhost: TrenchM: status 1: the recursion broke down"},
        {"TrenchM[{\"a\"}, 1.*^-9]", 0, 3, "toeplitz_inverse answered $Failed: it could not take the call apart"},
        {"f[TrenchM[{1.0, 0.5}, 1.*^-9]]", 0, 3, ""},
        {"{1, 2}", 0, 0, ""},
    };
    for (const auto &c : cases) {
        const Outcome lenient = host({"-e", c.expression, inverseProgram});
        const Outcome strict = host({"--strict", "-e", c.expression, inverseProgram});
        EXPECT_EQ(lenient.exitValue, c.lenient) << c.expression << ": " << lenient.err;
        EXPECT_EQ(strict.exitValue, c.strict) << c.expression << ": " << strict.err;
        EXPECT_TRUE(has(lenient.err, c.message)) << lenient.err;
        EXPECT_TRUE(has(strict.err, c.message)) << strict.err;
        if (c.message[0] == '\0') {
            EXPECT_EQ(lenient.err, "");
        }
        EXPECT_EQ(lines(strict.out).size(), 1u) << strict.out;
    }
    // An order whose answer the link cannot carry is named as too large, with the limit.
    numpy("np.save(FOLDER + '/r.npy', np.r_[1.0, np.zeros(46340)])\n");
    const Outcome large = host({"--let", "r=" + path("r.npy"), "-e", "TrenchM[r, 1.*^-9]", inverseProgram});
    EXPECT_EQ(large.out, "$Failed\n");
    EXPECT_TRUE(has(large.err, "answered $Failed: too large: an answer of order 46341 is 2147488282 reals, more than "
                               "the link's limit of 2147483647 (order 46340 at most)"))
        << large.err;
}

// A failed write leaves the file as it was and nothing beside it: an existing file and a symbolic
// link (which stays a link) are written through a temporary file; a device is written in place and
// never removed. The system's reason is the one of the write that failed.
TEST_F(HostData, FailedWritesLeaveTheTargetAsItWas) {
    const std::string call = "TrenchM[{1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125}, 1.*^-9]";
    std::string big = "{1.0";  // an answer of 40 * 40 + 1 reals: 12808 bytes
    for (int k = 1; k < 40; ++k) big += ", 0.";
    big += "}";
    const std::string bigCall = "TrenchM[" + big + ", 1.*^-9]";
    file("old.npy", "old");
    file("target.npy", "old");
    ASSERT_EQ(::symlink("target.npy", path("link.npy").c_str()), 0);
    // A limit of 4 blocks of 512 bytes on every file that linkhost writes.
    const auto limited = [&](const std::string &output) {
        return runProcess({"/bin/sh", "-c", "ulimit -f 4; exec \"$0\" \"$@\"", linkhost, "--output", output, "-e",
                           bigCall, inverseProgram});
    };
    const auto read = [&](const std::string &name) {
        std::ifstream in(path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto entries = [&] { return runProcess({"/bin/ls", "-A", folder}).out; };
    const std::string before = entries();
    for (const char *name : {"old.npy", "link.npy"}) {
        const Outcome o = limited(path(name));
        EXPECT_EQ(o.exitValue, 3) << o.err;
        EXPECT_EQ(o.out, "$Failed\n");
        EXPECT_TRUE(has(o.err, "cannot write " + path(name) + ": File too large")) << o.err;
        EXPECT_EQ(read(name), "old") << name;
        EXPECT_EQ(entries(), before) << "nothing left beside " << name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path("link.npy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A write that succeeds through the link replaces what it leads to; the link stays.
    const Outcome through = host({"--output", path("link.npy"), "-e", call, inverseProgram});
    EXPECT_EQ(through.exitValue, 0) << through.err;
    ASSERT_EQ(::lstat(path("link.npy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read("target.npy").substr(0, 6), "\x93NUMPY");
    // A device that is full: written in place, never removed.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the device case needs root (mknod): skipped";
    }
    constexpr unsigned fullMajor = 1, fullMinor = 7;  // as /dev/full
    ASSERT_EQ(::mknod(path("full.npy").c_str(), S_IFCHR | 0600, makedev(fullMajor, fullMinor)), 0);
    const Outcome device = host({"--output", path("full.npy"), "-e", call, inverseProgram});
    EXPECT_EQ(device.exitValue, 3) << device.err;
    EXPECT_TRUE(has(device.err, "cannot write " + path("full.npy") + ": No space left on device")) << device.err;
    ASSERT_EQ(::stat(path("full.npy").c_str(), &st), 0) << "the device node is still there";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A file that --output replaces keeps its mode (a private file stays private); a new file takes the
// umask's; a loop of symbolic links is an error that leaves the links as they were.
TEST_F(HostData, ReplacedFilesKeepTheirModeAndLoopsAreRefused) {
    const std::string call = "TrenchM[{1.0, 0.5}, 1.*^-9]";
    file("private.npy", "old");
    ASSERT_EQ(::chmod(path("private.npy").c_str(), 0600), 0);
    file("shared.npy", "old");
    ASSERT_EQ(::chmod(path("shared.npy").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("private.npy", path("to-private.npy").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b.npy", path("loop-a.npy").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.npy", path("loop-b.npy").c_str()), 0);
    const auto mode = [&](const std::string &name) {
        struct stat st {};
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    };
    const struct {
        const char *target, *file;
        mode_t mode;
    } cases[] = {{"private.npy", "private.npy", 0600},
                 {"shared.npy", "shared.npy", 0640},
                 {"to-private.npy", "private.npy", 0600},
                 {"new.npy", "new.npy", 0644}};
    for (const auto &c : cases) {
        const Outcome o = runProcess({"/bin/sh", "-c", "umask 022; exec \"$0\" \"$@\"", linkhost, "--output",
                                      path(c.target), "-e", call, inverseProgram});
        EXPECT_EQ(o.exitValue, 0) << c.target << ": " << o.err;
        EXPECT_EQ(mode(c.file), c.mode) << c.target;
    }
    const Outcome loop = host({"--output", path("loop-a.npy"), "-e", call, inverseProgram});
    EXPECT_EQ(loop.exitValue, 3) << loop.err;
    EXPECT_TRUE(has(loop.err, "Too many levels of symbolic links")) << loop.err;
    struct stat st {};
    ASSERT_EQ(::lstat(path("loop-a.npy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
}

// A line longer than the stated limit is refused with its line number, and linkhost reads on.
TEST_F(HostData, ALineBeyondTheLimitIsRefusedAndTheNextAnswered) {
    const std::string input = std::string(67174400 + 1, ' ') + "\n" + "TrenchM[{1.0, 0.5}, 1.*^-9]\n";
    const Outcome o = host({inverseProgram}, input);
    EXPECT_EQ(o.exitValue, 3) << o.err;
    EXPECT_TRUE(has(o.err, "line 1: the expression is longer than 67174400 bytes")) << o.err;
    EXPECT_EQ(o.out, "$Failed\n" + std::string("{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, "
                                               "1.3333333333333333, 0.}\n"));
}

// Memory that runs out while a data file is read is an error with exit value 3, never an abort.
TEST_F(HostData, MemoryThatRunsOutIsAnError) {
    if (addressSanitized) GTEST_SKIP() << "a limit of address space leaves the address sanitizer no room";
    // 400 MB of zeros that take no room on disk, read under a 256 MiB limit of address space.
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (50000000,), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    const std::string lead = std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(header.size()) + '\0';
    const std::string name = file("sparse.npy", lead + header);
    ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(lead.size() + header.size() + 400000000)), 0);
    const Outcome o = runProcess({"/bin/sh", "-c", "ulimit -v 262144; exec \"$0\" \"$@\"", linkhost, "--let",
                                  "r=" + name, "-e", "r", inverseProgram});
    EXPECT_EQ(o.exitValue, 3) << o.err;
    EXPECT_TRUE(has(o.err, "out of memory for its values (50000000 reals, 382 MiB)")) << o.err;
    EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
}

TEST_F(HostData, MessagesShowCharactersAndSurviveNul) {
    const std::string input = std::string("{1, \xc3\x9c}\nf[\"a\", \0]\nTrenchM[{1.0, 0.5}, 1.*^-9]\n", 46);
    const Outcome o = host({"--json", inverseProgram}, input);
    EXPECT_EQ(o.exitValue, 3) << o.err;
    EXPECT_TRUE(has(o.err, "on line 1 at column 5: unexpected character '\xc3\x9c'")) << o.err;
    EXPECT_TRUE(has(o.err, "on line 2 at column 8: unexpected character U+0000")) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), 3u) << o.out;
    EXPECT_EQ(got[0], "{\"error\":\"unexpected character '\xc3\x9c'\"}");
    const Outcome bytes = host({"--json", "-e", "\"\xff\xc3\x9c\"", inverseProgram});
    EXPECT_EQ(bytes.out, "\"\\u00ff\xc3\x9c\"\n");
}

TEST_F(HostData, ConnectNamesAreCheckedLikeTheRestOfTheCommandLine) {
    const struct {
        const char *name;
        const char *message;
    } cases[] = {
        {"", "--connect: the name is empty"},
        {"127.0.0.1:", "--connect wants PORT or HOST:PORT"},
        {"127.0.0.1:99999", "--connect wants PORT or HOST:PORT"},
        {"localhost:http", "--connect wants PORT or HOST:PORT"},
        {":5", "--connect wants PORT or HOST:PORT"},
    };
    for (const auto &c : cases) {
        const Outcome o = host({"--connect", c.name});
        EXPECT_EQ(o.exitValue, 2) << c.name;
        EXPECT_TRUE(has(o.err, c.message)) << o.err;
    }
}

}  // namespace

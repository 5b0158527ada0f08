// SPDX-License-Identifier: BSD-3-Clause
// e2e_test.cpp: linkhost and the built programs as processes: the programs' documented answers,
// random well-conditioned rows checked against T and against a Cholesky factorisation in long double,
// unevaluated calls, input errors, the refusal, and programs that crash, never connect or are no link
// programs, each reported with a non-zero exit value and without a hang.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "host/host.h"
#include "run_process.h"

namespace {

using hosttest::Outcome;
using hosttest::runProcess;

// The paths are read once, during static initialisation and so before a test body runs. An empty
// string stands for a path that is not set, and the tests turn it into a failure instead of trying
// to launch an empty name.
const std::string linkhost = hosttest::environmentPath("LINKHOST");
const std::string inverseProgram = hosttest::environmentPath("TOEPLITZ_INVERSE");
const std::string qformProgram = hosttest::environmentPath("TOEPLITZ_QFORM");
const std::string fakeProgram = hosttest::environmentPath("HOST_FAKE_PROGRAM");

// FAIL() returns from the function it stands in, so this belongs directly in a test body, ahead of
// the first launch. In a helper it would end only the helper and the test would run on. The
// do-while makes it one statement that takes a semicolon.
#define REQUIRE_PROGRAM(path)                                                                                          \
    do {                                                                                                               \
        if (linkhost.empty() || (path).empty()) FAIL() << "the path of a program under test is not set";               \
    } while (0)

// Shares its name with the namespace host. That works because a name followed by :: is looked up
// among namespaces and types only, so host::Expr still means the namespace while host(...) means
// this function.
Outcome host(std::vector<std::string> arguments, const std::string &input = "") {
    return hosttest::runLinkhost(std::move(arguments), input);
}
using hosttest::lines;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning an Expr cannot do. After a failed parse the caller therefore still gets p.expr and
// goes on. The text is cut at 200 characters since an answer may hold tens of thousands of
// numbers.
host::Expr parsed(const std::string &text) {
    const host::ParseResult p = host::parseExpression(text);
    EXPECT_TRUE(p.ok) << text.substr(0, 200) << ": " << p.message;
    return p.expr;
}

// Takes the real member of each element without looking at the element's kind, so it suits only
// lists whose elements are all reals. Callers check the size of the result before they index into
// it.
std::vector<double> reals(const std::string &text) {
    const host::Expr e = parsed(text);
    std::vector<double> out;
    for (std::size_t i = 0; i < host::length(e); ++i) out.push_back(host::elementAt(e, i).real);
    return out;
}

// ---- The programs' documented answers ---------------------------------------------------------

struct AnswerCase {
    // One line of input, and below it the exact line expected on standard output; the comparison
    // is by text, so spacing and the form of a number such as 0. count.
    const char *input;
    const char *output;
};

TEST(HostExamples, TrenchMAnswers) {
    REQUIRE_PROGRAM(inverseProgram);
    // An answer is the inverse row by row, then the status. For {1.0, 0.5} the determinant is 1 -
    // 0.25 = 0.75, giving 1/0.75 = 1.333 and -0.5/0.75 = -0.667. A failure gives n*n zeros before
    // its status. With r[0] = 1.0000000001 the distance 1e-10 is within EPS and the answer is
    // digit for digit that of r[0] = 1. A negative EPS fails even a distance of 0.
    const AnswerCase cases[] = {
        {"TrenchM[{1.0, 0.5}, 1.*^-9]",
         "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}"},
        {"TrenchM[{1.5, 0.5}, 1.*^-9]", "{0., 0., 0., 0., 2.}"},
        {"TrenchM[{1.0, 1.0}, 1.*^-9]", "{0., 0., 0., 0., 1.}"},
        {"TrenchM[{1.0, 0.5}, -1.*^-9]", "{0., 0., 0., 0., 2.}"},
        {"TrenchM[{1.0000000001, 0.5}, 1.*^-9]",
         "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}"},
        {"TrenchM[{1, 0.5}, 1.*^-9]",  // integers in a list travel and are taken as reals
         "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}"},
    };
    // All cases go through one launch, one per line, so a case that left the link out of step
    // would also spoil the answers after it.
    std::string input;
    for (const AnswerCase &c : cases) input += std::string(c.input) + "\n";
    const Outcome o = host({inverseProgram}, input);
    ASSERT_EQ(o.exitValue, 0) << o.err;
    // Every status other than 0 is named, in the core's words.
    EXPECT_EQ(o.err, "linkhost: TrenchM: status 2: |r[0] - 1| > EPS\n"
                     "linkhost: TrenchM: status 1: the recursion broke down (a prediction error below EPS)\n"
                     "linkhost: TrenchM: status 2: |r[0] - 1| > EPS\n");
    const std::vector<std::string> got = lines(o.out);
    // Has to be an ASSERT: the loop below indexes cases by the number of output lines, and a
    // surplus line would read past the array.
    ASSERT_EQ(got.size(), std::size(cases)) << o.out;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].output) << cases[i].input;
}

TEST(HostExamples, TrenchQFMAnswers) {
    REQUIRE_PROGRAM(qformProgram);
    // The determinant of the 2 by 2 matrix with 1 on the diagonal and 0.5 beside it is 1 - 0.25 =
    // 0.75.
    const double l = std::log(0.75);
    // Each answer is S, ln det T and the status. For z = {1, 1} and r = {1, 0.5}, S is the sum of
    // the inverse's elements, 2 * 4/3 - 2 * 2/3 = 4/3. Unequal lengths are found before a wrong
    // r[0]: {2.0, 0.5} answers 3 with one element in z and 2 with two. A zero z gives S = 0 but
    // still the full ln det.
    const struct {
        const char *input;
        std::vector<double> answer;
    } cases[] = {
        {"TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]", {4.0 / 3.0, l, 0.0}},
        {"TrenchQFM[{1.0, 0.5}, {1.0}, 1.*^-9]", {0.0, 0.0, 3.0}},
        {"TrenchQFM[{}, {1.0}, 1.*^-9]", {0.0, 0.0, 3.0}},
        {"TrenchQFM[{1.0}, {}, 1.*^-9]", {0.0, 0.0, 3.0}},
        {"TrenchQFM[{2.0, 0.5}, {1.0, 2.0}, 1.*^-9]", {0.0, 0.0, 2.0}},
        {"TrenchQFM[{2.0, 0.5}, {1.0}, 1.*^-9]", {0.0, 0.0, 3.0}},
        {"TrenchQFM[{1.0, 1.0}, {1.0, 2.0}, 1.*^-9]", {0.0, 0.0, 1.0}},
        {"TrenchQFM[{1.0, 0.5}, {0.0, 0.0}, 1.*^-9]", {0.0, l, 0.0}},
        {"TrenchQFM[{1.0000000001, 0.5}, {1.0, 1.0}, 1.*^-9]", {4.0 / 3.0, l, 0.0}},
        {"TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, -1.*^-9]", {0.0, 0.0, 2.0}},
    };
    std::string input;
    for (const auto &c : cases) input += std::string(c.input) + "\n";
    const Outcome o = host({qformProgram}, input);
    ASSERT_EQ(o.exitValue, 0) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), std::size(cases)) << o.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::vector<double> values = reals(got[i]);
        ASSERT_EQ(values.size(), 3u) << got[i];
        // The tolerance is absolute near zero and relative for larger values. For 4/3 it is 4e-16
        // * 2.33 = 9.3e-16, about four units in the last place of a double; for an expected 0 it
        // is 4e-16.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(values[k], cases[i].answer[k], 4e-16 * (1 + std::fabs(cases[i].answer[k])))
                << cases[i].input << " -> " << got[i];
    }
}

TEST(HostExamples, JsonAnswersAndUsage) {
    REQUIRE_PROGRAM(inverseProgram);
    // Three kinds of result in JSON: an evaluated call becomes an array whose reals keep a decimal
    // point, a call with the integer 1 for EPS stays unevaluated and becomes an object with head
    // and args, and a usage query becomes an object of its own. The patterns are empty because the
    // definition belongs to TrenchM, not to Trench.
    const Outcome o = host(
        {"--json", "-e", "TrenchM[{1.0, 0.5}, 1.*^-9]", "-e", "TrenchM[{1, 2}, 1]", "-e", "?Trench", inverseProgram});
    ASSERT_EQ(o.exitValue, 0) << o.err;
    EXPECT_EQ(o.out, "[1.3333333333333333,-0.6666666666666666,-0.6666666666666666,1.3333333333333333,0.0]\n"
                     "{\"head\":\"TrenchM\",\"args\":[[1,2],1]}\n"
                     "{\"symbol\":\"Trench\",\"usage\":\"TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz "
                     "matrix\",\"patterns\":[]}\n");
}

TEST(HostExamples, InstallationAsListed) {
    REQUIRE_PROGRAM(qformProgram);
    // The strings are compared exactly as the program sends them, including the blank after the
    // opening brace of the template and the one that ends the usage text. The row is the number by
    // which a call names its function, as in the --raw-call tests.
    const Outcome j = host({"--list", "--json", qformProgram});
    ASSERT_EQ(j.exitValue, 0) << j.err;
    EXPECT_EQ(
        j.out,
        "{\"definition\":{\"pattern\":\"TrenchQFM[r_List,z_List,EPS_Real]\",\"template\":\"{ r,z,EPS}\",\"row\":0}}\n"
        "{\"usage\":{\"symbol\":\"TrenchQFM\",\"text\":\"TrenchQFM[r,z,EPS] - Takes arguments r,z and EPS and "
        "returns S and log(det) \"}}\n");
    const Outcome q = host({"--list", qformProgram});
    ASSERT_EQ(q.exitValue, 0) << q.err;
    EXPECT_EQ(q.out,
              "DefineExternal[\"TrenchQFM[r_List,z_List,EPS_Real]\", \"{ r,z,EPS}\", 0]\n"
              "TrenchQFM::usage = \"TrenchQFM[r,z,EPS] - Takes arguments r,z and EPS and returns S and log(det) \"\n");
    const Outcome m = host({"--list", inverseProgram});
    ASSERT_EQ(m.exitValue, 0) << m.err;
    EXPECT_EQ(m.out, "DefineExternal[\"TrenchM[r_List,EPS_Real]\", \"{ r,EPS }\", 0]\n"
                     "Trench::usage = \"TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz matrix\"\n");
    const Outcome u = host({"-e", "?TrenchQFM", qformProgram});
    ASSERT_EQ(u.exitValue, 0) << u.err;
    EXPECT_EQ(u.out, "TrenchQFM[r,z,EPS] - Takes arguments r,z and EPS and returns S and log(det) \n"
                     "TrenchQFM[r_List,z_List,EPS_Real]\n");
    // toeplitz_inverse gives its usage to Trench; TrenchM has its pattern only.
    const Outcome v = host({"-e", "?TrenchM", "-e", "?Trench", inverseProgram});
    ASSERT_EQ(v.exitValue, 0) << v.err;
    EXPECT_EQ(v.out, "TrenchM[r_List,EPS_Real]\n"
                     "TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz matrix\n");
}

TEST(HostExamples, UnevaluatedCallsPrintBack) {
    REQUIRE_PROGRAM(inverseProgram);
    // A call goes to the program only if its arguments match the installed pattern; otherwise it
    // is printed back, with reals in the form 1. for 1.0. TrenchQFM is not installed by this
    // program, so it stays as it is. In the last case the head f is unknown but the call inside it
    // is still evaluated.
    const AnswerCase cases[] = {
        {"TrenchM[{1, 2}, 1]", "TrenchM[{1, 2}, 1]"},  // 1 is an integer, not a real
        {"TrenchM[{1.0, 0.5}]", "TrenchM[{1., 0.5}]"},
        {"TrenchM[1.0, 1.0]", "TrenchM[1., 1.]"},
        {"TrenchQFM[{1.0}, {1.0}, 1.0]", "TrenchQFM[{1.}, {1.}, 1.]"},
        {"x", "x"},
        {"{1, \"two\", 3.}", "{1, \"two\", 3.}"},
        {"f[TrenchM[{1.0, 0.5}, 1.*^-9]]",
         "f[{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}]"},
    };
    std::string input;
    for (const AnswerCase &c : cases) input += std::string(c.input) + "\n";
    const Outcome o = host({inverseProgram}, input);
    ASSERT_EQ(o.exitValue, 0) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), std::size(cases)) << o.out;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].output) << cases[i].input;
}

TEST(HostExamples, CallPacketsOfTheWrongShapeAnswerFailed) {
    REQUIRE_PROGRAM(inverseProgram);
    // --raw-call sends a row and an argument list without matching a pattern, so these reach the
    // checks in the program itself. The good call comes last on purpose: it is answered correctly
    // only if each refused packet was read to its end. The -1 is taken as the value of the option,
    // not as another option.
    const Outcome o = host({"--raw-call",  "0",  "{{1.0, 0.5}}",              // one argument
                            "--raw-call",  "0",  "{{1.0, 0.5}, 1.*^-9, 1.}",  // three
                            "--raw-call",  "1",  "{{1.0, 0.5}, 1.*^-9}",      // row = table size
                            "--raw-call",  "-1", "{{1.0, 0.5}, 1.*^-9}",      // negative row
                            "--raw-call",  "0",  "Foo[{1.0, 0.5}, 1.*^-9]",   // not a List
                            "--raw-call",  "0",  "{\"a\", 1.*^-9}",           // an unreadable argument
                            "--raw-call",  "0",  "{{1.0, 0.5}, 1.*^-9}",      // and a good one afterwards
                            inverseProgram});
    ASSERT_EQ(o.exitValue, 0) << o.err;
    EXPECT_EQ(o.out, "$Failed\n$Failed\n$Failed\n$Failed\n$Failed\n$Failed\n"
                     "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}\n");
}

TEST(HostExamples, FrontEndRequestsAreRefusedAndServingGoesOn) {
    REQUIRE_PROGRAM(qformProgram);
    const std::string refusal = "EvaluatePacket[Module[{Set[me, $ParentLink]}, CompoundExpression[Set[$ParentLink, %], "
                                "Message[MessageName[$ParentLink, \"notfe\"], me], me]]]";
    // Builds the expected refusal by putting the printed request in the place of the one % in the
    // text, so the expected output shows that the request comes back whole, whether a symbol, a
    // nested expression or a string.
    auto with = [&](const std::string &x) {
        std::string r = refusal;
        r.replace(r.find('%'), 1, x);
        return r;
    };
    // The options act in the order given. The message 7,3 leaves no line in the output, and the
    // two calls around the last request must still be answered; their status 3 comes from the
    // unequal lengths of r and z. The time limit turns a reply that never comes into an error.
    const Outcome o = host({"--call-timeout", "20", "--front-end", "x", "--front-end", "f[1, {2.5}]", "--message",
                            "7,3", "-e", "TrenchQFM[{1.0, 0.5}, {1.0}, 1.*^-9]", "--front-end", "\"s\"", "-e",
                            "TrenchQFM[{1.0, 0.5}, {1.0}, 1.*^-9]", "-v", qformProgram});
    ASSERT_EQ(o.exitValue, 0) << o.err;
    EXPECT_EQ(o.out, with("x") + "\n" + with("f[1, {2.5}]") + "\n{0., 0., 3.}\n" + with("\"s\"") + "\n{0., 0., 3.}\n");
    EXPECT_NE(o.err.find("ended with exit value 0"), std::string::npos) << o.err;
}

TEST(HostExamples, OverTcpAsOverAnInheritedSocket) {
    REQUIRE_PROGRAM(inverseProgram);
    // The answer alone would not tell which transport was used; -v adds the line about waiting on
    // a loopback port, which is checked below.
    const Outcome o = host({"--tcp", "-v", "-e", "TrenchM[{1.0, 0.5}, 1.*^-9]", inverseProgram});
    ASSERT_EQ(o.exitValue, 0) << o.err;
    EXPECT_EQ(o.out, "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}\n");
    EXPECT_NE(o.err.find("waiting on 127.0.0.1:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("ended with exit value 0"), std::string::npos) << o.err;
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. Binary mode and a std::string keep the NUL bytes that separate entries there. A file
// that cannot be opened gives an empty string.
std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A TCP launch hands the program its key in its environment, which only its user can read, and never
// on its command line, which every local user can read. Rogue peers: host.keyed.* (rogue_peers.py).
TEST(HostExamples, TcpLaunchKeepsTheKeyOffTheCommandLine) {
    REQUIRE_PROGRAM(inverseProgram);
    host::SessionOptions options;
    options.transport = host::Transport::tcp;
    std::string error;
    std::unique_ptr<host::Session> s = host::Session::launch({inverseProgram}, options, error);
    ASSERT_NE(s, nullptr) << error;
    // Comes before the reads from /proc: once the installation has arrived, the process is surely
    // running the program, so its command line and environment are the ones the launch gave it.
    ASSERT_TRUE(s->install()) << s->error();
    const std::string proc = "/proc/" + std::to_string(s->pid());
    const std::string commandLine = readWhole(proc + "/cmdline"), environment = readWhole(proc + "/environ");
    const std::string variable = std::string(ML_KEY_VARIABLE) + "=";
    const std::size_t at = environment.find(variable);
    ASSERT_NE(at, std::string::npos);
    // Entries in environ end with a NUL, so the key runs from just behind the equals sign to the
    // next NUL. The length is that end minus the start of the entry minus the length of the name
    // with its equals sign.
    const std::string key = environment.substr(at + variable.size(), environment.find('\0', at) - at - variable.size());
    EXPECT_EQ(key.size(), 64u);
    // Shows that the command line was really read. Without this, an empty string from a failed
    // read would let the two checks for absence below pass.
    EXPECT_NE(commandLine.find("-linkname"), std::string::npos);
    EXPECT_EQ(commandLine.find(key), std::string::npos);
    EXPECT_EQ(commandLine.find(ML_KEY_VARIABLE), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &info), 0);
    // The mask 077 keeps the permission bits of group and others, so a mode of 0400 gives 0 and
    // 0440 would give 040.
    EXPECT_EQ(info.st_mode & 077, 0u) << "the environment is private to the program's user";
    EXPECT_TRUE(s->stop().ended);
}

// The TCP port on which process pid listens, from /proc; 0 while it does not listen yet.
int listeningPort(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = ::opendir(fdDir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            // readlink writes no terminating NUL. The zeroed buffer and the size less one make
            // sure there is one for strncmp and strlen.
            char target[256] = {};
            const std::string path = fdDir + "/" + entry->d_name;
            // A socket's link reads like socket:[12345]. The prefix is 8 characters and the
            // closing bracket one more, so of these 14 characters the 14 - 9 = 5 digits starting
            // at position 8 are kept.
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.emplace_back(target + 8, std::strlen(target) - 9);
        }
        ::closedir(dir);
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Drops the line of column headings.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The columns must be read in this order to reach the inode, the tenth. The values not
        // used later are read just to get past them.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A") continue;  // listening
        // The local address is written as hexadecimal address, colon, hexadecimal port, so a port
        // field of 1F90 is converted with base 16 to 8080.
        for (const std::string &mine : inodes)
            if (mine == inode) return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return 0;
}

TEST(HostExamples, AttachesToAListeningProgram) {
    REQUIRE_PROGRAM(inverseProgram);
    pid_t pid = 0;
    // argv points into these strings, so they have to live until the spawn. The array below has
    // one element more than there are words, and that last null pointer ends the list as
    // posix_spawn requires.
    std::string words[] = {inverseProgram, "-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "0"};
    char *argv[std::size(words) + 1] = {};
    for (std::size_t i = 0; i < std::size(words); ++i) argv[i] = words[i].data();
    // posix_spawn returns the error number itself rather than -1, so 0 is the only success.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int port = 0;
    // No event tells when the program listens: look, with a generous limit.
    for (int tries = 0; tries < 3000 && (port = listeningPort(pid)) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Done before the ASSERT, which leaves the test at once and would otherwise let the listening
    // program run on.
    if (port == 0) ::kill(pid, SIGKILL);
    ASSERT_NE(port, 0);
    const Outcome o = host({"-e", "TrenchM[{1.0, 0.5}, 1.*^-9]", "--connect", "127.0.0.1:" + std::to_string(port)});
    // The child is waited for before the results are checked, because a failed ASSERT returns and
    // would leave it unreaped. The order also shows that the program ends by itself once linkhost
    // is done with it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(o.exitValue, 0) << o.err;
    EXPECT_EQ(o.out, "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}\n");
    // The exit value means something only for a process that exited, hence an ASSERT before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Random well-conditioned rows -------------------------------------------------------------

// A first row with r[0] = 1 and sum |r[k]| <= s/2 for k >= 1, so that T is diagonally dominant and its
// condition number is at most (1 + s) / (1 - s).
constexpr double dominance = 0.8;
std::vector<double> randomRow(int n, std::mt19937_64 &random) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> r(static_cast<std::size_t>(n));
    r[0] = 1.0;
    double sum = 0;
    // Draws n - 1 numbers that shrink as 1/k^2 and adds up their sizes; the next loop scales them
    // so that the sizes sum to dominance / 2 = 0.4. Raw values 0.5 and -0.1 have the sum 0.6 and
    // become 0.333 and -0.067. A row of T meets each r[k] at most twice, so its elements off the
    // diagonal sum to at most 0.8 in size.
    for (int k = 1; k < n; ++k) sum += std::fabs(r[static_cast<std::size_t>(k)] = unit(random) / (k * k));
    for (int k = 1; k < n && sum > 0; ++k) r[static_cast<std::size_t>(k)] *= dominance / 2 / sum;
    return r;
}

// Thirteen chosen sizes and twelve drawn ones, 2 plus a remainder from 0 to 198 and so from 2 to
// 200. The generator is seeded afresh in each call, so both random tests get the same sizes.
std::vector<int> sizes() {
    std::vector<int> n = {2, 3, 4, 5, 8, 13, 31, 64, 100, 127, 150, 199, 200};
    std::mt19937_64 random(7);
    for (int k = 0; k < 12; ++k) n.push_back(2 + static_cast<int>(random() % 199));
    return n;
}

// The tests compare answers with results computed from the original doubles, so a digit lost here
// would be counted as an error of the program. An empty vector gives {}.
std::string listText(const std::vector<double> &v) {
    std::string out = "{";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i > 0 ? ", " : "") + host::formatReal(v[i]);
    return out + "}";
}

// With dominance 0.8 this is 1.8 / 0.2 = 9: the eigenvalues of T lie between 0.2 and 1.8.
double conditionBound() { return (1 + dominance) / (1 - dominance); }

TEST(HostRandom, TrenchMTimesTIsTheIdentity) {
    REQUIRE_PROGRAM(inverseProgram);
    std::mt19937_64 random(20261222);
    std::vector<std::vector<double>> rows;
    std::string input;
    for (const int n : sizes()) {
        // The rows are kept as well as sent, because the answers can be checked only after the
        // whole batch has run.
        rows.push_back(randomRow(n, random));
        input += "TrenchM[" + listText(rows.back()) + ", 1.*^-9]\n";
    }
    const Outcome o = host({inverseProgram}, input);
    ASSERT_EQ(o.exitValue, 0) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), rows.size());
    double worstShare = 0;  // of the tolerance, over every case
    for (std::size_t c = 0; c < rows.size(); ++c) {
        const std::vector<double> &r = rows[c];
        const int n = static_cast<int>(r.size());
        const std::vector<double> b = reals(got[c]);
        // An ASSERT because the loops below index up to n*n - 1. For n = 200 the answer has 40001
        // elements, the last being the status.
        ASSERT_EQ(b.size(), static_cast<std::size_t>(n * n + 1)) << "n = " << n;
        EXPECT_EQ(b.back(), 0.0) << "status, n = " << n;
        // For n = 200 this is 200 * 9 * 2.22e-16, about 4e-13.
        const double tolerance = n * conditionBound() * 2.220446049250313e-16;  // n eps cond(T)
        double worst = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // Element (i, j) of B times T. T is never built: its element (k, j) is r[|k - j|].
                // Summing in long double keeps the rounding of the check itself small beside the
                // error being measured, where that type is wider than double.
                long double sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += static_cast<long double>(b[static_cast<std::size_t>(i * n + k)]) *
                           r[static_cast<std::size_t>(std::abs(k - j))];
                worst = std::max(worst, static_cast<double>(std::fabs(sum - (i == j ? 1.0L : 0.0L))));
            }
        EXPECT_LE(worst, tolerance) << "n = " << n;
        worstShare = std::max(worstShare, worst / tolerance);
    }
    std::printf("largest |BT - I| element: %.3g of its tolerance\n", worstShare);
}

// S = z'T^-1 z and ln det T from T = L L' in long double.
void cholesky(const std::vector<double> &r, const std::vector<double> &z, long double &s, long double &logDet) {
    const std::size_t n = r.size();
    std::vector<long double> l(n * n, 0.0L);
    logDet = 0;
    // Goes column by column: column j needs the columns before it complete, and its diagonal
    // element before the ones below it, which are divided by it.
    for (std::size_t j = 0; j < n; ++j) {
        long double d = r[0];
        for (std::size_t k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
        const long double root = std::sqrt(d);
        l[j * n + j] = root;
        // det T is the square of the product of L's diagonal, so each diagonal element adds twice
        // its logarithm. Adding logarithms also avoids the underflow a long product could run
        // into.
        logDet += 2 * std::log(root);
        for (std::size_t i = j + 1; i < n; ++i) {
            long double v = r[i - j];
            for (std::size_t k = 0; k < j; ++k) v -= l[i * n + k] * l[j * n + k];
            l[i * n + j] = v / root;
        }
    }
    std::vector<long double> y(n);
    s = 0;
    // Solves L y = z from the top down. Since T^-1 = L'^-1 L^-1, S is the sum of the squares of y
    // and no second solve with L' is needed.
    for (std::size_t i = 0; i < n; ++i) {
        long double v = z[i];
        for (std::size_t k = 0; k < i; ++k) v -= l[i * n + k] * y[k];
        y[i] = v / l[i * n + i];
        s += y[i] * y[i];
    }
}

TEST(HostRandom, TrenchQFMAgreesWithCholesky) {
    REQUIRE_PROGRAM(qformProgram);
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<std::vector<double>> rows, zs;
    std::string input;
    // The row and its z are drawn from one generator in turn, so a change in the number of draws
    // for one case changes all the cases after it.
    for (const int n : sizes()) {
        rows.push_back(randomRow(n, random));
        std::vector<double> z(static_cast<std::size_t>(n));
        for (double &v : z) v = unit(random);
        zs.push_back(z);
        input += "TrenchQFM[" + listText(rows.back()) + ", " + listText(z) + ", 1.*^-9]\n";
    }
    const Outcome o = host({"--json", qformProgram}, input);  // the JSON path, read back with strtod
    ASSERT_EQ(o.exitValue, 0) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), rows.size());
    double worstShare = 0;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        const int n = static_cast<int>(rows[c].size());
        double answer[3] = {};
        // Three conversions are required, so an unevaluated call or $Failed stops the test here
        // instead of being compared as zeros.
        ASSERT_EQ(std::sscanf(got[c].c_str(), "[%lf,%lf,%lf]", &answer[0], &answer[1], &answer[2]), 3) << got[c];
        long double s = 0, logDet = 0;
        cholesky(rows[c], zs[c], s, logDet);
        const double tolerance = n * conditionBound() * 2.220446049250313e-16;  // n eps cond(T)
        EXPECT_EQ(answer[2], 0.0) << "n = " << n;
        // S is measured relative to its own size, which is above zero for a positive definite T
        // and a z that is not zero. The logarithm below gets 1 added to its size because it can be
        // close to 0, where a purely relative limit would be too strict.
        EXPECT_LE(std::fabs(answer[0] - static_cast<double>(s)), tolerance * std::fabs(static_cast<double>(s)))
            << "n = " << n;
        EXPECT_LE(std::fabs(answer[1] - static_cast<double>(logDet)),
                  tolerance * (1 + std::fabs(static_cast<double>(logDet))))
            << "n = " << n;
        worstShare =
            std::max({worstShare,
                      std::fabs(answer[0] - static_cast<double>(s)) / (tolerance * std::fabs(static_cast<double>(s))),
                      std::fabs(answer[1] - static_cast<double>(logDet)) /
                          (tolerance * (1 + std::fabs(static_cast<double>(logDet))))});
    }
    std::printf("largest difference from Cholesky: %.3g of its tolerance\n", worstShare);
}

// ---- Input errors and the command line --------------------------------------------------------

TEST(HostCli, InputErrorsNameThePositionAndSendNothing) {
    REQUIRE_PROGRAM(inverseProgram);
    // Seven lines go in and six come out, as the blank one prints nothing but still counts in the
    // line numbers. The first line has 26 characters, so its missing bracket is reported at column
    // 27, just past the end; in {1 2} column 4 is the digit 2.
    const Outcome o = host({"-v", inverseProgram}, "TrenchM[{1.0, 0.5}, 1.*^-9\n"
                                                   "\n"
                                                   "TrenchM[{1.0, 0.5}, 1.*^-9]\n"
                                                   "{1 2}\n"
                                                   "TrenchM[{1.0, 0.5}, 3000000000]\n"
                                                   "?Nothing\n"
                                                   "TrenchM[{1.0, 0.5}, 1.*^-9]\n");
    // Exit value 3 says that some input was in error although the program itself ran and ended
    // normally.
    EXPECT_EQ(o.exitValue, 3) << o.err;
    // Nothing went out for the lines in error, each of which prints $Failed, so that the output lines
    // up with the input; the program answers the calls around them in step.
    const std::string answer =
        "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}\n";
    EXPECT_EQ(o.out, "$Failed\n" + answer + "$Failed\n$Failed\n$Failed\n" + answer);
    EXPECT_NE(o.err.find("input error on line 1 at column 27: expected ']', found the end of the input"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("input error on line 4 at column 4: expected ',' or '}'"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("input error on line 5: the integer 3000000000 does not fit"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("input error on line 6: no usage message or definition for Nothing"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("ended with exit value 0"), std::string::npos) << o.err;
}

// --new-key writes a fresh key into a new owner-only file, and never over an existing one.
TEST(HostCli, NewKeyFile) {
    // No program is launched here, so only the path of linkhost is needed.
    if (linkhost.empty()) FAIL() << "LINKHOST is not set";
    // The process id keeps test runs side by side apart. A file left by an earlier run with the
    // same id is removed first, since --new-key would refuse to write over it.
    const std::string file = ::testing::TempDir() + "linkhost_key_" + std::to_string(::getpid());
    ::unlink(file.c_str());
    const Outcome made = host({"--new-key", file});
    ASSERT_EQ(made.exitValue, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = readWhole(file);
    // The file holds 64 lower-case hexadecimal digits and one character after them: the first
    // character that is not such a digit must be at position 64, the last of the 65.
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u) << text;
    // The second run must fail and leave the first key as it was, which the comparison with the
    // saved text shows.
    const Outcome again = host({"--new-key", file});
    EXPECT_EQ(again.exitValue, 1);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    EXPECT_EQ(readWhole(file), text);
    ::unlink(file.c_str());
}

TEST(HostCli, HelpAndWrongCommandLines) {
    if (linkhost.empty()) FAIL() << "LINKHOST is not set";
    const Outcome help = host({"--help"});
    EXPECT_EQ(help.exitValue, 0);
    for (const char *option : {"-e EXPR",
                               "-f FILE",
                               "--let NAME=FILE",
                               "--output FILE",
                               "--strict",
                               "(* like this *)",
                               ".npy",
                               "{}",
                               "--connect NAME",
                               "--tcp",
                               "--list",
                               "--json",
                               "--timeout",
                               "--call-timeout",
                               "--stop-timeout",
                               "--raw-call",
                               "--front-end",
                               "--message",
                               "--verbose",
                               "--help",
                               "?Name",
                               "Usage: linkhost",
                               "Exit status:",
                               "--unkeyed",
                               "--key-file",
                               "--new-key",
                               "ML32I2_KEY"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Each of these must end with 2 and a single line of explanation. Names such as x and prog
    // need not exist, because the command line is rejected before a launch is tried; a failed
    // launch would give 1.
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{}, "no PROGRAM given"},
        {{"--bogus", "x"}, "unknown option --bogus"},
        {{"-e"}, "-e needs a value"},
        {{"--timeout", "0", "x"}, "--timeout wants a number of seconds"},
        {{"--raw-call", "one", "{}", "x"}, "--raw-call wants an integer"},
        {{"--connect", "127.0.0.1:1", "prog"}, "give one of PROGRAM, --connect NAME and --listen NAME"},
        {{"--listen", "70000"}, "--listen wants PORT or HOST:PORT with a port from 0 to 65535"},
        {{"--connect", ""}, "the name is empty"},
        {{"-f", "/nonexistent/input", "prog"}, "-f /nonexistent/input: No such file"},
        {{"--output", "", "prog"}, "--output: the file name is empty"},
    };
    for (const auto &c : cases) {
        const Outcome o = host(c.arguments);
        EXPECT_EQ(o.exitValue, 2) << c.message;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    }
}

// ---- Programs that fail -----------------------------------------------------------------------

struct FailureCase {
    std::vector<std::string> arguments;  // FAKE stands for the fake program
    const char *message;                 // a part of the one line on standard error
};

// Checks one failure from outside: linkhost ended by itself, with exit value 1, one line on
// standard error and within 30 s. These are EXPECTs, so every property is checked even if one
// fails, and they carry the message because a failure is reported at a line of this helper, not of
// the table.
void expectReported(const FailureCase &c) {
    std::vector<std::string> arguments;
    for (const std::string &a : c.arguments) arguments.push_back(a == "FAKE" ? fakeProgram : a);
    const Outcome o = host(arguments);
    EXPECT_FALSE(o.killed) << c.message;
    EXPECT_EQ(o.exitValue, 1) << c.message << ": " << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_LT(o.seconds, 30.0) << c.message;
}

TEST(HostFailures, ProgramsThatNeverServe) {
    REQUIRE_PROGRAM(fakeProgram);
    // Crash and silence are tried over both transports, since linkhost waits differently for a
    // connection over TCP. The silent cases set a limit of 1 s to stay short, and the 20 s for
    // garbage are below the 30 s that expectReported allows, so running into that limit would show
    // as the wrong message.
    const FailureCase cases[] = {
        {{"FAKE", "crash"}, "died of signal 11 (Segmentation fault) while connecting"},
        {{"FAKE", "exit0"}, "ended with exit value 0 while connecting"},
        {{"--timeout", "1", "FAKE", "silent"}, "did not connect and install within 1 s"},
        {{"--tcp", "--timeout", "1", "FAKE", "silent"}, "did not connect and install within 1 s"},
        {{"--tcp", "FAKE", "crash"}, "died of signal 11 (Segmentation fault) while connecting"},
        {{"--timeout", "20", "FAKE", "garbage"}, "the link handshake failed (is it a link program?)"},
        {{"/nonexistent/program"}, "cannot launch /nonexistent/program: no such file"},
        {{"no-such-program-anywhere"}, "cannot launch no-such-program-anywhere: no such program in "},
        {{"--connect", "192.0.2.1:5"}, "loopback only"},
        {{"--connect", "127.0.0.1.invalid:5"}, "cannot resolve 127.0.0.1.invalid"},  // the address counts, not the text
    };
    for (const FailureCase &c : cases) expectReported(c);
}

TEST(HostFailures, ProgramsThatFailLater) {
    REQUIRE_PROGRAM(fakeProgram);
    // Boom alone is no call, so in the second case it is the program's own exit value 3 that is
    // reported, while linkhost returns 1. The deaf program is met twice: with x only the stop goes
    // unanswered, with Boom[2] the call does, and then a single line must name the call although
    // the stop fails too.
    const FailureCase cases[] = {
        {{"-e", "Boom[1]", "FAKE", "crash-on-call"}, "died of signal 6 (Aborted) while answering"},
        {{"-e", "Boom", "FAKE", "exit3"}, "ended with exit value 3"},
        {{"--stop-timeout", "1", "-e", "x", "FAKE", "deaf"}, "did not end within 1 s of message code 1; killed"},
        {{"--call-timeout", "1", "--stop-timeout", "1", "-e", "Boom[2]", "FAKE", "deaf"}, "did not answer within 1 s"},
    };
    for (const FailureCase &c : cases) expectReported(c);
}

TEST(HostFailures, LaunchedProgramsInheritNoOtherDescriptor) {
    REQUIRE_PROGRAM(fakeProgram);
    for (const bool tcp : {false, true}) {
        std::vector<std::string> arguments = {"-e", "?Boom", fakeProgram, "fds"};
        // Options for linkhost have to stand before the program's path, as the words after the
        // path are the program's own.
        if (tcp) arguments.insert(arguments.begin(), "--tcp");
        const Outcome o = host(arguments);
        EXPECT_EQ(o.exitValue, 0) << o.err;
        // The usage text must end right after "extra: ", so a descriptor listed there would make
        // the comparison fail. It is checked per transport because each one opens different
        // descriptors in linkhost.
        EXPECT_EQ(o.out, "extra: \nBoom[x_]\n") << (tcp ? "over TCP" : "inherited");
    }
}

// Keeps the packed lists of a reply with the link, for takeRealLists.
class KeepLists : public host::ReplyVisitor {
public:
    // Returning true leaves the lists with the session until takeRealLists is called. The other
    // callbacks do nothing: the tests need a visitor that accepts a reply of whatever form, not
    // its values.
    bool keepsRealLists() const override { return true; }
    void integer(int) override {}
    void real(double) override {}
    void realList(const double *, int) override { ++lists; }
    void string(std::string_view) override {}
    void symbol(std::string_view) override {}
    void beginNormal(std::string_view, int) override {}
    void endNormal() override {}
    int lists = 0;
};

TEST(HostExamples, RealListsTakenOutOfAReplyOutliveTheSession) {
    REQUIRE_PROGRAM(inverseProgram);
    std::string error;
    auto session = host::Session::launch({inverseProgram}, host::SessionOptions{}, error);
    // The first operand guards the second: after a failed launch session is null and install must
    // not be called.
    ASSERT_TRUE(session && session->install()) << error;
    KeepLists visitor;
    const std::vector<host::Expr> arguments = {host::makeRealList({1.0, 0.5}), host::makeReal(1e-9)};
    // Sends to row 0 directly, without matching a pattern. The reply has to be received in full
    // before its lists can be taken.
    ASSERT_TRUE(session->sendCall(0, arguments) && session->receiveReply(visitor)) << session->error();
    std::vector<std::shared_ptr<host::RealList>> lists = session->takeRealLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(session->takeRealLists().empty());  // handed over once
    EXPECT_TRUE(session->stop().text.empty());
    // Destroys the session before the data is read, so the comparison below succeeds only if the
    // list keeps its own memory alive.
    session.reset();
    const std::vector<double> expected = {4.0 / 3, -2.0 / 3, -2.0 / 3, 4.0 / 3, 0.0};
    ASSERT_EQ(lists[0]->size(), 5);
    EXPECT_EQ(std::vector<double>(lists[0]->data(), lists[0]->data() + 5), expected);
}

TEST(HostFailures, AnInterruptAbandonsAWaitAndTheStopKills) {
    REQUIRE_PROGRAM(fakeProgram);
    const auto start = std::chrono::steady_clock::now();
    host::SessionOptions options;
    // Becomes true 300 ms after the start and stays true, like an interrupt that is not taken
    // back. It refers to start, which is declared before the session and so outlives it.
    options.interrupted = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    std::string error;
    auto session = host::Session::launch({fakeProgram, "deaf"}, options, error);  // never answers, never stops
    ASSERT_TRUE(session) << error;
    // On a slow machine the 300 ms may pass during the installation. Then the wait for a reply
    // cannot be tested, and the test is skipped rather than failed.
    if (!session->install()) GTEST_SKIP() << "installed after the interrupt: " << session->error();
    KeepLists visitor;
    ASSERT_TRUE(session->sendCall(0, {host::makeInteger(1)}));
    EXPECT_FALSE(session->receiveReply(visitor));
    EXPECT_EQ(session->error(), "host_fake_program: interrupted while answering");
    EXPECT_TRUE(session->interrupted());
    EXPECT_FALSE(session->healthy());
    // After an interrupt the session cannot go on, but the process still has to be ended. The
    // program ignores the request to stop, so the limit decides when it is killed.
    const host::StopResult stopped = session->stop(host::interruptStopLimitMs);
    EXPECT_NE(stopped.text.find("did not end within 1 s of message code 1; killed"), std::string::npos) << stopped.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(HostFailures, ARefusalTooLargeToHoldIsAnErrorAndServingGoesOn) {
    REQUIRE_PROGRAM(fakeProgram);
    // The order of the requests matters: Boom[1] is answered with ok only if the oversized refusal
    // was read past completely. The refusal itself prints $Failed and makes the exit value 3, as
    // an input error does.
    const Outcome o = host({"--front-end", "x", "-e", "Boom[1]", fakeProgram, "huge-refusal"});
    EXPECT_EQ(o.exitValue, 3) << o.err;
    EXPECT_EQ(o.out, "$Failed\nok\n");
    EXPECT_NE(o.err.find("too large to hold"), std::string::npos) << o.err;
}

TEST(HostFailures, UsageOfAFakeProgram) {
    REQUIRE_PROGRAM(fakeProgram);
    // The usage and the pattern come from the installation, and Boom without arguments evaluates
    // to itself, so all three lines are printed. The exit value is 1 only because the program then
    // ends with 3.
    const Outcome o = host({"-e", "?Boom", "-e", "Boom", fakeProgram, "exit3"});
    EXPECT_EQ(o.out, "Boom[x] ends the program\nBoom[x_]\nBoom\n");
    EXPECT_EQ(o.exitValue, 1);
}

}  // namespace

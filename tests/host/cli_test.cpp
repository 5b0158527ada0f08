// SPDX-License-Identifier: BSD-3-Clause
// cli_test.cpp: linkhost driven as another program drives it: an answer read back before standard
// input closes, requests to end (SIGINT, SIGTERM, SIGHUP, a second Ctrl-C) in the middle of a call
// with no program left behind, answers that forge names, and a listening link on port 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string linkhost = hosttest::environmentPath("LINKHOST");
const std::string fakeProgram = hosttest::environmentPath("HOST_FAKE_PROGRAM");
const std::string inverseProgram = hosttest::environmentPath("TOEPLITZ_INVERSE");

constexpr int lineLimitMs = 20000;  // for one line to arrive, far above what it takes
const std::string inverse2 = "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}";

// A process with its standard input, output and error on pipes, read line by line as they arrive.
class Driven {
public:
    explicit Driven(std::vector<std::string> command) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char *> argv;
        for (std::string &w : command) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input = in[1];
        fds[0] = out[0];
        fds[1] = err[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~Driven() {
        closeInput();
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const int fd : fds) ::close(fd);
    }
    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }
    void write(const std::string &text) { ASSERT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size())); }
    void closeInput() {
        if (input >= 0) ::close(input);
        input = -1;
    }
    // The next line of standard output (stream 0) or error (1); empty with got false on a time-out
    // or the end.
    std::string line(int stream, bool &got, int limitMs = lineLimitMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const std::size_t newline = buffered[stream].find('\n');
            if (newline != std::string::npos) {
                std::string l = buffered[stream].substr(0, newline);
                buffered[stream].erase(0, newline + 1);
                got = true;
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !pump(static_cast<int>(left))) {
                got = false;
                return "";
            }
        }
    }
    // The first line of standard error that holds part, skipping others.
    std::string errorLineWith(const std::string &part) {
        for (bool got = true; got;) {
            const std::string l = line(1, got);
            if (l.find(part) != std::string::npos) return l;
        }
        return "";
    }
    // The exit value (128 + signal), -1 when it did not end within the limit.
    int wait(int limitMs = lineLimitMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        int status = 0;
        while (Clock::now() < deadline) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pump(10);
        }
        return -1;
    }
    std::string rest(int stream) {
        while (pump(100)) {}
        return buffered[stream];
    }

private:
    // Reads what is there on either stream; false when nothing came within limitMs.
    bool pump(int limitMs) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, 2, limitMs) <= 0) return false;
        bool any = false;
        char chunk[4096];
        for (int k = 0; k < 2; ++k) {
            if (p[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k], chunk, sizeof chunk);
            if (n > 0) {
                buffered[k].append(chunk, static_cast<std::size_t>(n));
                any = true;
            }
        }
        return any;
    }

    pid_t pid = 0;
    bool reaped = false;
    int input = -1;
    int fds[2] = {-1, -1};
    std::string buffered[2];
};

bool processGone(long id) { return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH; }

// The program's process id from linkhost -v: "linkhost: launched NAME (process 123)".
long launchedId(Driven &d) {
    const std::string l = d.errorLineWith("(process ");
    const std::size_t at = l.find("(process ");
    return at == std::string::npos ? 0 : std::strtol(l.c_str() + at + 9, nullptr, 10);
}

// Opens the writing end of a FIFO once its reader has opened it; -1 when none did within the limit.
int openFifoForWriting(const std::string &path) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(lineLimitMs);
    while (Clock::now() < deadline) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
            return fd;
        }
        ::usleep(10000);
    }
    return -1;
}

// From a pipe on standard input and from a FIFO given with -f: each answer is read back before the
// input ends, an expression over lines as soon as its last line is there.
TEST(HostDriven, EachAnswerArrivesBeforeTheInputEnds) {
    if (linkhost.empty() || inverseProgram.empty()) FAIL() << "the path of a program under test is not set";
    char folder[] = "/tmp/linkhost-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool fromFifo : {false, true}) {
        Driven d(fromFifo ? std::vector<std::string>{linkhost, "-f", fifo, inverseProgram}
                          : std::vector<std::string>{linkhost, inverseProgram});
        ASSERT_TRUE(d.started());
        const int fifoFd = fromFifo ? openFifoForWriting(fifo) : -1;
        if (fromFifo) {
            ASSERT_GE(fifoFd, 0) << "linkhost did not open the FIFO";
        }
        const auto send = [&](const std::string &text) {
            if (!fromFifo) return d.write(text);
            ASSERT_EQ(::write(fifoFd, text.data(), text.size()), ssize_t(text.size()));
        };
        bool got = false;
        // One line, then one expression over three lines with a comment and a string in it.
        send("TrenchM[{1.0, 0.5}, 1.*^-9]\n");
        EXPECT_EQ(d.line(0, got), inverse2);
        ASSERT_TRUE(got);
        send("f[\"(* not a comment\",\n (* a comment ] *) {1,\n 2}]\n");
        EXPECT_EQ(d.line(0, got), "f[\"(* not a comment\", {1, 2}]");
        send("TrenchM[{1.0, 0.5},");
        EXPECT_EQ(d.line(0, got, 300), "");  // not complete: nothing yet
        send(" 1.*^-9]\n");
        EXPECT_EQ(d.line(0, got), inverse2);
        if (fromFifo) ::close(fifoFd);
        d.closeInput();
        EXPECT_EQ(d.wait(), 0) << d.rest(1);
    }
    ::unlink(fifo.c_str());
    ::rmdir(folder);
}

// A request to end in the middle of a call: the program hears message code 1 (wait-on-call) or is
// killed after its moment (hang-on-call); a second Ctrl-C ends at once. No program is left.
TEST(HostDriven, RequestsToEndStopTheProgram) {
    if (linkhost.empty() || fakeProgram.empty()) FAIL() << "the path of a program under test is not set";
    const struct {
        const char *mode;
        int signal;
        bool twice;
        int exitValue;
    } cases[] = {
        {"wait-on-call", SIGINT, false, 130},
        {"hang-on-call", SIGTERM, false, 143},
        {"wait-on-call", SIGHUP, false, 129},
        {"hang-on-call", SIGINT, true, 130},
    };
    for (const auto &c : cases) {
        Driven d({linkhost, "-v", fakeProgram, c.mode});
        ASSERT_TRUE(d.started());
        const long program = launchedId(d);
        ASSERT_GT(program, 0) << c.mode;
        d.write("Boom[1]\n");
        ASSERT_NE(d.errorLineWith("fake: call arrived"), "") << c.mode;
        const auto sent = Clock::now();
        ::kill(d.id(), c.signal);
        if (c.twice) {
            ASSERT_NE(d.errorLineWith("ending on SIGINT"), "");
            ::kill(d.id(), SIGINT);
        }
        EXPECT_EQ(d.wait(), c.exitValue) << c.mode << " " << c.signal << ": " << d.rest(1);
        const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        if (c.twice) {
            EXPECT_LT(seconds, 0.9) << "a second Ctrl-C does not wait";
        }
        EXPECT_TRUE(processGone(program)) << c.mode << ": the program outlived linkhost";
    }
}

// A symbol or head from a program that is no name never reaches standard output.
TEST(HostDriven, ForgedNamesAreLinkErrors) {
    if (linkhost.empty() || fakeProgram.empty()) FAIL() << "the path of a program under test is not set";
    for (const char *mode : {"forge-symbol", "forge-head"}) {
        const hosttest::Outcome o = hosttest::runLinkhost({"-e", "Boom[1]", "-e", "Boom[2]", fakeProgram, mode});
        EXPECT_EQ(o.exitValue, 1) << mode << ": " << o.err;
        EXPECT_EQ(o.out, "$Failed\n") << mode;
        EXPECT_NE(o.err.find("link error: the program sent a "), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << "the escape is shown escaped";
    }
}

// --listen 0: the port bound is said (on standard error, and in JSON as the first line), and a
// program told that port connects and answers.
TEST(HostDriven, ListeningOnPortZeroSaysThePort) {
    if (linkhost.empty() || inverseProgram.empty()) FAIL() << "the path of a program under test is not set";
    ::unsetenv("ML32I2_KEY");
    ::unsetenv("ML32I2_KEY_FILE");
    Driven d({linkhost, "--listen", "0", "--json", "-e", "TrenchM[{1.0, 0.5}, 1.*^-9]"});
    ASSERT_TRUE(d.started());
    bool got = false;
    const std::string first = d.line(0, got);
    const std::string prefix = "{\"listening\":{\"address\":\"127.0.0.1\",\"port\":";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    const std::string port = first.substr(prefix.size(), first.size() - prefix.size() - 2);
    ASSERT_GT(std::stol(port), 0);
    EXPECT_EQ(d.errorLineWith("listening on"), "linkhost: listening on 127.0.0.1:" + port);
    Driven program({inverseProgram, "-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", "127.0.0.1:" + port});
    EXPECT_EQ(d.line(0, got), "[1.3333333333333333,-0.6666666666666666,-0.6666666666666666,1.3333333333333333,0.0]");
    EXPECT_EQ(d.wait(), 0) << d.rest(1);
    EXPECT_EQ(program.wait(), 0);
}

// A bare program name is found in linkhost's own folder before PATH is searched.
TEST(HostDriven, ABareNameIsFoundBesideLinkhost) {
    if (linkhost.empty() || inverseProgram.empty()) FAIL() << "the path of a program under test is not set";
    const std::string folder = linkhost.substr(0, linkhost.find_last_of('/'));
    const std::string name = inverseProgram.substr(inverseProgram.find_last_of('/') + 1);
    if (inverseProgram != folder + "/" + name) GTEST_SKIP() << "the programs are not built beside linkhost";
    const hosttest::Outcome o = hosttest::runProcess(
        {"/usr/bin/env", "PATH=/nonexistent", linkhost, "-e", "TrenchM[{1.0, 0.5}, 1.*^-9]", name});
    EXPECT_EQ(o.exitValue, 0) << o.err;
    EXPECT_EQ(o.out, inverse2 + "\n");
}

}  // namespace

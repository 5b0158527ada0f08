// SPDX-License-Identifier: BSD-3-Clause
// programs_test.cpp: the built programs as processes, launched over an inherited socket, so that
// the start-up path is covered: the command line made from argv, WinMain, installation, a call, and
// the endings by message code 1 and by SIGTERM; and what they answer when started by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/toeplitz.h"
#include "tests/frame/harness.h"

namespace {

constexpr int exitWaitMs = 30000;

struct Program {
    const char *path;
    const char *head;     // the start of its definition
    const char *name;     // as --version names it
    const char *pattern;  // as --help shows it
    int lastStatus;       // the statuses that its answers carry: 0 .. lastStatus
};

const Program programs[] = {
    {TOEPLITZ_INVERSE_PATH, "DefineExternal[\"TrenchM[", "toeplitz_inverse", "TrenchM[r_List,EPS_Real]",
     statusNotNormalised},
    {TOEPLITZ_QFORM_PATH, "DefineExternal[\"TrenchQFM[", "toeplitz_qform", "TrenchQFM[r_List,z_List,EPS_Real]",
     statusLengthMismatch},
};

struct Printed {
    int exitValue = -1;
    std::string output;  // standard output, then standard error
};

// Runs the program with arguments (a shell word list of ours) and collects what it prints.
Printed runDirectly(const char *path, const std::string &arguments) {
    Printed run;
    const std::string command = std::string(path) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, got);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) run.exitValue = WEXITSTATUS(status);
    return run;
}

class Launched {
public:
    explicit Launched(const char *path) {
        env = MLInitialize(nullptr);
        char *argv[] = {const_cast<char *>(path), nullptr};
        int error = 0;
        link = MLLaunch(env, argv, &pid, &error);
        if (link && !MLConnect(link)) {
            MLClose(link);
            link = nullptr;
        }
    }
    ~Launched() {
        if (link) MLClose(link);
        if (pid > 0 && exitValue < 0) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            MLWaitProcess(pid, exitWaitMs, &exitValue);
        }
        MLDeinitialize(env);
    }
    int waitExit() {
        if (!MLWaitProcess(pid, exitWaitMs, &exitValue)) return -1;
        return exitValue;
    }
    MLEnvironment env = nullptr;
    MLLink link = nullptr;
    long pid = 0;
    int exitValue = -1;
};

TEST(Programs, InstallAnswerAndEndOnMessageCodeOne) {
    for (const Program &p : programs) {
        Launched program(p.path);
        ASSERT_NE(program.link, nullptr) << p.path;
        const std::vector<std::string> items = frametest::readInstallation(program.link);
        ASSERT_EQ(items.size(), 3u) << p.path;
        EXPECT_EQ(items[0].rfind(p.head, 0), 0u) << items[0];
        // A call with one argument too few is "$Failed" in both programs.
        ASSERT_TRUE(frametest::sendCall(program.link, 0, [](MLLink l) {
            MLPutFunction(l, "List", 1);
            MLPutDouble(l, 1.0);
        }));
        EXPECT_EQ(frametest::readReply(program.link).expr, "$Failed") << p.path;
        MLPutMessage(program.link, ML_MESSAGE_TERMINATE, 0);
        MLFlush(program.link);
        EXPECT_EQ(program.waitExit(), 0) << p.path;
    }
}

TEST(Programs, EndSignalsCloseTheIconWindowAndEndWithZero) {
    for (const Program &p : programs) {
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            Launched program(p.path);
            ASSERT_NE(program.link, nullptr) << p.path;
            ASSERT_EQ(frametest::readInstallation(program.link).size(), 3u) << p.path;
            ASSERT_EQ(kill(static_cast<pid_t>(program.pid), signalNumber), 0);
            EXPECT_EQ(program.waitExit(), 0) << p.path << " signal " << signalNumber;
        }
    }
}

std::chrono::steady_clock::time_point acceptDeadline;
int pastDeadline(MLLink, void *) { return std::chrono::steady_clock::now() > acceptDeadline; }

TEST(Programs, ConnectOverTcpOnLoopback) {
    MLEnvironment env = MLInitialize(nullptr);
    char words[][16] = {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "0"};
    char *arguments[] = {words[0], words[1], words[2], words[3], words[4], words[5]};
    int error = 0;
    MLLink listener = MLOpenArgv(env, arguments, arguments + 6, &error);
    ASSERT_NE(listener, nullptr) << MLErrorString(env, error);
    // A program that never connects must not keep the accept waiting for ever.
    acceptDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitWaitMs);
    MLSetYieldFunction(listener, MLCreateYieldFunction(env, pastDeadline, nullptr));
    const std::string name = "127.0.0.1:" + std::to_string(MLLinkPort(listener));
    const pid_t pid = fork();
    if (pid == 0) {
        execl(TOEPLITZ_QFORM_PATH, TOEPLITZ_QFORM_PATH, "-linkmode", "connect", "-linkprotocol", "tcp", "-linkname",
              name.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(MLConnect(listener));
    EXPECT_EQ(frametest::readInstallation(listener).size(), 3u);
    MLPutMessage(listener, ML_MESSAGE_TERMINATE, 0);
    MLFlush(listener);
    int exitValue = -1;
    EXPECT_TRUE(MLWaitProcess(pid, exitWaitMs, &exitValue));
    EXPECT_EQ(exitValue, 0);
    MLClose(listener);
    MLDeinitialize(env);
}

TEST(Programs, StartedByHandTheyExplainThemselvesOrFailInOneLine) {
    const std::string version = " " TOEPLITZ_LINK_VERSION "\n";
    for (const Program &p : programs) {
        const std::string name = p.name;
        const Printed help = runDirectly(p.path, "--help");
        EXPECT_EQ(help.exitValue, 0) << p.path;
        for (const std::string &piece : {"Usage: " + name + " -linkmode MODE", std::string(p.pattern),
                                         std::string("-linkmode inherit -linkprotocol fd"), "' " + name + "\n"})
            EXPECT_NE(help.output.find(piece), std::string::npos) << piece << " not in\n" << help.output;
        // The statuses in the core's own words, one per line.
        for (int status = statusSuccess; status <= p.lastStatus; ++status) {
            const std::string line = "  " + std::to_string(status) + "  " + toeplitzStatusString(status) + "\n";
            EXPECT_NE(help.output.find(line), std::string::npos) << line << " not in\n" << help.output;
        }
        EXPECT_EQ(help.output.find('\x01'), std::string::npos) << "a status marker left in the help";

        const Printed shown = runDirectly(p.path, "--version");
        EXPECT_EQ(shown.exitValue, 0) << p.path;
        EXPECT_EQ(shown.output, name + version);

        // Anything else is a link argument; the link's error stays one line with exit value 1.
        const struct {
            const char *arguments;
            const char *line;
        } wrong[] = {
            {"", "missing -linkmode (inherit, listen or connect)\n"},
            {"--helpful", "missing -linkmode (inherit, listen or connect)\n"},
            {"-linkprotocol fd -linkname 3 --version", "missing -linkmode (inherit, listen or connect)\n"},
            {"-linkmode sideways -linkprotocol fd -linkname 3",
             "unknown -linkmode 'sideways' (expected inherit, listen or connect)\n"},
        };
        for (const auto &w : wrong) {
            const Printed run = runDirectly(p.path, w.arguments);
            EXPECT_EQ(run.exitValue, 1) << p.path << " " << w.arguments;
            EXPECT_EQ(run.output.rfind(w.line, 0), 0u) << w.arguments << ": " << run.output;
        }
    }
}

TEST(Programs, ALinkThatCannotBeOpenedEndsWithOne) {
    // Run directly, with link arguments that name no mode the library knows.
    for (const Program &p : programs) {
        const std::string command =
            std::string(p.path) + " -linkmode sideways -linkprotocol fd -linkname 3 2>/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << p.path;
        EXPECT_EQ(WEXITSTATUS(status), 1) << p.path;
    }
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
// launch_test.cpp: MLLaunch starts a program on an inherited socket, passes the link arguments,
// and lets no other descriptor of the host reach it; MLWaitProcess collects its exit value.
#include "pair.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Env {
    MLEnvironment env = MLInitialize(nullptr);
    ~Env() { MLDeinitialize(env); }
};

TEST(Launch, ChildSeesOnlyItsLinkAndExitsWithItsValue) {
    Env e;
    // Descriptors that a careless host leaves inheritable must not reach the child either.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    char program[] = TEST_CHILD;
    char extra[] = "extra argument";
    char *argv[] = {program, extra, nullptr};
    long pid = 0;
    int error = -1;
    MLLink link = MLLaunch(e.env, argv, &pid, &error);
    ASSERT_NE(link, nullptr) << MLErrorString(e.env, error);
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(MLConnect(link)) << MLErrorMessage(link);
    MLPutPacket(link, ML_PACKET_EVALUATE);
    MLPutInteger(link, 5);
    ASSERT_TRUE(MLEndPacket(link));
    ASSERT_EQ(MLNextPacket(link), ML_PACKET_REPLY);
    int n = 0;
    ASSERT_TRUE(MLCheckFunction(link, "List", &n));
    ASSERT_TRUE(MLCheckFunction(link, "List", &n));
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = -1;
        ASSERT_TRUE(MLGetInteger(link, &fd));
        fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_TRUE(MLCheckFunction(link, "List", &n));
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
        const char *s = nullptr;
        ASSERT_TRUE(MLGetString(link, &s, nullptr));
        args.emplace_back(s);
        MLReleaseString(link, s);
    }
    EXPECT_EQ(args, (std::vector<std::string>{TEST_CHILD, "extra argument", "-linkmode", "inherit", "-linkprotocol",
                                              "fd", "-linkname", "3"}));
    int exitValue = -1;
    ASSERT_TRUE(MLWaitProcess(pid, 60000, &exitValue));
    EXPECT_EQ(exitValue, 5);
    MLClose(link);
    close(leaky);
}

TEST(Launch, MissingProgramIsAnError) {
    Env e;
    char program[] = "/nonexistent/program";
    char *argv[] = {program, nullptr};
    long pid = 0;
    int error = 0;
    EXPECT_EQ(MLLaunch(e.env, argv, &pid, &error), nullptr);
    EXPECT_EQ(error, ML_E_LAUNCH);
    EXPECT_STREQ(MLErrorString(e.env, error), "cannot launch /nonexistent/program: No such file or directory");
}

TEST(Launch, WaitTimesOutAndReportsSignals) {
    Env e;
    char sh[] = "sh";
    char c[] = "-c";
    char script[] = "exec sleep 120";  // runs until killed
    char *argv[] = {sh, c, script, nullptr};
    long pid = 0;
    int error = 0;
    MLLink link = MLLaunch(e.env, argv, &pid, &error);
    ASSERT_NE(link, nullptr) << MLErrorString(e.env, error);
    int exitValue = -1;
    EXPECT_FALSE(MLWaitProcess(pid, 10, &exitValue));
    kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(MLWaitProcess(pid, -1, &exitValue));
    EXPECT_EQ(exitValue, 128 + SIGTERM);
    MLClose(link);
}

}  // namespace

namespace {

// The program search that MLLaunch and the host share: a name with a slash is itself, a bare name
// the first regular executable file of that name on PATH; a directory or a plain file is none.
TEST(Launch, FindProgramLooksWhereLaunchLooks) {
    char folder[] = "/tmp/ml32i2-find-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string tool = dir + "/tool", plain = dir + "/plain", sub = dir + "/sub";
    ASSERT_EQ(close(open(tool.c_str(), O_CREAT | O_WRONLY, 0755)), 0);
    ASSERT_EQ(close(open(plain.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const char *savedPath = getenv("PATH");
    const std::string restore = savedPath != nullptr ? savedPath : "";
    // The directory "sub" comes first on PATH and holds no "tool"; a directory named like the
    // program ("sub" itself, searched as a program) is no program.
    setenv("PATH", (sub + ":" + dir).c_str(), 1);
    const struct {
        std::string name;
        int result;
        std::string path;
    } cases[] = {
        {"tool", ML_PROGRAM_FOUND, tool},
        {tool, ML_PROGRAM_FOUND, tool},
        {"plain", ML_PROGRAM_NOT_ON_PATH, ""},
        {"sub", ML_PROGRAM_NOT_ON_PATH, ""},
        {"nothing-of-this-name", ML_PROGRAM_NOT_ON_PATH, ""},
        {dir + "/nothing", ML_PROGRAM_NO_FILE, ""},
        {plain, ML_PROGRAM_NOT_EXECUTABLE, ""},
        {sub, ML_PROGRAM_NOT_EXECUTABLE, ""},
    };
    for (const auto &c : cases) {
        char path[4096] = "junk";
        EXPECT_EQ(MLFindProgram(c.name.c_str(), path, sizeof path), c.result) << c.name;
        EXPECT_EQ(std::string(path), c.path) << c.name;
    }
    char small[8];
    EXPECT_EQ(MLFindProgram("tool", small, sizeof small), ML_PROGRAM_PATH_TOO_LONG);
    EXPECT_EQ(small[0], '\0');
    setenv("PATH", restore.c_str(), 1);
    unlink(tool.c_str());
    unlink(plain.c_str());
    rmdir(sub.c_str());
    rmdir(folder);
}

}  // namespace

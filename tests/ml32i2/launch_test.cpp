// launch_test.cpp: MLLaunch starts a program on an inherited socket, passes the link arguments,
// and lets no other descriptor of the host reach it; MLWaitProcess collects its exit value.
#include "pair.h"

#include <fcntl.h>

#include <algorithm>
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

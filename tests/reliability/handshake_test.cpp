// SPDX-License-Identifier: BSD-3-Clause
// Handshakes that peers try to stall: a keyed listener behind many silent connections must let the
// key's holder in at once, and a connecting or listening program whose peer never speaks must give
// up once the connect limit (set short here through ML32I2_CONNECT_TIMEOUT_MS) has passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ml32i2.h"
#include "tests/reliability/harness.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int admitLimitMs = 2000;   // the key's holder is in within this, however many wait
constexpr int shortConnectMs = 300;  // the connect limit the programs get here
constexpr int programEndLimitMs = 10000;
constexpr int abandonAfterMs = 300;  // the yield function of the error-text case gives up then
constexpr int exitFailed = 1;

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int rawConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

std::string newKey() {
    char text[ML_KEY_TEXT_BYTES];
    return MLNewKey(text, sizeof text) ? std::string(text) : std::string();
}

MLLink openTcp(MLEnvironment env, const char *mode, const std::string &name) {
    std::vector<std::string> args = {"-linkmode", mode, "-linkprotocol", "tcp", "-linkname", name};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    int error = 0;
    return MLOpenArgv(env, argv.data(), argv.data() + argv.size(), &error);
}

struct Env {
    MLEnvironment env = MLInitialize(nullptr);
    ~Env() { MLDeinitialize(env); }
};

// A keyed listener that silent connections reach first, some of them beyond its cap of pending
// exchanges: the key's holder, connecting last, is admitted within admitLimitMs.
class SilentCrowd : public ::testing::TestWithParam<int> {};

TEST_P(SilentCrowd, TheKeyHolderIsAdmittedAtOnce) {
    unsetenv(ML_KEY_VARIABLE);
    unsetenv(ML_KEY_FILE_VARIABLE);
    Env e;
    const std::string key = newKey();
    MLLink listener = openTcp(e.env, "listen", "127.0.0.1:0");
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(MLSetKey(listener, key.c_str()));
    const int port = MLLinkPort(listener);
    bool connected = false;
    std::thread serving([&] { connected = MLConnect(listener) != 0; });
    std::vector<int> silent;
    for (int i = 0; i < GetParam(); ++i) {
        const int fd = rawConnect(port);
        ASSERT_GE(fd, 0) << "silent connection " << i;
        silent.push_back(fd);
    }
    const Clock::time_point start = Clock::now();
    MLLink holder = openTcp(e.env, "connect", "127.0.0.1:" + std::to_string(port));
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(MLSetKey(holder, key.c_str()));
    const bool holderIn = MLConnect(holder) != 0 && MLPutSymbol(holder, "holder") && MLEndPacket(holder);
    serving.join();
    const long tookMs = msSince(start);
    ASSERT_TRUE(holderIn) << MLErrorMessage(holder);
    ASSERT_TRUE(connected) << MLErrorMessage(listener);
    EXPECT_LT(tookMs, admitLimitMs) << GetParam() << " silent connections";
    const char *symbol = nullptr;
    ASSERT_EQ(MLNextPacket(listener), ML_PACKET_REPLY);
    ASSERT_TRUE(MLGetSymbol(listener, &symbol)) << MLErrorMessage(listener);
    EXPECT_STREQ(symbol, "holder");
    MLReleaseSymbol(listener, symbol);
    MLClose(holder);
    MLClose(listener);
    for (int fd : silent) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Listener, SilentCrowd, ::testing::Values(10, 100));

// The launching side of a TCP launch (linkhost --tcp, the host API) is such a listener: a program
// that is slow to connect (a wrapper) gets in past more silent connections than the listener keeps.
TEST(SilentCrowdLaunch, ASlowProgramGetsInPastSilentConnections) {
    constexpr int crowd = 40;  // beyond the 32 exchanges that run at once
    host::SessionOptions o;
    o.transport = host::Transport::tcp;
    std::string error;
    // The wrapper waits before it starts the program with the link arguments that follow.
    auto s = host::Session::launch({"/bin/sh", "-c", "sleep 0.3; exec \"$0\" \"$@\"", inverseProgram()}, o, error);
    ASSERT_NE(s, nullptr) << error;
    // The crowd arrives while the launcher accepts (beyond the backlog, a connect waits for that; one
    // still waiting when the program is in is refused, as the listener is gone).
    std::vector<int> silent;
    const int port = s->port();
    std::thread crowding([&] {
        for (int i = 0; i < crowd; ++i)
            if (const int fd = rawConnect(port); fd >= 0) silent.push_back(fd);
    });
    const Clock::time_point start = Clock::now();
    const bool installed = s->install();
    const long tookMs = msSince(start);
    crowding.join();
    ASSERT_TRUE(installed) << s->error();
    EXPECT_LT(tookMs, admitLimitMs);
    host::Expr reply;
    ASSERT_TRUE(s->call(0, {realList({1.0, 0.5}), host::makeReal(1e-9)}, reply)) << s->error();
    std::string why;
    EXPECT_TRUE(isRealList(reply, expectedInverse({1.0, 0.5}, 1e-9), why)) << why;
    EXPECT_TRUE(s->stop().ended);
    for (int fd : silent) close(fd);
}

// The wait that a yield function abandons says what happened to the connections that came.
TEST(SilentCrowdText, AnAbandonedWaitCountsTheDroppedConnections) {
    Env e;
    MLLink listener = openTcp(e.env, "listen", "127.0.0.1:0");
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(MLSetKey(listener, newKey().c_str()));
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(rawConnect(MLLinkPort(listener)));
    MLSetYieldFunction(listener, MLCreateYieldFunction(
                                     e.env,
                                     [](MLLink, void *) {
                                         static const Clock::time_point end =
                                             Clock::now() + std::chrono::milliseconds(abandonAfterMs);
                                         return Clock::now() > end ? 1 : 0;
                                     },
                                     nullptr));
    EXPECT_FALSE(MLConnect(listener));
    EXPECT_EQ(MLError(listener), ML_E_ABANDONED);
    const std::string text = MLErrorMessage(listener);
    EXPECT_NE(text.find("no peer proved the key within"), std::string::npos) << text;
    EXPECT_NE(text.find("; 5 connections dropped"), std::string::npos) << text;
    MLClose(listener);
    for (int fd : silent) close(fd);
}

// A connect limit that is no number of milliseconds from 1 to 3,600,000 fails the open, with its text.
TEST(ConnectLimit, AnUnusableValueFailsTheOpen) {
    unsetenv(ML_KEY_VARIABLE);
    unsetenv(ML_KEY_FILE_VARIABLE);
    Env e;
    for (const char *value : {"soon", "0", "-5", "3600001", "99999999999999999999", "30s"}) {
        setenv(ML_CONNECT_TIMEOUT_VARIABLE, value, 1);
        for (const char *mode : {"listen", "connect"}) {
            std::vector<std::string> args = {"-linkmode", mode, "-linkprotocol", "tcp", "-linkname", "127.0.0.1:9"};
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            int error = 0;
            EXPECT_EQ(MLOpenArgv(e.env, argv.data(), argv.data() + argv.size(), &error), nullptr) << value;
            EXPECT_EQ(error, ML_E_LINK_ARGUMENTS) << value;
            EXPECT_NE(std::string(MLErrorString(e.env, error)).find("is not a time in milliseconds from 1 to 3600000"),
                      std::string::npos)
                << MLErrorString(e.env, error);
        }
    }
    setenv(ML_CONNECT_TIMEOUT_VARIABLE, "3600000", 1);
    MLLink listener = openTcp(e.env, "listen", "127.0.0.1:0");
    EXPECT_NE(listener, nullptr);
    MLClose(listener);
    unsetenv(ML_CONNECT_TIMEOUT_VARIABLE);
}

// A program whose peer accepts (or connects) and never speaks ends with exit value 1 once the
// connect limit has passed.
struct SilentPeerCase {
    const char *name;
    bool keyed;
    bool listens;  // the program listens and the test connects and stays silent
};

class SilentPeer : public ::testing::TestWithParam<SilentPeerCase> {};

TEST_P(SilentPeer, TheProgramGivesUpAtTheConnectLimit) {
    const SilentPeerCase &c = GetParam();
    unsetenv(ML_KEY_FILE_VARIABLE);
    if (c.keyed)
        setenv(ML_KEY_VARIABLE, newKey().c_str(), 1);
    else
        unsetenv(ML_KEY_VARIABLE);
    setenv(ML_CONNECT_TIMEOUT_VARIABLE, std::to_string(shortConnectMs).c_str(), 1);
    const Clock::time_point start = Clock::now();
    RawProgram program;
    std::string error;
    if (c.listens) {
        // A free port, then the program listens there and the test connects without a word.
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&a), &length), 0);
        const int port = ntohs(a.sin_port);
        close(probe);
        const std::string self = inverseProgram();
        program.pid = fork();
        if (program.pid == 0) {
            const std::string name = std::to_string(port);
            execl(self.c_str(), self.c_str(), "-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", name.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int attempt = 0; attempt < 200 && program.fd < 0; ++attempt) {
            program.fd = rawConnect(port);
            if (program.fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(program.fd, 0) << "the program did not listen";
    } else {
        ASSERT_TRUE(launchRawTcp({inverseProgram()}, program, error)) << error;
    }
    int exitValue = -1;
    const bool ended = waitExit(program.pid, programEndLimitMs, exitValue);
    const long tookMs = msSince(start);
    finishRaw(program, programEndLimitMs, exitValue);
    unsetenv(ML_CONNECT_TIMEOUT_VARIABLE);
    unsetenv(ML_KEY_VARIABLE);
    ASSERT_TRUE(ended) << c.name << ": the program waited on";
    EXPECT_EQ(exitValue, exitFailed) << c.name;
    EXPECT_GE(tookMs, shortConnectMs) << c.name;
    EXPECT_LT(tookMs, programEndLimitMs) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SilentPeer,
                         ::testing::Values(SilentPeerCase{"connect_unkeyed", false, false},
                                           SilentPeerCase{"connect_keyed", true, false},
                                           SilentPeerCase{"listen_unkeyed", false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace reliability

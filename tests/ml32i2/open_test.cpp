// SPDX-License-Identifier: BSD-3-Clause
// open_test.cpp: opening links: the link arguments and the texts of their errors, TCP listen and
// connect on loopback (port 0), the names and ports that links report, the error table and the
// alert.
#include "pair.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testlink::openArgs;

namespace {

// Ties one environment to a test's scope: the member initializer creates it and the destructor
// releases it, also when an ASSERT returns early. Tests that open a link close it before the scope
// ends, so the environment goes last.
struct Env {
    MLEnvironment env = MLInitialize(nullptr);
    ~Env() { MLDeinitialize(env); }
};

// A TCP port on loopback that nothing listens on: bound, then closed.
int deadPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero from the initializer, so the kernel picks a free port.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Overwrites the address with the one really bound. The length must hold the buffer size on
    // entry, since the call reads it as well as writes it.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Each row opens a link that must fail, then checks the null result, the code and the whole text.
// Rows run on one environment, one after another.
TEST(Open, ErrorsSayWhatIsWrong) {
    Env e;
    const std::string dead = std::to_string(deadPort());
    struct Case {
        std::vector<std::string> args;
        int error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ML_E_LINK_ARGUMENTS, "missing -linkmode (inherit, listen or connect)"},
        {{"-linkmode", "inherit", "-linkname", "3"}, ML_E_LINK_ARGUMENTS, "missing -linkprotocol (fd or tcp)"},
        {{"-linkmode", "inherit", "-linkprotocol", "fd"}, ML_E_LINK_ARGUMENTS, "missing -linkname"},
        {{"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname"}, ML_E_LINK_ARGUMENTS, "-linkname needs a value"},
        {{"-linkmode", "launch", "-linkprotocol", "fd", "-linkname", "3"},
         ML_E_LINK_ARGUMENTS,
         "unknown -linkmode 'launch' (expected inherit, listen or connect)"},
        {{"-linkmode", "inherit", "-linkprotocol", "pipe", "-linkname", "3"},
         ML_E_LINK_ARGUMENTS,
         "unknown -linkprotocol 'pipe' (expected fd or tcp)"},
        {{"-linkmode", "inherit", "-linkprotocol", "tcp", "-linkname", "3"},
         ML_E_LINK_ARGUMENTS,
         "-linkmode inherit needs -linkprotocol fd"},
        {{"-linkmode", "listen", "-linkprotocol", "fd", "-linkname", "3"},
         ML_E_LINK_ARGUMENTS,
         "-linkmode listen needs -linkprotocol tcp"},
        {{"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname", "x3"},
         ML_E_LINK_ARGUMENTS,
         "-linkname 'x3' is not a descriptor number"},
        {{"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname", "987"},
         ML_E_DESCRIPTOR,
         "descriptor 987 is not a connected socket: Bad file descriptor"},
        {{"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname", "0", "-linkhost", "x"},
         ML_E_LINK_ARGUMENTS,
         "unknown link argument -linkhost"},
        {{"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", "127.0.0.1:" + dead},
         ML_E_CONNECT,
         "cannot connect to 127.0.0.1:" + dead + ": Connection refused"},
        {{"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", dead},
         ML_E_CONNECT,
         "cannot connect to 127.0.0.1:" + dead + ": Connection refused"},
        {{"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", "host:"},
         ML_E_LINK_ARGUMENTS,
         "-linkname 'host:' is not PORT or HOST:PORT"},
        {{"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", "70000"},
         ML_E_LINK_ARGUMENTS,
         "-linkname '70000' is not PORT or HOST:PORT"},
        {{"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "10.255.255.1:0"},
         ML_E_KEY,
         "cannot listen on 10.255.255.1: a link without a key stays on loopback (127.x.x.x); set ML32I2_KEY or "
         "ML32I2_KEY_FILE on both sides"},
        {{"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", "10.255.255.1:5000"},
         ML_E_KEY,
         "cannot connect on 10.255.255.1: a link without a key stays on loopback (127.x.x.x); set ML32I2_KEY or "
         "ML32I2_KEY_FILE on both sides"},
    };
    for (const Case &c : cases) {
        // Starts at a value that no row expects, so an open that leaves it unset fails the
        // comparison.
        int error = -1;
        EXPECT_EQ(openArgs(e.env, c.args, &error), nullptr) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // Many rows share ML_E_LINK_ARGUMENTS but expect different texts, so the text belongs to
        // the latest failed open and is read before the next row runs.
        EXPECT_EQ(std::string(MLErrorString(e.env, error)), c.text);
    }
}

// Texts for codes that did not come from an open are the table's, with a text for unknown codes.
TEST(Open, ErrorTable) {
    // A fresh environment on which no open has failed, so no text of an earlier failure can stand
    // in for the table's.
    Env e;
    EXPECT_STREQ(MLErrorString(e.env, ML_OK), "no error");
    EXPECT_STREQ(MLErrorString(e.env, ML_E_CLOSED), "the peer closed the link");
    EXPECT_STREQ(MLErrorString(e.env, 9999), "unknown error code");
    EXPECT_STREQ(MLErrorString(e.env, -1), "unknown error code");
    // The lookup also works without an environment.
    EXPECT_STREQ(MLErrorString(nullptr, ML_E_PROTOCOL), "the peer sent malformed data");
    // Relies on the codes running without a gap from ML_OK to ML_E_AUTHENTICATION; a code added
    // after that one needs a new upper bound here.
    for (int code = ML_OK; code <= ML_E_AUTHENTICATION; ++code)
        EXPECT_STRNE(MLErrorString(e.env, code), "unknown error code") << code;
}

// Names and values match in any case, and "prog", "-x" and "tail" are passed over, although the
// error cases above reject the unknown -linkhost.
TEST(Open, ArgumentsAmongOthersAnyCase) {
    Env e;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    MLLink link = openArgs(e.env, {"prog", "-x", "-LinkMode", "Inherit", "-LINKPROTOCOL", "FD", "-linkname",
                                   std::to_string(fds[0]), "tail"});
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(std::string(MLName(link)), std::to_string(fds[0]));
    // A link on a descriptor has no TCP port and reports 0.
    EXPECT_EQ(MLLinkPort(link), 0);
    MLClose(link);
    close(fds[1]);
}

TEST(Open, ListenPicksAPortAndConnectReachesIt) {
    Env e;
    MLLink server = openArgs(e.env, {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "0"});
    ASSERT_NE(server, nullptr);
    // Port 0 asks for any free port; the link reports the real one here, while its name stays "0"
    // as given.
    const int port = MLLinkPort(server);
    EXPECT_GT(port, 0);
    EXPECT_STREQ(MLName(server), "0");
    const std::string name = "127.0.0.1:" + std::to_string(port);
    MLLink client = openArgs(e.env, {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", name});
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(std::string(MLName(client)), name);
    ASSERT_TRUE(testlink::connectBoth(server, client));
    // No packet head is put first, and the server receives the symbol as ML_PACKET_REPLY.
    MLPutSymbol(client, "hello");
    ASSERT_TRUE(MLEndPacket(client));
    ASSERT_EQ(MLNextPacket(server), ML_PACKET_REPLY);
    const char *s = nullptr;
    ASSERT_TRUE(MLGetSymbol(server, &s));
    EXPECT_STREQ(s, "hello");
    MLClose(client);
    MLClose(server);
}

// Yield function that gives up a wait the first time it is called.
int stopNow(MLLink, void *) { return 1; }

// A listening link waits for its peer in MLConnect; the yield function can abandon that wait,
// and a later MLConnect still accepts.
TEST(Open, AcceptWaitsWithYield) {
    Env e;
    MLLink server = openArgs(e.env, {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "127.0.0.1:0"});
    ASSERT_NE(server, nullptr);
    MLSetYieldFunction(server, MLCreateYieldFunction(e.env, stopNow, nullptr));
    EXPECT_FALSE(MLConnect(server));
    EXPECT_EQ(MLError(server), ML_E_ABANDONED);
    ASSERT_TRUE(MLClearError(server));
    // Without this, stopNow would abandon the second accept as well.
    MLSetYieldFunction(server, nullptr);
    MLLink client = openArgs(
        e.env, {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", std::to_string(MLLinkPort(server))});
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(testlink::connectBoth(server, client));
    MLClose(client);
    MLClose(server);
}

// Errors of a link stay until cleared, and every operation respects them.
TEST(Open, StickyErrors) {
    testlink::Pair p;
    int v = 0;
    MLPutDouble(p.a, 1.0);
    MLEndPacket(p.a);
    ASSERT_EQ(MLNextPacket(p.b), ML_PACKET_REPLY);
    // The packet holds the double 1.0, so reading an integer fails but does not consume it: after
    // the error is cleared, MLGetDouble still returns 1.0.
    EXPECT_FALSE(MLGetInteger(p.b, &v));
    EXPECT_EQ(MLError(p.b), ML_E_WRONG_TYPE);
    double d = 0;
    EXPECT_FALSE(MLGetDouble(p.b, &d));
    EXPECT_FALSE(MLPutInteger(p.b, 1));
    EXPECT_FALSE(MLEndPacket(p.b));
    EXPECT_EQ(MLGetNext(p.b), ML_TYPE_ERROR);
    EXPECT_NE(std::string(MLErrorMessage(p.b)).find("expected an integer"), std::string::npos);
    ASSERT_TRUE(MLClearError(p.b));
    EXPECT_TRUE(MLGetDouble(p.b, &d));
    EXPECT_EQ(d, 1.0);
    // A closed peer is final.
    MLClose(p.a);
    // The pair outlives this close, so it must not keep a handle to a closed link.
    p.a = nullptr;
    EXPECT_EQ(MLNextPacket(p.b), ML_PACKET_NONE);
    EXPECT_EQ(MLError(p.b), ML_E_CLOSED);
    EXPECT_FALSE(MLClearError(p.b));
    EXPECT_FALSE(MLPutMessage(p.b, 1, 0));
}

// Writing to a peer that is gone fails with an error, not with SIGPIPE.
TEST(Open, NoSigpipe) {
    testlink::Pair p;
    MLClose(p.a);
    p.a = nullptr;
    // 1,048,576 doubles make 8 MiB of data to send.
    std::vector<double> v(1u << 20, 1.0);
    // Either call may be the one that notices the closed peer, so only the combined result is
    // checked.
    EXPECT_FALSE(MLPutRealList(p.b, v.data(), static_cast<int>(v.size())) && MLEndPacket(p.b));
    EXPECT_EQ(MLError(p.b), ML_E_CLOSED);
}

}  // namespace

namespace {

// MLAlert writes its text as one line on standard error.
TEST(Alert, OneLineOnStandardError) {
    // A writable array, because mkstemp replaces the X's in place; unlink later needs the
    // resulting name.
    char path[] = "/tmp/ml32i2_alert_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Text still buffered goes to the real standard error, not into the file.
    std::fflush(stderr);
    const int saved = dup(2);
    // Until descriptor 2 is restored no ASSERT may return early, or later tests would write their
    // errors to the file.
    dup2(file, 2);
    MLEnvironment env = MLInitialize(nullptr);
    MLAlert(env, "cannot connect to 127.0.0.1:5000:\nConnection refused");
    MLDeinitialize(env);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    char text[128] = {};
    // Reads from offset 0 whatever the shared file position is after the write. One byte less than
    // the zeroed buffer keeps the text terminated.
    const ssize_t n = pread(file, text, sizeof text - 1, 0);
    close(file);
    unlink(path);
    ASSERT_GT(n, 0);
    // The newline inside the message has become a space, and a single newline ends the line.
    EXPECT_STREQ(text, "cannot connect to 127.0.0.1:5000: Connection refused\n");
}

}  // namespace

namespace {

// Error texts live in fixed-size storage: a very long argument is cut in the text, never copied whole.
TEST(Open, AVeryLongArgumentIsCutInTheErrorText) {
    Env e;
    const std::string name(100000, 'n');
    int error = ML_OK;
    EXPECT_EQ(openArgs(e.env, {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", name}, &error), nullptr);
    EXPECT_EQ(error, ML_E_LINK_ARGUMENTS);
    const std::string text = MLErrorString(e.env, error);
    // Searching backwards from position 0 can match only there, so this tests how the text begins.
    EXPECT_EQ(text.rfind("-linkname 'nnn", 0), 0u) << text.substr(0, 40);
    EXPECT_LT(text.size(), 1024u);
}

}  // namespace

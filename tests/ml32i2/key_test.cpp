// SPDX-License-Identifier: BSD-3-Clause
// key_test.cpp: keyed TCP links: key texts and where a link finds its key (the environment, an
// owner-only file), a keyed pair, a listener that drops peers failing the exchange and still takes
// the real one, and the two mismatches (a key on one side only). Rogue peers that hold a wrong key or
// replay a response are played by tests/host/rogue_peers.py, natively and under Wine.
#include "pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testlink::openArgs;

namespace {

constexpr int keyedFlagByte = 0x80;  // the high byte of the greeting's version on a keyed link
constexpr int rogueWaitMs = 15000;   // for the listener to drop a rogue (it waits 5 s for a silent one)

struct Env {
    MLEnvironment env = MLInitialize(nullptr);
    ~Env() { MLDeinitialize(env); }
};

// Leaves neither key variable set, and restores nothing: each test runs in a process of its own.
struct NoKeyVariables {
    NoKeyVariables() {
        unsetenv(ML_KEY_VARIABLE);
        unsetenv(ML_KEY_FILE_VARIABLE);
    }
    ~NoKeyVariables() {
        unsetenv(ML_KEY_VARIABLE);
        unsetenv(ML_KEY_FILE_VARIABLE);
    }
};

std::string newKey() {
    char text[ML_KEY_TEXT_BYTES];
    EXPECT_TRUE(MLNewKey(text, sizeof text));
    return text;
}

MLLink listenOn(MLEnvironment env, int *error = nullptr) {
    return openArgs(env, {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "127.0.0.1:0"}, error);
}

MLLink connectTo(MLEnvironment env, MLLink listener) {
    return openArgs(env, {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname",
                          "127.0.0.1:" + std::to_string(MLLinkPort(listener))});
}

int rawConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes; closed tells whether it did within the limit.
std::vector<unsigned char> readToClose(int fd, bool *closed) {
    std::vector<unsigned char> got;
    *closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(rogueWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        unsigned char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void writeFile(const std::string &path, const std::string &text, mode_t mode) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, mode);
    close(fd);
}

}  // namespace

TEST(Key, NewKeysAreFreshHexadecimalTexts) {
    const std::string a = newKey(), b = newKey();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    char small[ML_KEY_TEXT_BYTES - 1];
    EXPECT_FALSE(MLNewKey(small, sizeof small));
}

TEST(Key, SetKeyTakesOnlyKeyTexts) {
    NoKeyVariables clean;
    Env e;
    MLLink link = listenOn(e.env);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(MLLinkKeyed(link));
    const std::string key = newKey();
    std::vector<std::string> bad = {key.substr(1), key + "0", key, std::string()};
    bad[2][0] = 'x';
    for (const std::string &text : bad) EXPECT_FALSE(MLSetKey(link, text.c_str())) << text;
    EXPECT_FALSE(MLLinkKeyed(link));
    EXPECT_TRUE(MLSetKey(link, (key + "\n").c_str()));
    EXPECT_TRUE(MLLinkKeyed(link));
    EXPECT_TRUE(MLSetKey(link, nullptr));  // loopback: the key may go
    EXPECT_FALSE(MLLinkKeyed(link));
    MLClose(link);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    MLLink inherited = testlink::openDescriptor(e.env, fds[0]);
    EXPECT_FALSE(MLSetKey(inherited, key.c_str()));  // private already: no keys there
    MLClose(inherited);
    close(fds[1]);
}

// Where a TCP link finds its key, and the sources it refuses, with their texts.
TEST(Key, FromTheEnvironmentOrAnOwnerOnlyFile) {
    NoKeyVariables clean;
    Env e;
    const std::string key = newKey();
    const std::string file = ::testing::TempDir() + "ml32i2_key_" + std::to_string(getpid());
    struct Case {
        const char *variable;  // null: neither
        std::string value;
        std::string fileText;
        mode_t mode;
        bool keyed;
        std::string error;  // empty: the open succeeds
    } cases[] = {
        {nullptr, "", "", 0, false, ""},
        {ML_KEY_VARIABLE, key, "", 0, true, ""},
        {ML_KEY_VARIABLE, key.substr(2), "", 0, false, "ML32I2_KEY does not hold a key (64 hexadecimal digits)"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0600, true, ""},
        {ML_KEY_FILE_VARIABLE, file, key, 0400, true, ""},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0640, false, "may be read or changed by other users (chmod 600 it)"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0604, false, "may be read or changed by other users (chmod 600 it)"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0620, false, "may be read or changed by other users (chmod 600 it)"},
        {ML_KEY_FILE_VARIABLE, file, "not a key\n", 0600, false,
         "does not hold exactly one key (64 hexadecimal digits"},
        // The whole file is read: one key, blanks around it, nothing else, at most 1024 bytes.
        {ML_KEY_FILE_VARIABLE, file, " \t\n" + key + " \r\n\n", 0600, true, ""},
        {ML_KEY_FILE_VARIABLE, file, key + std::string(1024 - 64, ' '), 0600, true, ""},
        {ML_KEY_FILE_VARIABLE, file, key + std::string(1024 - 64 + 1, ' '), 0600, false,
         "larger than a key file may be (1024 bytes)"},
        {ML_KEY_FILE_VARIABLE, file, key + std::string(5000, ' ') + "garbage", 0600, false,
         "larger than a key file may be"},
        {ML_KEY_FILE_VARIABLE, file, key + std::string(900, ' ') + "garbage", 0600, false,
         "does not hold exactly one key"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n" + key + "\n", 0600, false, "does not hold exactly one key"},
        {ML_KEY_FILE_VARIABLE, file, key + key, 0600, false, "does not hold exactly one key"},
        {ML_KEY_FILE_VARIABLE, file, "", 0600, false, "does not hold exactly one key"},
        // Owner only means 0600 or 0400: any other bit is refused, the owner's execute bit too.
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0700, false, "must have mode 0600 or 0400 (chmod 600 it)"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0500, false, "must have mode 0600 or 0400"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 0200, false, "must have mode 0600 or 0400"},
        {ML_KEY_FILE_VARIABLE, file, key + "\n", 04600, false, "must have mode 0600 or 0400"},
        {ML_KEY_FILE_VARIABLE, file + ".missing", "", 0, false, "No such file or directory"},
    };
    for (const Case &c : cases) {
        unsetenv(ML_KEY_VARIABLE);
        unsetenv(ML_KEY_FILE_VARIABLE);
        if (c.variable != nullptr && std::strcmp(c.variable, ML_KEY_FILE_VARIABLE) == 0 && c.mode != 0)
            writeFile(file, c.fileText, c.mode);
        if (c.variable != nullptr) setenv(c.variable, c.value.c_str(), 1);
        int error = 0;
        MLLink link = listenOn(e.env, &error);
        if (c.error.empty()) {
            ASSERT_NE(link, nullptr) << c.value << ": " << MLErrorString(e.env, error);
            EXPECT_EQ(MLLinkKeyed(link) != 0, c.keyed) << c.value;
        } else {
            EXPECT_EQ(link, nullptr) << c.value;
            EXPECT_EQ(error, ML_E_KEY) << c.value;
            EXPECT_NE(std::string(MLErrorString(e.env, error)).find(c.error), std::string::npos)
                << MLErrorString(e.env, error);
        }
        MLClose(link);
    }
    // MLSetKeyFile applies the same check.
    writeFile(file, key + "\n", 0644);
    unsetenv(ML_KEY_FILE_VARIABLE);
    MLLink link = listenOn(e.env);
    EXPECT_FALSE(MLSetKeyFile(link, file.c_str()));
    EXPECT_EQ(MLError(link), ML_E_KEY);
    EXPECT_NE(std::string(MLErrorMessage(link)).find("chmod 600"), std::string::npos) << MLErrorMessage(link);
    MLClose(link);
    unlink(file.c_str());
}

// With a key, a link may use an address off loopback (this one cannot be bound here).
TEST(Key, AKeyedLinkMayLeaveLoopback) {
    NoKeyVariables clean;
    Env e;
    setenv(ML_KEY_VARIABLE, newKey().c_str(), 1);
    int error = 0;
    EXPECT_EQ(openArgs(e.env, {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "10.255.255.1:0"}, &error),
              nullptr);
    EXPECT_EQ(error, ML_E_LISTEN) << MLErrorString(e.env, error);
}

// A listener with a key drops each peer that fails the exchange and still takes the real one;
// the rogues see the challenge and nothing else.
TEST(Key, ListenerDropsRoguesAndTakesTheRealPeer) {
    NoKeyVariables clean;
    Env e;
    const std::string key = newKey();
    MLLink listener = listenOn(e.env);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(MLSetKey(listener, key.c_str()));
    const int port = MLLinkPort(listener);
    const std::vector<unsigned char> plainHello = {'m', 'l', '3', '2', 'i', '2', 1, 0};
    std::vector<unsigned char> keyedHello = plainHello;
    keyedHello[7] = keyedFlagByte;
    struct Rogue {
        const char *name;
        std::vector<unsigned char> sends;  // after it has read the challenge
        bool silent;
    };
    std::vector<unsigned char> wrongProof(72, 0x5a);  // a keyed greeting, a nonce and a made-up proof
    std::copy(keyedHello.begin(), keyedHello.end(), wrongProof.begin());
    const std::vector<Rogue> rogues = {
        {"one that closes at once", {}, false},
        {"one that greets without a key", plainHello, false},
        {"one that is no link", std::vector<unsigned char>(72, 'x'), false},
        {"one with a wrong proof", wrongProof, false},
        {"one that keeps silent", {}, true},
    };
    std::string real;
    std::thread peers([&] {
        for (const Rogue &r : rogues) {
            const int fd = rawConnect(port);
            ASSERT_GE(fd, 0);
            unsigned char challenge[40];
            ASSERT_EQ(recv(fd, challenge, sizeof challenge, MSG_WAITALL), 40) << r.name;
            EXPECT_EQ(std::vector<unsigned char>(challenge, challenge + 8), keyedHello) << r.name;
            if (!r.sends.empty()) send(fd, r.sends.data(), r.sends.size(), MSG_NOSIGNAL);
            bool closed = false;
            if (r.sends.empty() && !r.silent) {
                close(fd);
                continue;
            }
            const std::vector<unsigned char> rest = readToClose(fd, &closed);
            EXPECT_TRUE(closed) << r.name << " was not dropped";
            EXPECT_TRUE(rest.empty()) << r.name << " got " << rest.size() << " more bytes";
            close(fd);
        }
        MLLink client = connectTo(e.env, listener);
        if (client == nullptr || !MLSetKey(client, key.c_str()) || !MLPutSymbol(client, "real") || !MLEndPacket(client))
            real = std::string("the real peer failed: ") + MLErrorMessage(client);
        MLClose(client);
    });
    const bool connected = MLConnect(listener);
    const int kind = connected ? MLNextPacket(listener) : 0;
    const char *symbol = nullptr;
    const bool read = kind == ML_PACKET_REPLY && MLGetSymbol(listener, &symbol);
    peers.join();
    EXPECT_TRUE(real.empty()) << real;
    ASSERT_TRUE(connected) << MLErrorMessage(listener);
    ASSERT_TRUE(read) << MLErrorMessage(listener);
    EXPECT_STREQ(symbol, "real");
    MLReleaseSymbol(listener, symbol);
    MLClose(listener);
}

// A key on one side only: the side without one is told that the other demands it; the listener
// with a key goes on waiting.
TEST(Key, AKeyOnOneSideOnlyIsReported) {
    NoKeyVariables clean;
    Env e;
    {
        MLLink listener = listenOn(e.env);
        ASSERT_TRUE(MLSetKey(listener, newKey().c_str()));
        MLLink client = connectTo(e.env, listener);
        std::thread t([&] { EXPECT_FALSE(MLConnect(client)); });
        MLSetYieldFunction(listener, MLCreateYieldFunction(
                                         e.env,
                                         [](MLLink, void *) {
                                             static const auto end =
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(1);
                                             return std::chrono::steady_clock::now() > end ? 1 : 0;
                                         },
                                         nullptr));
        EXPECT_FALSE(MLConnect(listener));
        EXPECT_EQ(MLError(listener), ML_E_ABANDONED);  // still waiting for a peer with the key
        t.join();
        EXPECT_EQ(MLError(client), ML_E_AUTHENTICATION);
        EXPECT_NE(std::string(MLErrorMessage(client)).find("demands a key"), std::string::npos)
            << MLErrorMessage(client);
        MLClose(client);
        MLClose(listener);
    }
    {
        MLLink listener = listenOn(e.env);
        MLLink client = connectTo(e.env, listener);
        ASSERT_TRUE(MLSetKey(client, newKey().c_str()));
        EXPECT_FALSE(testlink::connectBoth(listener, client));
        EXPECT_EQ(MLError(listener), ML_E_AUTHENTICATION);
        EXPECT_EQ(MLError(client), ML_E_AUTHENTICATION);
        EXPECT_NE(std::string(MLErrorMessage(client)).find("no key"), std::string::npos) << MLErrorMessage(client);
        MLClose(client);
        MLClose(listener);
    }
}

// The keyed pair carries data as an unkeyed one does, both ways.
TEST(Key, AKeyedPairCarriesData) {
    NoKeyVariables clean;
    Env e;
    const std::string key = newKey();
    MLLink listener = listenOn(e.env);
    MLLink client = connectTo(e.env, listener);
    ASSERT_TRUE(MLSetKey(listener, key.c_str()));
    ASSERT_TRUE(MLSetKey(client, key.c_str()));
    ASSERT_TRUE(testlink::connectBoth(listener, client)) << MLErrorMessage(listener) << " / " << MLErrorMessage(client);
    EXPECT_FALSE(MLSetKey(client, nullptr));  // too late: the exchange is done
    const double values[] = {1.0, -0.0, 2.5};
    ASSERT_TRUE(MLPutRealList(client, values, 3) && MLEndPacket(client));
    ASSERT_EQ(MLNextPacket(listener), ML_PACKET_REPLY);
    double *got = nullptr;
    int count = 0;
    ASSERT_TRUE(MLGetRealList(listener, &got, &count));
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::memcmp(got, values, sizeof values), 0);
    MLDisownRealList(listener, got, count);
    ASSERT_TRUE(MLPutInteger(listener, 7) && MLEndPacket(listener));
    int seven = 0;
    ASSERT_EQ(MLNextPacket(client), ML_PACKET_REPLY);
    ASSERT_TRUE(MLGetInteger(client, &seven));
    EXPECT_EQ(seven, 7);
    MLClose(client);
    MLClose(listener);
}

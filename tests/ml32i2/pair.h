// SPDX-License-Identifier: BSD-3-Clause
// pair.h: test fixtures that join two links of this process over real sockets: a socketpair
// opened as inherited descriptors, or loopback TCP with one side listening on port 0.
#pragma once

#include "ml32i2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace testlink {

// Opens a link from a list of link arguments.
inline MLLink openArgs(MLEnvironment env, std::vector<std::string> args, int *error = nullptr) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    int err = 0;
    MLLink link = MLOpenArgv(env, argv.data(), argv.data() + argv.size(), &err);
    if (error != nullptr) *error = err;
    return link;
}

inline MLLink openDescriptor(MLEnvironment env, int fd) {
    return openArgs(env, {"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname", std::to_string(fd)});
}

// Connects both ends at once (each waits for the other's greeting).
inline bool connectBoth(MLLink a, MLLink b) {
    int rb = 0;
    std::thread t([&] { rb = MLConnect(b); });
    const int ra = MLConnect(a);
    t.join();
    return ra != 0 && rb != 0;
}

enum class Transport { socketpair, tcp };

// Two connected links: `a` and `b`.
struct Pair {
    MLEnvironment env = nullptr;
    MLLink a = nullptr;
    MLLink b = nullptr;

    explicit Pair(Transport t = Transport::socketpair, bool connect = true) {
        env = MLInitialize(nullptr);
        if (t == Transport::socketpair) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
            a = openDescriptor(env, fds[0]);
            b = openDescriptor(env, fds[1]);
        } else {
            a = openArgs(env, {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "0"});
            if (a == nullptr) return;
            b = openArgs(env, {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname",
                               "127.0.0.1:" + std::to_string(MLLinkPort(a))});
        }
        if (connect && a != nullptr && b != nullptr && !connectBoth(a, b)) {
            ADD_FAILURE() << "connect failed: " << MLErrorMessage(a) << " / " << MLErrorMessage(b);
        }
    }
    ~Pair() {
        MLClose(a);
        MLClose(b);
        MLDeinitialize(env);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

}  // namespace testlink

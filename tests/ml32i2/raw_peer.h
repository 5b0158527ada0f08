// SPDX-License-Identifier: BSD-3-Clause
// raw_peer.h: a link on one end of a socketpair and plain bytes on the other, for tests that
// check the exact wire format or play a peer that lies, stalls or closes half-way.
#pragma once

#include "pair.h"

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testlink {

using Bytes = std::vector<unsigned char>;

inline Bytes hello() { return {0x6d, 0x6c, 0x33, 0x32, 0x69, 0x32, 0x01, 0x00}; }

inline void append32(Bytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline Bytes dataFrame(const Bytes &payload) {
    Bytes b = {0x44, 0, 0, 0};
    append32(b, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes messageFrame(int code, int argument) {
    Bytes b = {0x4d, 0, 0, 0, 8, 0, 0, 0};
    append32(b, static_cast<std::uint32_t>(code));
    append32(b, static_cast<std::uint32_t>(argument));
    return b;
}

// The call packet TrenchM[{1.0, 0.5}, 1e-9] of docs/wire-format.md, as token bytes.
inline Bytes callTokens() {
    return {0x50, 0x07, 0x49, 0,    0, 0,    0,    0x46, 2,    0,    0,    0,    4,    0,    0,    0,    'L',
            'i',  's',  't',  0x4c, 2, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0xf0, 0x3f, 0,
            0,    0,    0,    0,    0, 0xe0, 0x3f, 0x52, 0x95, 0xd6, 0x26, 0xe8, 0x0b, 0x2e, 0x11, 0x3e, 0x45};
}

struct RawPeer {
    MLEnvironment env = nullptr;
    MLLink link = nullptr;
    int fd = -1;  // the raw end

    RawPeer() {
        env = MLInitialize(nullptr);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        link = openDescriptor(env, fds[0]);
        fd = fds[1];
    }
    ~RawPeer() {
        MLClose(link);
        if (fd >= 0) close(fd);
        MLDeinitialize(env);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool send(const Bytes &b) const {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes (waits at most a generous time for them).
    Bytes receive(std::size_t n) const {
        Bytes b(n);
        std::size_t done = 0;
        while (done < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            const ssize_t k = ::recv(fd, b.data() + done, n - done, 0);
            if (k <= 0) break;
            done += static_cast<std::size_t>(k);
        }
        b.resize(done);
        return b;
    }
    void closeRaw() {
        close(fd);
        fd = -1;
    }
    // Greets the link and lets it connect.
    bool greet() { return send(hello()) && MLConnect(link) != 0 && receive(8) == hello(); }
};

}  // namespace testlink

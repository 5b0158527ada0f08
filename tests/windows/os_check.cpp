// SPDX-License-Identifier: BSD-3-Clause
// os_check.cpp: checks the link library's Windows system layer (os_win.cpp, compiled in) on its own:
// loopback TCP listen, connect and accept, gather writes and reads, waits and their time-outs, a full
// send buffer, a closed peer, a refused connection, the socket pair, adopting a socket, error texts,
// and the growable blocks of long lists (os_memory_win.cpp): reserved, committed as they grow.
// Prints one line per check and a closing "N passed, N failed"; the exit value is 0 when all passed.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"

namespace {

constexpr int waitLimitMs = 10000;                            // generous: a loaded machine under Wine
constexpr int shortWaitMs = 20;                               // a wait that must time out
constexpr std::size_t bulkBytes = 1 << 22;                    // one piece of a write that fills the connection
constexpr std::size_t maxQueuedBytes = std::size_t{1} << 28;  // a connection that never fills fails

int passed = 0;
int failed = 0;

void check(bool ok, const std::string &what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? passed : failed) += 1;
}

// Waits for a pending connection and accepts it.
mlos::Socket acceptOne(mlos::Socket listener) {
    int err = 0;
    if (mlos::waitSocket(listener, true, false, waitLimitMs, &err) <= 0) return mlos::invalidSocket;
    return mlos::tcpAccept(listener, &err);
}

// A connected loopback pair made through listen, connect and accept.
bool connectedPair(mlos::Socket *client, mlos::Socket *server) {
    int err = 0, port = 0, inProgress = 0;
    const mlos::Socket listener = mlos::tcpListen(nullptr, 0, &port, &err);
    if (listener == mlos::invalidSocket) return false;
    *client = mlos::tcpConnectStart("127.0.0.1", port, &inProgress, &err);
    *server = *client == mlos::invalidSocket ? mlos::invalidSocket : acceptOne(listener);
    mlos::closeSocket(listener);
    if (*server == mlos::invalidSocket) return false;
    return !inProgress || (mlos::waitSocket(*client, false, true, waitLimitMs, &err) & mlos::waitWritable &&
                           mlos::connectResult(*client) == 0);
}

// Reads exactly size bytes, waiting as needed.
bool receiveAll(mlos::Socket s, char *out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        int err = 0;
        const long n = mlos::receive(s, out + got, size - got, &err);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || err != 0) return false;
        if (mlos::waitSocket(s, true, false, waitLimitMs, &err) <= 0) return false;
    }
    return true;
}

void checkListenConnectAccept() {
    int err = 0, port = 0;
    const mlos::Socket listener = mlos::tcpListen(nullptr, 0, &port, &err);
    check(listener != mlos::invalidSocket && port > 0, "listen on loopback port 0 picks a port");
    int again = 0;
    const mlos::Socket taken = mlos::tcpListen("127.0.0.1", port, &again, &err);
    check(taken == mlos::invalidSocket && err == WSAEADDRINUSE, "a port in use cannot be taken again");
    mlos::closeSocket(taken);
    err = 1;
    check(mlos::tcpAccept(listener, &err) == mlos::invalidSocket && err == 0,
          "accept with nothing pending does not wait");
    mlos::closeSocket(listener);

    mlos::Socket client = mlos::invalidSocket, server = mlos::invalidSocket;
    check(connectedPair(&client, &server), "connect and accept make a connected pair");
    check(mlos::adoptSocket(static_cast<long>(server), &err) == server, "a connected socket can be adopted");
    mlos::closeSocket(client);
    mlos::closeSocket(server);
}

void checkTransfer() {
    mlos::Socket a = mlos::invalidSocket, b = mlos::invalidSocket;
    if (!connectedPair(&a, &b)) {
        check(false, "pair for the transfer checks");
        return;
    }
    int err = 1;
    char scratch[16];
    check(mlos::receive(b, scratch, sizeof scratch, &err) == -1 && err == 0, "a read with no data does not wait");
    check(mlos::waitSocket(b, true, false, shortWaitMs, &err) == 0, "a wait for data times out");
    check(mlos::waitSocket(a, false, true, waitLimitMs, &err) == mlos::waitWritable, "a fresh socket is writable");

    const char head[] = "head-", body[] = "body-", tail[] = "tail";
    const mlos::Slice slices[] = {{head, 5}, {body, 5}, {tail, 4}};
    const long sent = mlos::sendSlices(a, slices, 3, &err);
    char got[14] = {};
    check(sent == 14 && receiveAll(b, got, 14) && std::memcmp(got, "head-body-tail", 14) == 0,
          "a gather write arrives whole and in order");

    // Fill the connection until a write would block, then read it all back. The pattern repeats
    // every 256 bytes, so the buffer can go out again and again until the connection is full.
    std::vector<char> bulk(bulkBytes);
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7);
    std::size_t queued = 0;
    bool blocked = false;
    while (queued < maxQueuedBytes) {
        const std::size_t offset = queued % bulk.size();
        const mlos::Slice s{bulk.data() + offset, bulk.size() - offset};
        const long n = mlos::sendSlices(a, &s, 1, &err);
        if (n > 0) {
            queued += static_cast<std::size_t>(n);
            continue;
        }
        blocked = n == 0 && err == 0;
        break;
    }
    check(blocked, "a write that would block returns 0 without an error");
    bool intact = true;
    std::vector<char> back(bulk.size());
    for (std::size_t done = 0; done < queued && intact;) {
        const std::size_t offset = done % bulk.size();
        const std::size_t piece = std::min(bulk.size() - offset, queued - done);
        intact = receiveAll(b, back.data(), piece) && std::memcmp(back.data(), bulk.data() + offset, piece) == 0;
        done += piece;
    }
    check(intact, "everything written before the block arrives intact");

    mlos::closeSocket(a);
    check(mlos::waitSocket(b, true, false, waitLimitMs, &err) & mlos::waitReadable,
          "a closed peer makes the socket readable");
    check(mlos::receive(b, scratch, sizeof scratch, &err) == 0, "a read after the peer closed gives the end");
    mlos::closeSocket(b);
}

void checkRefused() {
    // A port that is bound but not listening refuses connections, and no one else can take it.
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    int err = 0, inProgress = 0;
    const mlos::Socket s = mlos::tcpConnectStart(nullptr, ntohs(address.sin_port), &inProgress, &err);
    int reason = err;
    if (s != mlos::invalidSocket) {
        const int mask = mlos::waitSocket(s, false, true, waitLimitMs, &err);
        reason = mask > 0 ? mlos::connectResult(s) : -1;
    }
    check(reason == WSAECONNREFUSED,
          "a connection to a port where nothing listens is refused (" + std::to_string(reason) + ")");
    char text[128];
    mlos::errorText(reason, text, sizeof text);
    check(std::strcmp(text, "Connection refused") == 0,
          std::string("its text is \"Connection refused\" (got \"") + text + "\")");
    mlos::closeSocket(s);
    closesocket(holder);
}

void checkPairAndAdoption() {
    mlos::Socket pair[2] = {mlos::invalidSocket, mlos::invalidSocket};
    int err = 0;
    check(mlos::socketPair(pair, &err) == 0, "a socket pair can be made");
    const mlos::Slice ping{"ping", 4}, pong{"pong", 4};
    char got[4];
    check(mlos::sendSlices(pair[0], &ping, 1, &err) == 4 && receiveAll(pair[1], got, 4) &&
              std::memcmp(got, "ping", 4) == 0,
          "the pair carries data one way");
    check(mlos::sendSlices(pair[1], &pong, 1, &err) == 4 && receiveAll(pair[0], got, 4) &&
              std::memcmp(got, "pong", 4) == 0,
          "and the other way");
    mlos::closeSocket(pair[0]);
    mlos::closeSocket(pair[1]);

    int port = 0;
    const mlos::Socket listener = mlos::tcpListen(nullptr, 0, &port, &err);
    err = 0;
    check(mlos::adoptSocket(static_cast<long>(listener), &err) == mlos::invalidSocket && err == WSAENOTCONN,
          "a listening socket cannot be adopted as a link");
    mlos::closeSocket(listener);
    err = 0;
    check(mlos::adoptSocket(-5, &err) == mlos::invalidSocket && err != 0, "a negative number cannot be adopted");
}

void checkTextsAndRest() {
    char text[128];
    mlos::errorText(WSAEADDRINUSE, text, sizeof text);
    check(std::strcmp(text, "Address already in use") == 0,
          std::string("address in use has its text (got \"") + text + "\")");
    mlos::errorText(123456789, text, sizeof text);
    check(text[0] != '\0', std::string("an unknown number still has a text (\"") + text + "\")");
    char tiny[4];
    mlos::errorText(WSAECONNREFUSED, tiny, sizeof tiny);
    check(std::strcmp(tiny, "Con") == 0, "a text is cut to the buffer and terminated");
    int err = 0;
    char program[] = "prog.exe";
    char *argv[] = {program, nullptr};
    check(mlos::launch(argv, mlos::invalidSocket, false, &err) == -1 && err == ERROR_NOT_SUPPORTED,
          "launching is reported as not supported here");
    mlos::errorText(err, text, sizeof text);
    check(std::strcmp(text, "Not supported on this platform") == 0, "with a text that says so");
    const std::int64_t t0 = mlos::monotonicMs();
    Sleep(30);
    const std::int64_t t1 = mlos::monotonicMs();
    check(t1 > t0, "the clock moves forward");
}

// A list block reserved for 64 MiB, opened with 1 MiB: it grows in place, keeps its contents, and
// refuses to grow past what it reserved; no descriptors pass here.
void checkListBlocks() {
    constexpr std::size_t first = std::size_t{1} << 20;
    constexpr std::size_t limit = std::size_t{64} << 20;
    auto *block = static_cast<unsigned char *>(mlos::blockOpen(first, limit));
    check(block != nullptr && block[first - 1] == 0, "a list block opens zero-filled");
    if (block == nullptr) return;
    std::memset(block, 0x5a, first);
    auto *grown = static_cast<unsigned char *>(mlos::blockGrow(block, first, limit, limit));
    check(grown == block && grown[0] == 0x5a && grown[first - 1] == 0x5a && grown[limit - 1] == 0,
          "it grows in place to its reservation and keeps what it held");
    grown[limit - 1] = 1;
    check(mlos::blockGrow(grown, limit, 2 * limit, limit) == nullptr, "it does not grow past its reservation");
    mlos::blockClose(grown, limit);
    mlos::SharedBlock shared;
    int err = 0;
    check(!mlos::isLocalSocket(mlos::invalidSocket) && mlos::sharedCreate(first, &shared, &err) == -1 &&
              mlos::probeDescriptor() == -1,
          "no memory files or descriptors pass here: lists travel as bytes");
}

}  // namespace

int main() {
    int err = 0;
    check(mlos::startup(&err) == 0, "Winsock starts");
    checkListenConnectAccept();
    checkTransfer();
    checkRefused();
    checkPairAndAdoption();
    checkTextsAndRest();
    checkListBlocks();
    mlos::cleanup();
    std::printf("os_check: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

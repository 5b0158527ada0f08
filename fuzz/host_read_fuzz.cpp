// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: the host's side reading what a program sends. The host API attaches over loopback TCP
// to a peer that sends the fuzz input (see wire_stream.h) as the program's side of the link: its
// installation, then whatever follows. The host installs, makes one call, answers a refusal when the
// input asks for one, and stops; whatever arrives, it must fail cleanly, never crash, leak or wait
// beyond its limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "fuzz/wire_stream.h"
#include "host/host.h"

namespace {

constexpr int acceptLimitMs = 5000;
constexpr int waitLimitMs = 5000;  // every wait ends sooner: the peer closes after its input

// Listens on 127.0.0.1, any free port; the listening socket and its port, or -1.
int listenLoopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

void exercise(host::Session &session, std::uint8_t choice) {
    if (!session.install()) return;
    if (choice & 1) {
        host::Expr request;
        if (session.sendFrontEndRequest(host::makeSymbol("x"))) session.answerRefusal(request);
    }
    const std::vector<host::Expr> arguments = {host::makeList({host::makeReal(1.0), host::makeReal(0.5)}),
                                               host::makeReal(1e-9)};
    host::Expr reply;
    if (choice & 2)
        session.call(0, arguments, reply);
    else if (session.sendRawCall(choice >> 2, host::makeList({}))) {
        host::TreeBuilder builder;
        session.receiveReply(builder);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzing::FuzzInput in(data, size);
    const std::uint8_t form = in.byte();
    const std::uint8_t choice = in.byte();
    int port = 0;
    const int listener = listenLoopback(port);
    if (listener < 0) return 0;

    std::unique_ptr<fuzzing::FuzzPeer> peer;
    std::thread acceptor([&] {
        pollfd p{listener, POLLIN, 0};
        const int fd = poll(&p, 1, acceptLimitMs) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) return;
        peer = std::make_unique<fuzzing::FuzzPeer>(fd);
        peer->start(fuzzing::peerStream(form, in));
    });
    host::SessionOptions options;
    options.transport = host::Transport::tcp;
    options.connectLimitMs = waitLimitMs;
    options.callLimitMs = waitLimitMs;
    options.stopLimitMs = waitLimitMs;
    std::string error;
    std::unique_ptr<host::Session> session = host::Session::attach("127.0.0.1:" + std::to_string(port), options, error);
    acceptor.join();
    close(listener);
    if (session) {
        if (peer) peer->waitWritten();
        exercise(*session, choice);
        session->stop();
        session.reset();
    }
    if (peer) peer->join();
    return 0;
}

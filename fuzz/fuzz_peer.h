// SPDX-License-Identifier: BSD-3-Clause
// fuzz_peer.h: the far end of a link under fuzzing. A thread writes the input's bytes into one end
// of a socket pair, then shuts its writing side, while it reads and discards everything that the
// link writes back, until the link closes. The link under test thus never waits for ever: every
// byte it will get is on its way, and what it sends is always taken.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzzing {

class FuzzPeer {
public:
    // Makes the socket pair; linkEnd() is the descriptor that the link is opened on.
    FuzzPeer() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ends[0] = ends[1] = -1;
    }
    ~FuzzPeer() {
        abandon();
        join();
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0 && !linkOwnsEnd) close(ends[1]);
    }
    FuzzPeer(const FuzzPeer &) = delete;
    FuzzPeer &operator=(const FuzzPeer &) = delete;

    // Without a socket pair: the far end is a connection that the caller accepted (TCP), the near end
    // belongs to whoever connected.
    explicit FuzzPeer(int acceptedFd) {
        ends[0] = acceptedFd;
        linkOwnsEnd = true;
    }

    bool ok() const { return ends[0] >= 0; }
    int linkEnd() const { return ends[1]; }
    // The link took the descriptor over: MLClose closes it.
    void handOver() { linkOwnsEnd = true; }
    // Starts feeding `bytes` and draining.
    void start(std::vector<std::uint8_t> bytes) {
        input = std::move(bytes);
        worker = std::thread([this] { run(); });
    }
    // Waits until every input byte is in the socket (so that what the link reads does not depend on
    // timing), or the link stopped taking them, or the socket is full for longer than the limit.
    void waitWritten() {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait_for(lock, std::chrono::milliseconds(writtenLimitMs), [this] { return allWritten; });
    }
    void join() {
        if (worker.joinable()) worker.join();
    }
    // Without a link at all: makes the worker end as the link would by closing.
    void abandon() {
        if (ends[1] >= 0 && !linkOwnsEnd) {
            close(ends[1]);
            ends[1] = -1;
        }
    }

private:
    static constexpr int writtenLimitMs = 2000;

    void signalWritten() {
        const std::lock_guard<std::mutex> lock(mutex);
        allWritten = true;
        written.notify_all();
    }

    void run() {
        pump();
        signalWritten();
    }

    void pump() {
        std::size_t sent = 0;
        bool writing = true;
        std::uint8_t sink[1 << 14];
        for (;;) {
            if (writing && sent == input.size()) {
                shutdown(ends[0], SHUT_WR);
                writing = false;
                signalWritten();
            }
            pollfd p{ends[0], static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (writing && (p.revents & POLLOUT)) {
                const ssize_t n = send(ends[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) {  // the link is gone
                    writing = false;
                    signalWritten();
                }
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(ends[0], sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {  // the link closed
                    signalWritten();
                    return;
                }
            }
        }
    }

    int ends[2] = {-1, -1};
    bool linkOwnsEnd = false;
    std::vector<std::uint8_t> input;
    std::mutex mutex;
    std::condition_variable written;
    bool allWritten = false;
    std::thread worker;
};

// Reads the input front to back; past its end every read gives zeros.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t *bytes, std::size_t count) : data(bytes), size(count) {}
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::vector<std::uint8_t> take(std::size_t n) {
        const std::size_t k = std::min(n, size - pos);
        std::vector<std::uint8_t> out(data + pos, data + pos + k);
        pos += k;
        return out;
    }
    std::vector<std::uint8_t> rest() { return take(size - pos); }
    std::size_t left() const { return size - pos; }

private:
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;
};

}  // namespace fuzzing

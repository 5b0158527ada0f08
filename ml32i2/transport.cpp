// SPDX-License-Identifier: BSD-3-Clause
// transport.cpp: the layer below the tokens. It frames the outgoing token bytes, sends them (with
// messages ahead of them), takes frames apart as they arrive (handing messages to the link's
// handler wherever they fall), performs the greeting at connect, and does every wait of the link,
// calling its yield function between short waits. Writes that must wait keep taking input, so a
// message gets through even while the peer does not read.
#include "key.h"
#include "link.h"
#include "shared.h"

#include <chrono>
#include <thread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

void ByteQueue::drop(std::size_t n) {
    start += n;
    if (start < end) return;
    start = end = 0;
    // A queue that grew for one long token gives the memory back once it is empty.
    if (bytes.size() > mlwire::keepBufferBytes) std::vector<unsigned char>().swap(bytes);
}

bool ByteQueue::reserveTail(std::size_t n) {
    if (bytes.size() - end >= n) return true;
    if (start > 0) {
        std::memmove(bytes.data(), bytes.data() + start, end - start);
        end -= start;
        start = 0;
        if (bytes.size() - end >= n) return true;
    }
    const std::size_t want = std::max({bytes.size() * 2, end + n, mlwire::rawBufferBytes});
    bytes.resize(want);  // when the heap refuses, the guard at the entry point reports it
    return true;
}

namespace mlink {

namespace {

constexpr int msPerSecond = 1000;
constexpr int ownerLookupAttempts = 20;  // lookups of a fresh connection's owner before it is a stranger's
constexpr int ownerLookupStepMs = 25;    // between them: half a second in all

enum class Wait { ready, abandoned, failed };
enum class Pull { got, nothing, closed, abandoned, failed };
enum class Sent { all, abandonedClean, failed };

// "30 s", or "250 ms" for a limit below a second.
struct LimitText {
    char text[32];
};
LimitText limitText(int ms) {
    LimitText t{};
    if (ms % msPerSecond == 0)
        std::snprintf(t.text, sizeof t.text, "%d s", ms / msPerSecond);
    else
        std::snprintf(t.text, sizeof t.text, "%d ms", ms);
    return t;
}

// Waits until the socket is ready. With a yield function it waits in short steps and asks the
// function before each step whether to go on; without one it blocks. A handshake under way is
// bounded by the link's deadline: past it the link fails (the peer accepted and never spoke).
Wait awaitReady(MLLink link, mlos::Socket socket, bool wantRead, bool wantWrite, int *mask) {
    for (;;) {
        int timeout = -1;
        if (link->yield != nullptr) {
            if (link->yield(link, nullptr) != 0) return Wait::abandoned;
            timeout = mlwire::yieldStepMs;
        }
        if (!link->connected && link->handshakeDeadline >= 0) {
            const std::int64_t left = link->handshakeDeadline - mlos::monotonicMs();
            if (left <= 0) {
                failf(link, ML_E_CONNECT, true, "the peer sent no greeting within %s",
                      limitText(link->connectLimitMs).text);
                return Wait::failed;
            }
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        int err = 0;
        const int ready = mlos::waitSocket(socket, wantRead, wantWrite, timeout, &err);
        if (ready < 0) {
            failSystem(link, ML_E_SYSTEM, err, "waiting on the link");
            return Wait::failed;
        }
        if (ready != 0) {
            *mask = ready;
            return Wait::ready;
        }
    }
}

std::size_t rawAvail(MLLink link) { return link->rawEnd - link->rawStart; }

void compactRaw(MLLink link) {
    if (link->rawStart == link->rawEnd) {
        link->rawStart = link->rawEnd = 0;
    } else if (link->rawStart > 0) {
        std::memmove(link->raw, link->raw + link->rawStart, rawAvail(link));
        link->rawEnd -= link->rawStart;
        link->rawStart = 0;
    }
}

// Reads what the socket has into dest (at most cap bytes). With mayWait it waits, after flushing
// pending output so that a peer waiting for it is not starved; *got is the count read (0 after
// such a flush).
Pull pull(MLLink link, unsigned char *dest, std::size_t cap, bool mayWait, std::size_t *got) {
    for (;;) {
        int err = 0;
        const long n = receiveFromPeer(link, dest, cap, &err);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return Pull::got;
        }
        if (n == 0) {
            link->peerClosed = true;
            return Pull::closed;
        }
        if (err != 0) {
            failSystem(link, ML_E_SYSTEM, err, "reading from the link");
            return Pull::failed;
        }
        if (!mayWait) return Pull::nothing;
        if (link->connected && !link->writing && !link->owedControls.empty() && !sendOwedControl(link))
            return Pull::failed;
        if (link->connected && !link->writing && !link->out.empty()) {
            // A write takes input in while it waits: the caller must look at its buffers again,
            // so this returns with nothing read.
            if (!flushOutput(link)) return Pull::failed;
            *got = 0;
            return Pull::got;
        }
        int mask = 0;
        const Wait w = awaitReady(link, link->socket, true, false, &mask);
        if (w == Wait::abandoned) return Pull::abandoned;
        if (w == Wait::failed) return Pull::failed;
    }
}

// Reads into the raw buffer, at most cap bytes.
Pull pullRaw(MLLink link, std::size_t cap, bool mayWait) {
    if (mlwire::rawBufferBytes - link->rawEnd < cap) compactRaw(link);
    const std::size_t room = std::min(cap, mlwire::rawBufferBytes - link->rawEnd);
    if (room == 0) return Pull::nothing;
    std::size_t got = 0;
    const Pull p = pull(link, link->raw + link->rawEnd, room, mayWait, &got);
    if (p == Pull::got) link->rawEnd += got;
    return p;
}

void protocolError(MLLink link, const char *what) { fail(link, ML_E_PROTOCOL, true, what); }

// Send errors that concern the descriptor, not the connection: the bytes may still go without it.
bool descriptorRefused(int err) {
#if defined(_WIN32)
    (void)err;
    return true;
#else
    return err == ETOOMANYREFS || err == EMFILE || err == ENFILE || err == EBADF || err == EPERM || err == EINVAL ||
           err == ENOMEM || err == ENOBUFS;
#endif
}

// Takes frame headers and whole messages off the raw bytes; with toData, moves data payload into
// the data queue as well. Messages go to the handler at once. False on a malformed frame.
bool deframe(MLLink link, bool toData) {
    for (;;) {
        const std::size_t avail = rawAvail(link);
        if (link->frameLeft > 0) {
            if (!toData || avail == 0) return true;
            const std::size_t n = std::min<std::size_t>(link->frameLeft, avail);
            if (!link->data.reserveTail(n)) {
                fail(link, ML_E_MEMORY, true, "buffering input");
                return false;
            }
            std::memcpy(link->data.bytes.data() + link->data.end, link->raw + link->rawStart, n);
            link->data.end += n;
            link->payloadIn += n;
            link->rawStart += n;
            link->frameLeft -= static_cast<std::uint32_t>(n);
            continue;
        }
        if (avail < mlwire::frameHeaderBytes) return true;
        const unsigned char *h = link->raw + link->rawStart;
        const std::uint32_t length = mlwire::get32(h + 4);
        if (h[1] != 0 || h[2] != 0 || h[3] != 0) return protocolError(link, "bad frame header"), false;
        // A descriptor belongs to the frame that it came with (shared.cpp).
        const std::uint64_t at = link->rawIn - avail;
        if (!bindDescriptor(link, at, h[0] == mlwire::frameMessage, length)) return false;
        if (h[0] == mlwire::frameData) {
            if (length > mlwire::maxFramePayload) return protocolError(link, "data frame too long"), false;
            link->frameLeft = length;
            link->rawStart += mlwire::frameHeaderBytes;
            continue;
        }
        if (h[0] != mlwire::frameMessage) return protocolError(link, "unknown frame kind"), false;
        if (length != mlwire::messagePayloadBytes) return protocolError(link, "bad message frame"), false;
        if (avail < mlwire::frameHeaderBytes + length) return true;
        const int code = static_cast<int>(mlwire::get32(h + 8));
        const int argument = static_cast<int>(mlwire::get32(h + 12));
        link->rawStart += mlwire::frameHeaderBytes + length;
        const bool control = isControlCode(code);
        link->probeCame = link->descriptor >= 0 && link->carrier == MLLinkRecord::Carrier::message;
        if (control)
            handleControl(link, code, argument);
        else if (link->handler != nullptr)
            link->handler(link, code, argument);
        if (!settleMessageDescriptor(link, code)) return false;
    }
}

// While a write waits: takes in whatever input has arrived, without waiting.
bool pumpInput(MLLink link) {
    compactRaw(link);
    const Pull p = pullRaw(link, mlwire::rawBufferBytes, false);
    if (p == Pull::failed) return false;
    return !link->connected || deframe(link, true);  // before the greeting, raw bytes wait for readHello
}

// Host: before its first write after the greetings, a launched link waits a little for the program's
// answer to its offer of shared lists, so that the first call already travels the way agreed (the
// program answers as soon as it waits for input, right after its installation). A program that
// does not answer (an older library) costs this wait once.
bool awaitShareAnswer(MLLink link) {
    if (!link->shareAnswerPending || link->writing || !link->connected) return true;
    link->shareAnswerPending = false;
    if (!sendOwedControl(link)) return false;
    const std::int64_t deadline = mlos::monotonicMs() + mlwire::shareAnswerWaitMs;
    while (!link->sharesOut && !link->peerClosed) {
        if (!pumpInput(link)) return false;
        const std::int64_t left = deadline - mlos::monotonicMs();
        if (link->sharesOut || left <= 0) break;
        int err = 0;
        if (mlos::waitSocket(link->socket, true, false,
                             static_cast<int>(std::min<std::int64_t>(left, mlwire::yieldStepMs)), &err) < 0)
            return failSystem(link, ML_E_SYSTEM, err, "waiting on the link"), false;
    }
    return true;
}

// After a failed write: takes in what the peer sent before it went, and tells whether it went.
bool peerWentAway(MLLink link) {
    for (;;) {
        compactRaw(link);
        const Pull p = pullRaw(link, mlwire::rawBufferBytes, false);
        if (p == Pull::closed) return true;
        if (p != Pull::got) return false;  // nothing more, a fault, or no room left
        if (link->connected && !deframe(link, true)) return false;
    }
}

// Sends the slices completely. While it waits it takes input in, so messages reach the handler.
// When the yield function asks to stop, the write is not cut at once: it goes on as long as the
// peer takes bytes, and gives up only once the peer has taken nothing for ML_STOPPED_WRITE_MS, so
// that a packet under way reaches a peer that keeps reading whole. A descriptor fd >= 0 goes with
// the first bytes; *refused (when not null) is set, with nothing sent and no error recorded, when
// the system will not pass it.
Sent sendAll(MLLink link, mlos::Slice *slices, int count, int fd = -1, bool *refused = nullptr) {
    struct Writing {  // marks the link as writing for the handlers called meanwhile
        MLLink l;
        bool was;
        explicit Writing(MLLink x) : l(x), was(x->writing) { l->writing = true; }
        ~Writing() { l->writing = was; }
    } writing(link);
    bool any = false;
    std::int64_t stalledSince = -1;  // once asked to stop: when the peer last took bytes
    while (count > 0) {
        int err = 0;
        long n = fd >= 0
                     ? mlos::sendSlicesWithDescriptor(link->socket, slices, std::min(count, mlos::maxSlices), fd, &err)
                     : mlos::sendSlices(link->socket, slices, std::min(count, mlos::maxSlices), &err);
        if (n < 0 && fd >= 0 && !any && refused != nullptr && descriptorRefused(err)) {
            *refused = true;
            return Sent::failed;
        }
        if (n > 0) fd = -1;  // the descriptor went with these bytes
        if (n < 0) {
            // A write fails when the peer is gone; its end of stream tells that from other faults.
            if (peerWentAway(link))
                fail(link, ML_E_CLOSED, true, osErrorText(err).text);
            else
                failSystem(link, ML_E_SYSTEM, err, "writing to the link");
            return Sent::failed;
        }
        any = any || n > 0;
        if (n > 0 && stalledSince >= 0) stalledSince = mlos::monotonicMs();
        while (count > 0 && static_cast<std::size_t>(n) >= slices->size) {
            n -= static_cast<long>(slices->size);
            ++slices;
            --count;
        }
        if (count == 0) break;
        slices->data = static_cast<const unsigned char *>(slices->data) + n;
        slices->size -= static_cast<std::size_t>(n);
        if (n > 0) continue;
        const bool wantRead = !link->peerClosed && link->data.size() < mlwire::maxInputWhileWriting;
        int mask = 0;
        Wait w = Wait::abandoned;
        if (stalledSince < 0) w = awaitReady(link, link->socket, wantRead, true, &mask);
        if (w == Wait::abandoned) {
            const std::int64_t now = mlos::monotonicMs();
            if (stalledSince < 0) stalledSince = now;
            const std::int64_t left = mlwire::stoppedWriteMs - (now - stalledSince);
            if (left <= 0) {
                if (!any) return Sent::abandonedClean;
                fail(link, ML_E_ABANDONED, true, "in the middle of a write that the peer stopped taking");
                return Sent::failed;
            }
            // No more yield calls: the stop is known, and the wait is bounded by the time left.
            int waitErr = 0;
            const int ready = mlos::waitSocket(link->socket, wantRead, true, static_cast<int>(left), &waitErr);
            if (ready < 0) {
                failSystem(link, ML_E_SYSTEM, waitErr, "waiting on the link");
                return Sent::failed;
            }
            mask = ready;
            w = Wait::ready;
        }
        if (w == Wait::failed) return Sent::failed;
        if ((mask & mlos::waitReadable) && !pumpInput(link)) return Sent::failed;
    }
    return Sent::all;
}

// Sends the pieces, joined, as data frames. *sent is the payload sent in complete frames. A
// descriptor fd >= 0 goes with the first frame (see sendAll).
Sent sendFrames(MLLink link, const mlos::Slice *pieces, int pieceCount, std::size_t *sent, int fd = -1,
                bool *refused = nullptr) {
    std::size_t total = 0;
    for (int i = 0; i < pieceCount; ++i) total += pieces[i].size;
    *sent = 0;
    int piece = 0;
    std::size_t offset = 0;  // into pieces[piece]
    while (*sent < total) {
        const std::size_t chunk = std::min<std::size_t>(total - *sent, mlwire::maxFramePayload);
        unsigned char header[mlwire::frameHeaderBytes] = {mlwire::frameData, 0, 0, 0};
        mlwire::put32(header + 4, static_cast<std::uint32_t>(chunk));
        mlos::Slice slices[mlos::maxSlices];
        int n = 0;
        slices[n++] = {header, sizeof header};
        for (std::size_t left = chunk; left > 0;) {
            const std::size_t take = std::min(left, pieces[piece].size - offset);
            if (take > 0) slices[n++] = {static_cast<const unsigned char *>(pieces[piece].data) + offset, take};
            offset += take;
            left -= take;
            if (offset == pieces[piece].size) {
                ++piece;
                offset = 0;
            }
        }
        const Sent r = sendAll(link, slices, n, fd, refused);
        if (r != Sent::all) return r;
        fd = -1;
        *sent += chunk;
    }
    return Sent::all;
}

void failAbandonedWrite(MLLink link) { fail(link, ML_E_ABANDONED, false, "before anything was written"); }

// Reads the peer's greeting and checks its magic and version.
bool readHello(MLLink link) {
    while (rawAvail(link) < mlwire::helloBytes) {
        const Pull p = pullRaw(link, mlwire::rawBufferBytes, true);
        if (p == Pull::abandoned) return fail(link, ML_E_ABANDONED, false, "waiting for the greeting"), false;
        if (p == Pull::failed) return false;
        if (p == Pull::closed)
            return fail(link, ML_E_CLOSED, true, "the peer closed the link before its greeting"), false;
    }
    const unsigned char *h = link->raw + link->rawStart;
    if (std::memcmp(h, mlwire::helloMagic, sizeof mlwire::helloMagic) != 0)
        return fail(link, ML_E_HANDSHAKE, true), false;
    const unsigned version = static_cast<unsigned>(h[6]) | static_cast<unsigned>(h[7]) << 8;
    if ((version & mlkey::keyedVersionFlag) != 0) {
        failf(link, ML_E_AUTHENTICATION, true, "the peer demands a key and this side has none (set %s or %s)",
              mlkey::keyVariable, mlkey::keyFileVariable);
        return false;
    }
    if (version != mlwire::protocolVersion) {
        failf(link, ML_E_VERSION, true, "the peer speaks version %u, this library version %u", version,
              mlwire::protocolVersion);
        return false;
    }
    link->rawStart += mlwire::helloBytes;
    return true;
}

// A launched program that connects back: connections from any other process are closed unread, the
// program must prove the key of a keyed launch, and the wait ends when the program ends, when the
// yield function says so, or (without one) after the connect time limit.
// An accepted peer, which proves the key first when the link has one and then takes the listener's
// place. next: it was dropped and another is to be awaited; failed: the link's error is set.
enum class Adopt { taken, next, failed };
Adopt adoptPeer(MLLink link, mlos::Socket s, std::int64_t proofDeadlineMs) {
    if (link->keyed) {
        const mlkey::Proof p = mlkey::proveAsListener(link, s, proofDeadlineMs);
        if (p != mlkey::Proof::accepted) {
            mlos::closeSocket(s);
            return p == mlkey::Proof::refused ? Adopt::next : Adopt::failed;
        }
    }
    link->socket = s;
    mlos::closeSocket(link->listener);
    link->listener = mlos::invalidSocket;
    return Adopt::taken;
}

// The process at the other end of an accepted connection; the system's table of connections may
// list a fresh connection's owner a moment late, so a connection with no owner yet is looked up
// again for a while before it counts as a stranger's.
long launchedPeer(mlos::Socket s) {
    long owner = mlos::peerProcess(s);
    for (int attempt = 0; owner == 0 && attempt < ownerLookupAttempts; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ownerLookupStepMs));
        owner = mlos::peerProcess(s);
    }
    return owner;
}

bool acceptLaunched(MLLink link) {
    const std::int64_t deadline = mlos::monotonicMs() + mlwire::connectTimeoutMs;
    for (;;) {
        int err = 0;
        const mlos::Socket s = mlos::tcpAccept(link->listener, &err);
        if (s != mlos::invalidSocket) {
            if (launchedPeer(s) != link->childPid) {
                mlos::closeSocket(s);  // not the program we started
                continue;
            }
            // The peer is the program we started, so it may take the launch's whole time limit for
            // its proof: a busy machine can start its cryptography slowly.
            const Adopt a = adoptPeer(link, s, deadline);
            if (a == Adopt::next) continue;
            return a == Adopt::taken;
        }
        if (err != 0) return failSystem(link, ML_E_SYSTEM, err, "accepting a connection"), false;
        int exitValue = 0;
        if (mlos::processState(link->childPid, &exitValue) == 1)
            return failf(link, ML_E_LAUNCH, true, "the program ended with exit value %d before it connected",
                         exitValue),
                   false;
        if (link->yield != nullptr && link->yield(link, nullptr) != 0)
            return fail(link, ML_E_ABANDONED, false, "waiting for a connection"), false;
        if (link->yield == nullptr && mlos::monotonicMs() >= deadline)
            return failf(link, ML_E_LAUNCH, true, "the program did not connect within %d s",
                         mlwire::connectTimeoutMs / msPerSecond),
                   false;
        if (mlos::waitSocket(link->listener, true, false, mlwire::yieldStepMs, &err) < 0)
            return failSystem(link, ML_E_SYSTEM, err, "waiting for a connection"), false;
    }
}

// A keyed listener: every connection that arrives runs its exchange beside the others, each with its
// own deadline, so the key's holder is let in as soon as its proof arrives, whatever silent or slow
// connections are open. At most maxPendingProofs at once: one more drops the oldest. The wait ends
// when a peer proves the key, or when the yield function abandons it.
struct PendingSet {
    mlkey::PendingProof proofs[mlkey::maxPendingProofs];
    int count = 0;
    int dropped = 0;
    PendingSet() = default;
    PendingSet(const PendingSet &) = delete;
    PendingSet &operator=(const PendingSet &) = delete;
    void drop(int i, bool counted) {
        mlos::closeSocket(proofs[i].socket);
        mlkey::endProof(&proofs[i]);
        for (int k = i; k + 1 < count; ++k) proofs[k] = proofs[k + 1];
        --count;
        mlkey::endProof(&proofs[count]);
        if (counted) ++dropped;
    }
    ~PendingSet() {
        while (count > 0) drop(count - 1, false);
    }
};

bool acceptKeyed(MLLink link) {
    static_assert(mlkey::maxPendingProofs + 1 <= mlos::maxWaitSockets && mlkey::maxPendingProofs == mlos::listenBacklog,
                  "the pending connections and the listener fit one wait; the backlog matches");
    struct HeldKey {  // the link's key for the whole wait, wiped however it ends
        mlkey::Key key;
        explicit HeldKey(MLLink l) { std::memcpy(key.bytes, l->key, mlkey::keyBytes); }
        ~HeldKey() { mlkey::wipe(&key, sizeof key); }
    } held(link);
    PendingSet pending;
    const std::int64_t started = mlos::monotonicMs();
    char problem[mlkey::problemBytes];
    for (;;) {
        for (;;) {  // every connection that waits to be accepted
            int err = 0;
            const mlos::Socket s = mlos::tcpAccept(link->listener, &err);
            if (s == mlos::invalidSocket) {
                if (err != 0) return failSystem(link, ML_E_SYSTEM, err, "accepting a connection"), false;
                break;
            }
            if (pending.count == mlkey::maxPendingProofs) pending.drop(0, true);
            mlkey::PendingProof &p = pending.proofs[pending.count];
            if (!mlkey::startProof(&p, s, mlos::monotonicMs() + mlkey::proofTimeoutMs, problem)) {
                mlos::closeSocket(s);
                return fail(link, ML_E_SYSTEM, true, problem), false;
            }
            ++pending.count;
        }
        const std::int64_t now = mlos::monotonicMs();
        std::int64_t nearest = -1;
        for (int i = 0; i < pending.count;) {
            mlkey::PendingProof &p = pending.proofs[i];
            const mlkey::Step step = now >= p.deadline ? mlkey::Step::refused : mlkey::stepProof(held.key, &p, problem);
            if (step == mlkey::Step::failed) return fail(link, ML_E_SYSTEM, true, problem), false;
            if (step == mlkey::Step::accepted) {
                link->socket = p.socket;
                p.socket = mlos::invalidSocket;
                pending.drop(i, false);
                mlos::closeSocket(link->listener);
                link->listener = mlos::invalidSocket;
                return true;
            }
            if (step == mlkey::Step::refused) {
                pending.drop(i, true);
                continue;
            }
            if (nearest < 0 || p.deadline < nearest) nearest = p.deadline;
            ++i;
        }
        if (link->yield != nullptr && link->yield(link, nullptr) != 0) {
            const std::int64_t elapsed = mlos::monotonicMs() - started;
            const int shown = elapsed >= msPerSecond
                                  ? static_cast<int>((elapsed + msPerSecond / 2) / msPerSecond * msPerSecond)
                                  : static_cast<int>(elapsed);
            if (pending.count + pending.dropped == 0)
                fail(link, ML_E_ABANDONED, false, "waiting for a connection");
            else
                failf(link, ML_E_ABANDONED, false,
                      "waiting for a connection: no peer proved the key within %s; %d connections dropped",
                      limitText(shown).text, pending.dropped + pending.count);
            return false;
        }
        int timeout = link->yield != nullptr ? mlwire::yieldStepMs : -1;
        if (nearest >= 0) {
            const std::int64_t left = std::max<std::int64_t>(nearest - mlos::monotonicMs(), 0);
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        mlos::Socket sockets[mlkey::maxPendingProofs + 1];
        int wants[mlkey::maxPendingProofs + 1];
        int ready[mlkey::maxPendingProofs + 1];
        sockets[0] = link->listener;
        wants[0] = mlos::waitReadable;
        for (int i = 0; i < pending.count; ++i) {
            sockets[i + 1] = pending.proofs[i].socket;
            wants[i + 1] = mlkey::proofWants(pending.proofs[i]);
        }
        int err = 0;
        if (mlos::waitSockets(sockets, wants, ready, pending.count + 1, timeout, &err) < 0)
            return failSystem(link, ML_E_SYSTEM, err, "waiting for a connection"), false;
    }
}

bool acceptPeer(MLLink link) {
    if (link->childPid != 0) return acceptLaunched(link);
    if (link->keyed) return acceptKeyed(link);
    for (;;) {
        int err = 0;
        const mlos::Socket s = mlos::tcpAccept(link->listener, &err);
        if (s != mlos::invalidSocket) {
            // A peer that does not prove the key is dropped, and the listener waits for the next.
            const Adopt a = adoptPeer(link, s, 0);
            if (a == Adopt::next) continue;
            return a == Adopt::taken;
        }
        if (err != 0) return failSystem(link, ML_E_SYSTEM, err, "accepting a connection"), false;
        int mask = 0;
        const Wait w = awaitReady(link, link->listener, true, false, &mask);
        if (w == Wait::abandoned) return fail(link, ML_E_ABANDONED, false, "waiting for a connection"), false;
        if (w == Wait::failed) return false;
    }
}

}  // namespace

bool ensureConnected(MLLink link) {
    if (link->connected) return true;
    if (link->error != ML_OK) return false;
    if (link->socket == mlos::invalidSocket && !acceptPeer(link)) return false;
    // A TCP link's handshake is bounded by the connect limit from here: a peer that accepts, or
    // connects, and never speaks cannot hold it for ever.
    if ((link->mode == LinkMode::listen || link->mode == LinkMode::connect) && link->handshakeDeadline < 0)
        link->handshakeDeadline = mlos::monotonicMs() + link->connectLimitMs;
    if (link->keyed) {
        // A listener's exchange ran in acceptPeer; a connecting side proves the key now.
        if (link->mode == LinkMode::connect && !link->helloSent) {
            link->helloSent = true;  // the exchange cannot be resumed
            if (!mlkey::proveAsConnector(link, link->handshakeDeadline)) return false;
        }
        link->helloSent = true;
        link->connected = true;
        return true;
    }
    if (!link->helloSent) {
        unsigned char hello[mlwire::helloBytes];
        std::memcpy(hello, mlwire::helloMagic, sizeof mlwire::helloMagic);
        hello[6] = static_cast<unsigned char>(mlwire::protocolVersion & 0xff);
        hello[7] = static_cast<unsigned char>(mlwire::protocolVersion >> 8);
        mlos::Slice s{hello, sizeof hello};
        const Sent r = sendAll(link, &s, 1);
        if (r == Sent::abandonedClean) return failAbandonedWrite(link), false;
        if (r == Sent::failed && link->error == ML_E_CLOSED) {
            // A wrong peer may have sent its own bytes and gone: they tell more than the close.
            char closed[errorTextBytes];
            std::memcpy(closed, link->detail, sizeof closed);
            link->error = ML_OK;
            if (readHello(link)) {
                link->error = ML_OK;
                fail(link, ML_E_CLOSED, true, closed);
            }
            return false;
        }
        if (r == Sent::failed) return false;
        link->helloSent = true;
    }
    if (!readHello(link)) return false;
    link->connected = true;
    startSharing(link);
    return true;
}

bool need(MLLink link, std::size_t n) {
    if (!ensureConnected(link)) return false;
    while (link->data.size() < n) {
        if (!deframe(link, true)) return false;
        if (link->data.size() >= n) break;
        if (link->peerClosed) {
            const bool midToken = link->data.size() > 0 || rawAvail(link) > 0 || link->frameLeft > 0;
            fail(link, ML_E_CLOSED, true, midToken ? "in the middle of a token" : nullptr);
            return false;
        }
        const Pull p = pullRaw(link, mlwire::rawBufferBytes, true);
        if (p == Pull::abandoned) return fail(link, ML_E_ABANDONED, false, "waiting for input"), false;
        if (p == Pull::failed) return false;
    }
    return true;
}

bool readBytes(MLLink link, unsigned char *dest, std::uint64_t n, std::uint64_t *done) {
    std::uint64_t got = 0;
    bool ok = ensureConnected(link);
    while (ok && got < n) {
        const std::uint64_t want = n - got;
        if (link->data.size() > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(link->data.size(), want));
            if (dest != nullptr) std::memcpy(dest + got, link->data.front(), k);
            link->data.drop(k);
            got += k;
            continue;
        }
        const std::size_t avail = rawAvail(link);
        if (link->frameLeft > 0 && avail > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({link->frameLeft, avail, want}));
            if (dest != nullptr) std::memcpy(dest + got, link->raw + link->rawStart, k);
            link->rawStart += k;
            link->frameLeft -= static_cast<std::uint32_t>(k);
            link->payloadIn += k;
            got += k;
            continue;
        }
        if (link->frameLeft == 0 && avail > 0) {
            const std::size_t before = link->rawStart;
            if (!deframe(link, false)) {
                ok = false;
                break;
            }
            if (link->rawStart != before) continue;
        }
        if (link->peerClosed) {
            fail(link, ML_E_CLOSED, true, "in the middle of a token");
            ok = false;
            break;
        }
        Pull p;
        if (link->frameLeft > 0 && dest != nullptr) {
            // The payload goes straight into the caller's block; the raw buffer only sees headers.
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(link->frameLeft, want));
            p = pull(link, dest + got, k, true, &k);
            if (p == Pull::got) {
                link->frameLeft -= static_cast<std::uint32_t>(k);
                link->payloadIn += k;
                got += k;
            }
        } else {
            compactRaw(link);
            // Between frames take little, so that the next payload can go straight to dest.
            const std::size_t small = 2 * mlwire::frameHeaderBytes;
            const std::size_t cap =
                link->frameLeft > 0 || rawAvail(link) >= small ? mlwire::rawBufferBytes : small - rawAvail(link);
            p = pullRaw(link, cap, true);
        }
        if (p == Pull::abandoned) {
            fail(link, ML_E_ABANDONED, false, "waiting for input");
            ok = false;
        } else if (p == Pull::failed) {
            ok = false;
        }
    }
    if (done != nullptr) *done = got;
    return ok;
}

bool flushOutput(MLLink link) {
    if (link->shareAnswerPending && !awaitShareAnswer(link)) return false;
    if (!link->owedControls.empty() && !link->writing && link->connected && !sendOwedControl(link)) return false;
    if (link->out.empty()) return true;
    if (!ensureConnected(link)) return false;
    const mlos::Slice piece{link->out.data(), link->out.size()};
    std::size_t sent = 0;
    const Sent r = sendFrames(link, &piece, 1, &sent);
    if (r == Sent::all) {
        link->out.clear();
        if (link->out.capacity() > mlwire::keepBufferBytes) std::vector<unsigned char>().swap(link->out);
        return true;
    }
    if (r == Sent::abandonedClean) {
        link->out.erase(link->out.begin(), link->out.begin() + static_cast<std::ptrdiff_t>(sent));
        failAbandonedWrite(link);
    }
    return false;
}

bool sendDirect(MLLink link, const void *header, std::size_t headerSize, const void *body, std::size_t bodySize) {
    if (!ensureConnected(link)) return false;
    if (link->shareAnswerPending && !awaitShareAnswer(link)) return false;
    if (!link->owedControls.empty() && !link->writing && !sendOwedControl(link)) return false;
    const mlos::Slice pieces[3] = {{link->out.data(), link->out.size()}, {header, headerSize}, {body, bodySize}};
    std::size_t sent = 0;
    const Sent r = sendFrames(link, pieces, 3, &sent);
    if (r == Sent::all) {
        link->out.clear();
        return true;
    }
    if (r == Sent::abandonedClean && sent <= link->out.size()) {
        link->out.erase(link->out.begin(), link->out.begin() + static_cast<std::ptrdiff_t>(sent));
        failAbandonedWrite(link);
    } else if (r == Sent::abandonedClean) {
        fail(link, ML_E_ABANDONED, true, "in the middle of a list");
    }
    return false;
}

bool sendMessage(MLLink link, int code, int argument, bool probe, int probeFd) {
    if (link->writing) return false;  // a handler inside a write: the frame under way comes first
    if (!ensureConnected(link)) return false;
    unsigned char frame[mlwire::frameHeaderBytes + mlwire::messagePayloadBytes] = {mlwire::frameMessage, 0, 0, 0};
    mlwire::put32(frame + 4, mlwire::messagePayloadBytes);
    mlwire::put32(frame + 8, static_cast<std::uint32_t>(code));
    mlwire::put32(frame + 12, static_cast<std::uint32_t>(argument));
    mlos::Slice s{frame, sizeof frame};
    const int fd = probeFd >= 0 ? probeFd : probe ? mlos::probeDescriptor() : -1;
    bool refused = false;
    Sent r = sendAll(link, &s, 1, fd, &refused);
    if (refused) r = sendAll(link, &s, 1);  // the peer then sees no descriptor and shares nothing
    if (probeFd < 0) mlos::closeDescriptor(fd);
    if (r == Sent::abandonedClean) failAbandonedWrite(link);
    return r == Sent::all;
}

bool sendWithDescriptor(MLLink link, const void *header, std::size_t headerSize, int fd, bool *refused) {
    if (!ensureConnected(link)) return false;
    if (!link->owedControls.empty() && !link->writing && !sendOwedControl(link)) return false;
    // The descriptor and its token travel in one frame, which the token's header ends: the reader
    // takes a descriptor only there.
    if (link->out.size() + headerSize > mlwire::maxFramePayload && !flushOutput(link)) return false;
    const mlos::Slice pieces[2] = {{link->out.data(), link->out.size()}, {header, headerSize}};
    std::size_t sent = 0;
    const Sent r = sendFrames(link, pieces, 2, &sent, fd, refused);
    if (r == Sent::all) {
        link->out.clear();
        return true;
    }
    if (*refused) return false;
    if (r == Sent::abandonedClean && sent <= link->out.size()) {
        link->out.erase(link->out.begin(), link->out.begin() + static_cast<std::ptrdiff_t>(sent));
        failAbandonedWrite(link);
    } else if (r == Sent::abandonedClean) {
        fail(link, ML_E_ABANDONED, true, "in the middle of a list");
    }
    return false;
}

namespace {
void awaitLentReads(MLLink link);
}  // namespace

void awaitReadsTaken(MLLink link) { awaitLentReads(link); }

namespace {

bool readListsLent(MLLink link) {
    for (const auto &a : link->allocations)
        if (a.path == MLLinkRecord::Path::read && a.lent) return true;
    return false;
}

std::size_t readBytesTaken(MLLink link) {
    std::size_t taken = 0;
    for (const auto &a : link->allocations)
        if (a.path == MLLinkRecord::Path::read) taken += a.taken;
    return taken;
}

// Program: a list that the host reads from this process's memory must outlive the process's link
// until the host has taken it. The wait ends when it is taken, when the host goes, or when the
// host has taken nothing for ML_STOPPED_WRITE_MS.
void awaitLentReads(MLLink link) {
    // Also after an error (an abandoned wait when the program was asked to end, the host's end of
    // stream): the host may still be taking the list.
    if (!link->connected) return;
    std::int64_t since = mlos::monotonicMs();
    std::size_t taken = readBytesTaken(link);
    while (readListsLent(link)) {
        // The host writes into readsDone what it has taken, also when it can no longer send.
        const std::uint64_t done = __atomic_load_n(&link->readsDone, __ATOMIC_ACQUIRE);
        for (auto &a : link->allocations)
            if (a.path == MLLinkRecord::Path::read && a.lent && a.sequence <= done) a.lent = false;
        if (!readListsLent(link)) return;
        if (!link->peerClosed && ((link->error == ML_OK && !flushOutput(link)) || !pumpInput(link))) return;
        if (link->error != ML_OK && link->error != ML_E_ABANDONED && !link->peerClosed) return;  // out of step
        if (!readListsLent(link)) return;
        const std::int64_t now = mlos::monotonicMs();
        if (readBytesTaken(link) != taken) {
            taken = readBytesTaken(link);
            since = now;
        }
        if (now - since >= mlwire::stoppedWriteMs) return;
        int err = 0;
        // A host that has shut its side for writing may still be reading: it is waited for until
        // it closes the link altogether (a hang-up), within the same bound.
        const int ready =
            mlos::waitSocket(link->socket, !link->peerClosed, false, link->peerClosed ? 1 : mlwire::yieldStepMs, &err);
        if (ready < 0 || (ready != 0 && link->peerClosed)) return;
    }
}

}  // namespace

void destroyLink(MLLink link) {
    awaitReadsTaken(link);
    mlkey::clearKey(link);
    mlos::closeSocket(link->socket);
    mlos::closeSocket(link->listener);
    releaseShared(link);
    for (const auto &l : link->lists) std::free(l.block);
    mlos::blockClose(link->spare, link->spareCapacity);
    for (char *p : link->texts) std::free(p);
    std::free(link->name);
    delete link;
}

}  // namespace mlink

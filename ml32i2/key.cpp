// SPDX-License-Identifier: BSD-3-Clause
// key.cpp: the portable part of keyed TCP links: key texts, where a link's key comes from, and the
// challenge and response that both ends of a keyed link run before any other traffic.
#include "key.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mlkey {

namespace {

// Turns keys into text and back, stores one in a link, and runs the mutual proof over a connected
// socket. Both sides send a greeting and a nonce without waiting for each other; the connector
// then sends its HMAC, and the listener answers with its own only after checking that one.
// proveAsListener and proveAsConnector wait inside the call, through sendExactly and
// receiveExactly. stepProof does the listener's part without waiting: its PendingProof remembers
// how far the exchange got, so startProof comes first, stepProof is repeated while it reports
// pending, and endProof wipes the record.
constexpr std::size_t helloAndNonce = mlwire::helloBytes + nonceBytes;
constexpr char hexDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for any other character, a blank or a terminator included, so a caller
// must test the sign before shifting.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The version goes out low byte first, with the key flag in the top bit of byte 7: a version of 1
// would become 0x8001, sent as 0x01 then 0x80. judgeHello takes it apart in the same order.
void keyedHello(unsigned char out[mlwire::helloBytes]) {
    std::memcpy(out, mlwire::helloMagic, sizeof mlwire::helloMagic);
    const unsigned version = mlwire::protocolVersion | keyedVersionFlag;
    out[6] = static_cast<unsigned char>(version & 0xff);
    out[7] = static_cast<unsigned char>(version >> 8);
}

// The proof of one side: HMAC(key, label || listener's nonce || connector's nonce).
bool proof(const Key &key, const char *label, const unsigned char *listenerNonce, const unsigned char *connectorNonce,
           unsigned char out[proofBytes]) {
    // Both ends must pass the nonces in the same order, the listener's first, whichever of them is
    // their own. The label is hashed without its terminator. It makes the two directions differ,
    // so a side cannot pass by sending back the proof it has just received.
    const mlos::Slice pieces[3] = {
        {label, std::strlen(label)}, {listenerNonce, nonceBytes}, {connectorNonce, nonceBytes}};
    return hmacSha256(key, pieces, 3, out);
}

// How a wait or transfer ended: closed is the peer's end of stream, timedOut a passed deadline,
// abandoned a nonzero answer from the yield function, and failed a socket error whose number is in
// err.
enum class Io { done, closed, timedOut, abandoned, failed };

// Waits for the socket, calling the link's yield function between short steps. deadline < 0: none.
Io waitFor(MLLink link, mlos::Socket s, bool read, std::int64_t deadline, int *err) {
    for (;;) {
        // The yield function runs before each wait, the first included, so it can abandon an
        // exchange even when the socket is already ready.
        if (link->yield != nullptr && link->yield(link, nullptr) != 0) return Io::abandoned;
        // Without a yield function nothing needs the thread in between, so the wait may last until
        // the socket is ready or the deadline comes.
        int timeout = link->yield != nullptr ? mlwire::yieldStepMs : -1;
        if (deadline >= 0) {
            const std::int64_t left = deadline - mlos::monotonicMs();
            if (left <= 0) return Io::timedOut;
            // The step is cut to the time left: with no yield function and 250 ms to go, the
            // timeout changes from -1 to 250. A wait that ends with nothing ready goes round the
            // loop, where the deadline is tested again.
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        const int ready = mlos::waitSocket(s, read, !read, timeout, err);
        if (ready < 0) return Io::failed;
        if (ready != 0) return Io::done;
    }
}

// Reads exactly size bytes (never more: what follows belongs to the frames).
Io receiveExactly(MLLink link, mlos::Socket s, unsigned char *out, std::size_t size, std::int64_t deadline, int *err) {
    std::size_t got = 0;
    while (got < size) {
        // The request shrinks with each round, so a message that arrives in fragments is put
        // together in place and bytes beyond size stay in the socket.
        const long n = mlos::receive(s, out + got, size - got, err);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Io::closed;
        // A negative count with err still 0 means that nothing has arrived yet; only then is it
        // worth waiting.
        if (*err != 0) return Io::failed;
        const Io w = waitFor(link, s, true, deadline, err);
        if (w != Io::done) return w;
    }
    return Io::done;
}

// Sends all size bytes, going on after a partial send from the first byte not yet taken. A count
// of 0 means the socket has no room now, so it waits for writability, and the deadline is tested
// only in that wait.
Io sendExactly(MLLink link, mlos::Socket s, const unsigned char *data, std::size_t size, std::int64_t deadline,
               int *err) {
    std::size_t sent = 0;
    while (sent < size) {
        const mlos::Slice slice{data + sent, size - sent};
        const long n = mlos::sendSlices(s, &slice, 1, err);
        if (n < 0) return Io::failed;
        sent += static_cast<std::size_t>(n);
        if (n > 0) continue;
        const Io w = waitFor(link, s, false, deadline, err);
        if (w != Io::done) return w;
    }
    return Io::done;
}

// What is wrong with a peer's greeting, or null when it is a keyed greeting of this version; the
// text goes into problem.
const char *judgeHello(const unsigned char *h, int *code, char *problem) {
    // The magic is compared first, because the version bytes mean nothing in a stream of another
    // protocol.
    if (std::memcmp(h, mlwire::helloMagic, sizeof mlwire::helloMagic) != 0) {
        *code = ML_E_HANDSHAKE;
        return "the peer did not greet as a link of this library";
    }
    const unsigned version = static_cast<unsigned>(h[6]) | static_cast<unsigned>(h[7]) << 8;
    // The flag is tested before the version number, so a peer without a key is reported as an
    // authentication error even if its version differs too.
    if ((version & keyedVersionFlag) == 0) {
        *code = ML_E_AUTHENTICATION;
        return "the peer has no key for this link";
    }
    // The flag is masked out before comparing: 0x8001 would count as version 1. Only this case
    // writes into problem; the others return fixed texts, so callers must use the returned
    // pointer.
    if ((version & ~unsigned{keyedVersionFlag}) != mlwire::protocolVersion) {
        *code = ML_E_VERSION;
        std::snprintf(problem, problemBytes, "the peer speaks version %u, this library version %u",
                      version & ~unsigned{keyedVersionFlag}, mlwire::protocolVersion);
        return problem;
    }
    return nullptr;
}

}  // namespace

// On failure the key may be partly filled and must not be used.
bool draw(Key *key, char *problem) { return randomBytes(key->bytes, keyBytes, problem); }

void toText(const Key &key, char out[keyTextBytes + 1]) {
    for (std::size_t i = 0; i < keyBytes; ++i) {
        // High half first: the byte 0x3f becomes the characters 3 and f, at positions 2i and 2i +
        // 1.
        out[2 * i] = hexDigits[key.bytes[i] >> 4];
        out[2 * i + 1] = hexDigits[key.bytes[i] & 0xf];
    }
    out[keyTextBytes] = '\0';
}

bool fromText(const char *text, std::size_t length, Key *key) {
    while (length > 0 && isBlank(text[0])) ++text, --length;
    while (length > 0 && isBlank(text[length - 1])) --length;
    // Checked before any digit is read, so the loop below stays within the text. A prefix such as
    // 0x or a second key makes the length wrong and is refused here.
    if (length != keyTextBytes) return false;
    for (std::size_t i = 0; i < keyBytes; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        // A blank between digits ends up here, since trimming touches only the two ends. Bytes
        // already decoded stay in key, so its content counts only when the result is true.
        if (high < 0 || low < 0) return false;
        // The digits 3 and f give 3 << 4 | 15, which is 63 or 0x3f.
        key->bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool fromFile(const char *path, Key *key, char *problem) {
    char content[maxKeyFileBytes];
    std::size_t length = 0;
    if (!readPrivateFile(path, content, &length, problem)) return false;
    const bool ok = fromText(content, length, key);
    // The buffer holds the key as text, so it is wiped whether or not it parsed, and before the
    // message is built; that message names the path and never the content.
    wipe(content, sizeof content);
    if (!ok)
        std::snprintf(problem, problemBytes,
                      "the key file %s does not hold exactly one key (%zu hexadecimal digits, blanks around allowed)",
                      path, keyTextBytes);
    return ok;
}

bool fromEnvironment(Key *key, bool *found, char *problem) {
    *found = false;
    const char *text = std::getenv(keyVariable);
    // An empty variable counts as unset, and the search goes on to the key file.
    if (text != nullptr && *text != '\0') {
        *found = true;
        // A set but malformed variable is an error and does not fall back to the file, so a
        // mistyped key cannot silently select another one.
        if (fromText(text, std::strlen(text), key)) return true;
        std::snprintf(problem, problemBytes, "%s does not hold a key (%zu hexadecimal digits)", keyVariable,
                      keyTextBytes);
        return false;
    }
    const char *path = std::getenv(keyFileVariable);
    // Success without a key: the caller must look at found before using key.
    if (path == nullptr || *path == '\0') return true;
    *found = true;
    return fromFile(path, key, problem);
}

void setKey(MLLink link, const Key &key) {
    // Keeps the copy below within the link's array if either size is ever changed.
    static_assert(sizeof link->key == keyBytes, "the link record holds one key");
    std::memcpy(link->key, key.bytes, keyBytes);
    link->keyed = true;
}

void clearKey(MLLink link) {
    // Wipes the bytes as well as clearing the flag, so the key does not linger in a link that no
    // longer uses it.
    wipe(link->key, sizeof link->key);
    link->keyed = false;
}

namespace {

// A copy of the link's key for one exchange, wiped when the exchange ends, however it ends.
struct LinkKey {
    Key key;
    // The copy is wiped by the destructor on every return path. Copying is deleted so that no
    // second holder of the key arises by accident.
    explicit LinkKey(MLLink link) { std::memcpy(key.bytes, link->key, keyBytes); }
    ~LinkKey() { wipe(&key, sizeof key); }
    LinkKey(const LinkKey &) = delete;
    LinkKey &operator=(const LinkKey &) = delete;
};

}  // namespace

Proof proveAsListener(MLLink link, mlos::Socket peer, std::int64_t deadlineMs) {
    const LinkKey held(link);
    const Key &key = held.key;
    // Only 0 selects the default limit; a negative value passes through and means no deadline, as
    // in waitFor.
    const std::int64_t deadline = deadlineMs != 0 ? deadlineMs : mlos::monotonicMs() + proofTimeoutMs;
    unsigned char mine[helloAndNonce];
    keyedHello(mine);
    char problem[problemBytes];
    if (!randomBytes(mine + mlwire::helloBytes, nonceBytes, problem)) {
        mlink::fail(link, ML_E_SYSTEM, true, problem);
        return Proof::failed;
    }
    int err = 0;
    // A peer that closes, stays silent or fails is dropped; only an abandoned wait ends the accept.
    auto lost = [&](Io io) {
        // A refusal leaves the link's error state alone, so the caller can go on to the next peer.
        // An abandoned wait is recorded as not fatal and can be cleared.
        if (io != Io::abandoned) return Proof::refused;
        mlink::fail(link, ML_E_ABANDONED, false, "waiting for a connection");
        return Proof::abandoned;
    };
    Io io = sendExactly(link, peer, mine, sizeof mine, deadline, &err);
    if (io != Io::done) return lost(io);
    unsigned char theirs[helloAndNonce + proofBytes];
    // The greeting is read and judged on its own, so a peer of another kind is dropped without
    // waiting for a nonce and proof it may never send.
    io = receiveExactly(link, peer, theirs, mlwire::helloBytes, deadline, &err);
    if (io != Io::done) return lost(io);
    int code = ML_OK;
    if (judgeHello(theirs, &code, problem) != nullptr) return Proof::refused;
    io = receiveExactly(link, peer, theirs + mlwire::helloBytes, nonceBytes + proofBytes, deadline, &err);
    if (io != Io::done) return lost(io);
    unsigned char expected[proofBytes];
    if (!proof(key, connectorLabel, mine + mlwire::helloBytes, theirs + mlwire::helloBytes, expected)) {
        mlink::fail(link, ML_E_SYSTEM, true, "the HMAC provider failed");
        return Proof::failed;
    }
    // The peer's proof lies behind its greeting and nonce, at offset helloAndNonce. The listener's
    // own proof is computed and sent only after this passes, so a peer without the key gets
    // nothing derived from it.
    if (!sameBytes(expected, theirs + helloAndNonce, proofBytes)) return Proof::refused;
    unsigned char answer[proofBytes];
    if (!proof(key, listenerLabel, mine + mlwire::helloBytes, theirs + mlwire::helloBytes, answer)) {
        mlink::fail(link, ML_E_SYSTEM, true, "the HMAC provider failed");
        return Proof::failed;
    }
    io = sendExactly(link, peer, answer, sizeof answer, deadline, &err);
    return io == Io::done ? Proof::accepted : lost(io);
}

bool proveAsConnector(MLLink link, std::int64_t deadlineMs) {
    const LinkKey held(link);
    const Key &key = held.key;
    const mlos::Socket s = link->socket;
    unsigned char mine[helloAndNonce];
    keyedHello(mine);
    char problem[problemBytes];
    if (!randomBytes(mine + mlwire::helloBytes, nonceBytes, problem))
        return mlink::fail(link, ML_E_SYSTEM, true, problem), false;
    int err = 0;
    // Unlike the listener's, every failure here is recorded on the link as fatal, since the
    // connector has no other peer to turn to. The text in what tells how far the exchange had
    // come.
    auto lost = [&](Io io, const char *what) {
        if (io == Io::abandoned)
            mlink::failf(link, ML_E_ABANDONED, true, "waiting for the listener %s", what);
        else if (io == Io::timedOut)
            mlink::failf(link, ML_E_CONNECT, true, "the listener did not answer within the connect limit, %s", what);
        else if (io == Io::closed)
            mlink::failf(link, ML_E_AUTHENTICATION, true, "the listener closed the link %s", what);
        else
            mlink::failSystem(link, ML_E_SYSTEM, err, "proving the key");
        return false;
    };
    Io io = sendExactly(link, s, mine, sizeof mine, deadlineMs, &err);
    if (io != Io::done) return lost(io, "before the greeting");
    unsigned char theirs[helloAndNonce];
    io = receiveExactly(link, s, theirs, mlwire::helloBytes, deadlineMs, &err);
    if (io != Io::done) return lost(io, "before its greeting");
    int code = ML_OK;
    const char *wrong = judgeHello(theirs, &code, problem);
    if (wrong != nullptr) return mlink::fail(link, code, true, wrong), false;
    io = receiveExactly(link, s, theirs + mlwire::helloBytes, nonceBytes, deadlineMs, &err);
    if (io != Io::done) return lost(io, "before its challenge");
    unsigned char mac[proofBytes];
    // Here theirs is the listener's nonce, so it goes first; swapping the two would make every
    // proof fail.
    if (!proof(key, connectorLabel, theirs + mlwire::helloBytes, mine + mlwire::helloBytes, mac))
        return mlink::fail(link, ML_E_SYSTEM, true, "the HMAC provider failed"), false;
    io = sendExactly(link, s, mac, sizeof mac, deadlineMs, &err);
    if (io != Io::done) return lost(io, "before the key was proved");
    unsigned char answer[proofBytes];
    io = receiveExactly(link, s, answer, sizeof answer, deadlineMs, &err);
    // A listener drops a peer whose proof is wrong: a close here means the keys differ.
    if (io == Io::closed)
        return mlink::fail(link, ML_E_AUTHENTICATION, true, "the listener refused this side's key (the keys differ)"),
               false;
    if (io != Io::done) return lost(io, "before its proof of the key");
    // mac is reused: the proof it held has been sent, and it now takes the value expected from the
    // listener.
    if (!proof(key, listenerLabel, theirs + mlwire::helloBytes, mine + mlwire::helloBytes, mac))
        return mlink::fail(link, ML_E_SYSTEM, true, "the HMAC provider failed"), false;
    if (!sameBytes(mac, answer, proofBytes))
        return mlink::fail(link, ML_E_AUTHENTICATION, true, "the listener did not prove that it holds the key"), false;
    return true;
}

bool startProof(PendingProof *p, mlos::Socket peer, std::int64_t deadlineMs, char *problem) {
    *p = PendingProof{};
    // The record only borrows the socket: closing it stays with the caller, also when the nonce
    // cannot be drawn. The deadline is merely stored, as stepProof never looks at it.
    p->socket = peer;
    p->deadline = deadlineMs;
    keyedHello(p->mine);
    return randomBytes(p->mine + mlwire::helloBytes, nonceBytes, problem);
}

int proofWants(const PendingProof &p) {
    // Follows the phases of stepProof: writing until the greeting and nonce are out, reading until
    // the peer's proof is complete, then writing again for the answer.
    const bool sending = p.mineSent < sizeof p.mine || p.answering;
    return sending ? mlos::waitWritable : mlos::waitReadable;
}

// The socket field is zeroed with the rest, so a caller that still needs the socket must take it
// out first.
void endProof(PendingProof *p) { wipe(p, sizeof *p); }

Step stepProof(const Key &key, PendingProof *p, char *problem) {
    int err = 0;
    // Each call starts at the top and skips the phases whose counters are full, which is how it
    // resumes after pending.
    while (p->mineSent < sizeof p->mine) {
        const mlos::Slice slice{p->mine + p->mineSent, sizeof p->mine - p->mineSent};
        const long n = mlos::sendSlices(p->socket, &slice, 1, &err);
        if (n < 0) return Step::refused;
        if (n == 0) return Step::pending;
        p->mineSent += static_cast<std::size_t>(n);
    }
    // Comes before the reading part, so a resumed answer neither reads from the socket again nor
    // recomputes the proofs.
    if (p->answering) {
        while (p->answerSent < sizeof p->answer) {
            const mlos::Slice slice{p->answer + p->answerSent, sizeof p->answer - p->answerSent};
            const long n = mlos::sendSlices(p->socket, &slice, 1, &err);
            if (n < 0) return Step::refused;
            if (n == 0) return Step::pending;
            p->answerSent += static_cast<std::size_t>(n);
        }
        return Step::accepted;
    }
    // Exactly the exchange's bytes, never more: what follows belongs to the frames.
    while (p->theirsGot < sizeof p->theirs) {
        const long n = mlos::receive(p->socket, p->theirs + p->theirsGot, sizeof p->theirs - p->theirsGot, &err);
        // End of stream or a real error drops the peer; a negative count with err 0 only means
        // nothing more for now.
        if (n == 0 || (n < 0 && err != 0)) return Step::refused;
        if (n < 0) return Step::pending;
        p->theirsGot += static_cast<std::size_t>(n);
        int code = ML_OK;
        // Judged as soon as the greeting is complete, so a wrong peer is refused before its nonce
        // and proof arrive.
        if (p->theirsGot >= mlwire::helloBytes && judgeHello(p->theirs, &code, problem) != nullptr)
            return Step::refused;
    }
    unsigned char expected[proofBytes];
    // This is the listener's side, so mine holds the listener's nonce. The answer is computed
    // together with the expected proof but is not sent unless the comparison below passes.
    if (!proof(key, connectorLabel, p->mine + mlwire::helloBytes, p->theirs + mlwire::helloBytes, expected) ||
        !proof(key, listenerLabel, p->mine + mlwire::helloBytes, p->theirs + mlwire::helloBytes, p->answer)) {
        std::snprintf(problem, problemBytes, "the HMAC provider failed");
        return Step::failed;
    }
    const bool proved = sameBytes(expected, p->theirs + helloAndNonce, proofBytes);
    wipe(expected, sizeof expected);
    if (!proved) return Step::refused;
    p->answering = true;
    // Tries to send the answer at once instead of waiting for another call. It recurses only one
    // level: the greeting is out and answering is set, so the inner call returns from the answer
    // branch.
    return stepProof(key, p, problem);
}

}  // namespace mlkey

// SPDX-License-Identifier: BSD-3-Clause
// key.h: keys of TCP links. A keyed link starts with a challenge and response in both directions
// (an HMAC-SHA256 over two fresh nonces), so that only a peer holding the same key gets in and the
// key never crosses the wire. key.cpp has the portable part (key texts, where a link's key comes
// from, the exchange itself); key_unix.cpp (the OS random source and libsodium) and key_win.cpp
// (the system's CNG provider) the primitives. The exchange is described in docs/wire-format.md.
//
// For a launcher (a host that starts a program which connects back over TCP), three steps:
//     mlkey::Key key;
//     if (!mlkey::draw(&key, problem)) ...;        // from the OS random source
//     mlkey::setKey(listeningLink, key);           // the listener now demands the key
//     char text[mlkey::keyTextBytes + 1];
//     mlkey::toText(key, text);                    // "ML32I2_KEY=" + text goes into the child's
//     ...launch with that environment...           // environment only, never on its command line
//     mlkey::wipe(text, sizeof text); mlkey::wipe(&key, sizeof key);
// The program's MLOpenArgv finds the key in its environment by itself.
#ifndef ML32I2_KEY_H
#define ML32I2_KEY_H

#include "link.h"

#include <cstddef>

namespace mlkey {

constexpr std::size_t keyBytes = 32;
constexpr std::size_t keyTextBytes = 2 * keyBytes;  // hexadecimal digits
constexpr std::size_t nonceBytes = 32;
constexpr std::size_t proofBytes = 32;  // an HMAC-SHA256
// A key file holds one key and blanks around it; a larger file is refused unread. The whole file
// is read, so nothing may hide behind the key.
constexpr std::size_t maxKeyFileBytes = 1024;
constexpr std::uint16_t keyedVersionFlag = 0x8000;  // in the greeting's version: "I demand a key"
// How long a listener waits for one connected peer to prove the key before it drops it: a silent
// or slow peer cannot hold a place for longer than this.
constexpr int proofTimeoutMs = ML_KEY_PROOF_TIMEOUT_MS;
// Connections that a keyed listener serves at once, each with its own deadline; when one more
// arrives, the oldest that has not proved the key is dropped. The listen backlog matches.
constexpr int maxPendingProofs = ML_MAX_PENDING_PROOFS;
inline constexpr char keyVariable[] = "ML32I2_KEY";
inline constexpr char keyFileVariable[] = "ML32I2_KEY_FILE";
inline constexpr char connectorLabel[] = "ml32i2 connector";
inline constexpr char listenerLabel[] = "ml32i2 listener";

struct Key {
    unsigned char bytes[keyBytes];
};

// The text of a failure, in a caller's buffer of problemBytes (cut to fit): reporting never allocates.
constexpr std::size_t problemBytes = mlink::errorTextBytes;

// ---- Primitives (key_unix.cpp, key_win.cpp) ----
// Fills buffer from the operating system's random source; false with problem set.
bool randomBytes(void *buffer, std::size_t size, char *problem);
// HMAC-SHA256 of the concatenated pieces under key; false when the provider fails.
bool hmacSha256(const Key &key, const mlos::Slice *pieces, int count, unsigned char out[proofBytes]);
// Reads the whole of a file that belongs to the user running this process and has mode 0600 or 0400
// (any other bit, the owner's execute bit included, is refused), at most maxKeyFileBytes, into
// content (maxKeyFileBytes), *length the bytes read; false with problem set, also when the file is
// larger or has another mode.
bool readPrivateFile(const char *path, char *content, std::size_t *length, char *problem);
// Overwrites memory in a way the compiler does not remove.
void wipe(void *memory, std::size_t size);
// Compares in time independent of where the bytes differ.
bool sameBytes(const unsigned char *a, const unsigned char *b, std::size_t size);

// ---- Keys (key.cpp) ----
bool draw(Key *key, char *problem);
void toText(const Key &key, char out[keyTextBytes + 1]);  // lower-case hexadecimal, terminated
// Exactly one key: 64 hexadecimal digits, with blanks (space, tab, CR, LF) before and after only.
bool fromText(const char *text, std::size_t length, Key *key);
// The key of a TCP link opened from link arguments: ML32I2_KEY, else the file that ML32I2_KEY_FILE
// names. *found is false when neither is set. False with problem set when one is set but unusable.
bool fromEnvironment(Key *key, bool *found, char *problem);
bool fromFile(const char *path, Key *key, char *problem);
// Gives a link its key (before it connects).
void setKey(MLLink link, const Key &key);
void clearKey(MLLink link);

// ---- The exchange (key.cpp), on a connected socket before any other byte ----
enum class Proof { accepted, refused, abandoned, failed };
// Listener side, on a freshly accepted peer. refused: the peer is to be dropped and the next one
// awaited; abandoned/failed: the link's error is set.
// deadlineMs (monotonic) bounds the wait for the peer's proof; 0 means proofTimeoutMs from now.
Proof proveAsListener(MLLink link, mlos::Socket peer, std::int64_t deadlineMs = 0);
// Connecting side: true when the listener proved the key; else the link's error is set.
// deadlineMs (monotonic) bounds every wait of the exchange; negative: none.
bool proveAsConnector(MLLink link, std::int64_t deadlineMs = -1);

// ---- Many exchanges at once, for a keyed listener (key.cpp), without waiting ----
// One accepted connection on its way through the listener's side of the exchange.
struct PendingProof {
    mlos::Socket socket = mlos::invalidSocket;
    std::int64_t deadline = 0;  // monotonic ms: dropped when it has not proved the key by then
    unsigned char mine[mlwire::helloBytes + nonceBytes] = {};
    std::size_t mineSent = 0;
    unsigned char theirs[mlwire::helloBytes + nonceBytes + proofBytes] = {};
    std::size_t theirsGot = 0;
    unsigned char answer[proofBytes] = {};
    std::size_t answerSent = 0;
    bool answering = false;  // the peer's proof passed: this side's proof is on its way
};
enum class Step { pending, accepted, refused, failed };
// Starts the exchange on an accepted connection (a fresh nonce); false with problem set.
bool startProof(PendingProof *p, mlos::Socket peer, std::int64_t deadlineMs, char *problem);
// Sends and takes what the socket allows now. accepted: the key is proved both ways; refused: the
// peer is to be dropped; failed: the system failed (problem set).
Step stepProof(const Key &key, PendingProof *p, char *problem);
// What the exchange waits for next: mlos::waitReadable or mlos::waitWritable.
int proofWants(const PendingProof &p);
// Wipes the record (its nonces and proofs); the socket is the caller's.
void endProof(PendingProof *p);

}  // namespace mlkey

#endif  // ML32I2_KEY_H

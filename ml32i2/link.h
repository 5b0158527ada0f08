// SPDX-License-Identifier: BSD-3-Clause
// link.h: the records behind the library's handles, and the internal interface between its files:
// the transport layer (transport.cpp: frames, buffers, waits), the error state (errors.cpp), and
// on top of it the token reader (read.cpp), the typed gets (get.cpp), the list reader (list.cpp)
// and the token writers (put.cpp).
#ifndef ML32I2_LINK_H
#define ML32I2_LINK_H

#include "ml32i2.h"
#include "os.h"
#include "wire.h"
#ifdef ML_FAULT_INJECTION
#include "faults.h"
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

static_assert(std::endian::native == std::endian::little, "reals travel as little-endian patterns");
static_assert(sizeof(double) == 8, "reals travel as 64-bit IEEE patterns");

namespace mlink {
constexpr std::size_t errorTextBytes = 512;                     // the detail of an error
constexpr std::size_t errorMessageBytes = errorTextBytes + 96;  // the table's text, ": ", the detail
constexpr std::size_t maxCallbackRecords = ML_MAX_CALLBACKS;
}  // namespace mlink

struct MLYielderRecord {
    MLYieldProc proc;
};

struct MLHandlerRecord {
    MLMessageProc proc;
};

struct MLEnvironmentRecord {
    std::mutex lock;  // guards the two tables; links themselves belong to one thread each
    MLYielderRecord yielders[mlink::maxCallbackRecords] = {};
    MLHandlerRecord handlers[mlink::maxCallbackRecords] = {};
    std::size_t yielderCount = 0;
    std::size_t handlerCount = 0;
    bool launchInOwnGroup = false;  // MLSetLaunchProcessGroup
};

// A growable byte buffer that holds unread bytes in [start, end).
struct ByteQueue {
    std::vector<unsigned char> bytes;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
    unsigned char *front() { return bytes.data() + start; }
    void drop(std::size_t n);
    bool reserveTail(std::size_t n);  // room for n more bytes at end; false when out of memory
};

enum class LinkMode { inherit, listen, connect, launched };

struct MLLinkRecord {
    MLEnvironment environment = nullptr;
    char *name = nullptr;  // malloc'd, freed by destroyLink
    LinkMode mode = LinkMode::inherit;
    mlos::Socket socket = mlos::invalidSocket;
    mlos::Socket listener = mlos::invalidSocket;
    int port = 0;
    long childPid = 0;  // a program launched over loopback: only its connection is accepted
    // A TCP link with a key proves it at connect (key.h); without one it stays on loopback.
    bool keyed = false;
    unsigned char key[32] = {};
    bool loopback = true;  // the address it listens on or connects to is a loopback address
    bool helloSent = false;
    bool connected = false;  // handshake complete
    // A listening or connecting TCP link: the bound of its connect and of every wait of its
    // handshake (ML_CONNECT_TIMEOUT_MS, or ML_CONNECT_TIMEOUT_VARIABLE), and the monotonic time by
    // which the handshake under way must be complete (-1: none).
    int connectLimitMs = ML_CONNECT_TIMEOUT_MS;
    std::int64_t handshakeDeadline = -1;
    MLYieldProc yield = nullptr;
    MLMessageProc handler = nullptr;

    // Error state: a code, whether MLClearError may lift it, and the detailed text (cut to fit).
    int error = ML_OK;
    bool fatal = false;
    char detail[mlink::errorTextBytes] = {};

    // Input: raw socket bytes (frames), then the payload of data frames, ready for tokens.
    unsigned char raw[mlwire::rawBufferBytes];
    std::size_t rawStart = 0;
    std::size_t rawEnd = 0;
    std::uint32_t frameLeft = 0;  // payload bytes of the current data frame not yet taken from raw
    ByteQueue data;
    bool peerClosed = false;

    // Reader position within the packet structure.
    bool inPacket = false;          // MLNextPacket opened a packet that has not ended yet
    bool readSinceEnd = false;      // tokens consumed since the last end of packet
    std::uint32_t listLeft = 0;     // elements left of a packed list whose head was taken
    std::uint64_t discardLeft = 0;  // bytes still to be thrown away by an interrupted skip

    // Output: token bytes not yet sent.
    std::vector<unsigned char> out;
    bool outAtStart = true;     // nothing put since the last end of packet
    std::uint64_t outOwed = 0;  // elements still owed to the functions opened on the output side
    bool inPieces = false;      // a string announced by MLPutNext is being written
    bool piecesStarted = false;
    std::uint32_t piecesLeft = 0;
    bool writing = false;  // inside a socket write (message handlers run then)

    // Storage handed to the caller, released by the matching release call or by MLClose: a heap
    // block, a growable block of mlos::blockOpen, or a view of a shared list received.
    enum class Memory { heap, block, view, reusable };
    struct OwnedList {
        void *block;
        std::size_t capacity;
        Memory memory = Memory::heap;
        std::size_t limit = 0;  // a block's size when opened (its reservation on Windows)
        // A view of a reusable block: its id, its file, and whether the sender has dropped it.
        std::uint32_t id = 0;
        std::uint64_t identity = 0;
        bool forgotten = false;
    };
    std::vector<OwnedList> lists;
    std::vector<char *> texts;
    // The last large list block given back (a block of mlos::blockOpen), kept for the next list:
    // its pages are already mapped, so a host that reads one large answer after another does not
    // fault them in again. spareLimit is the size it was opened for.
    void *spare = nullptr;
    std::size_t spareCapacity = 0;
    std::size_t spareLimit = 0;

    char errorMessageText[mlink::errorMessageBytes] = {};  // MLErrorMessage's result

    // Shared lists (shared.cpp). The one descriptor that may wait for the token that carries it; the
    // state of the offer exchange; the blocks of MLAllocateRealList.
    bool localChecked = false;
    bool local = false;  // a Unix-domain socket: descriptors can pass
    // A descriptor arrives with the first bytes of the frame that carries its token: it came in the
    // read of bytes [descriptorFrom, descriptorTo) of the raw stream, and binds to the frame that
    // starts in that read and reaches its end (a message frame, or a data frame whose payload is
    // [carrierFrom, carrierTo) of the data stream). rawIn and payloadIn count the bytes so far.
    enum class Carrier { none, message, data };
    int descriptor = -1;
    std::uint64_t descriptorFrom = 0;
    std::uint64_t descriptorTo = 0;
    Carrier carrier = Carrier::none;
    std::uint64_t carrierFrom = 0;
    std::uint64_t carrierTo = 0;
    bool probeCame = false;  // the control message being handled came with its descriptor
    std::uint64_t rawIn = 0;
    std::uint64_t payloadIn = 0;
    bool takesShared = false;  // shared-list tokens are welcome (we offered or accepted)
    bool sharesOut = false;    // the peer takes them, and descriptors pass
    // Control messages to send before the next write, in order.
    struct OwedControl {
        std::int32_t code;
        std::int32_t argument;
        int probe;  // 0 none, 1 an empty probe, 2 the probe of shareRead
    };
    std::vector<OwedControl> owedControls;
    long launchedPid = 0;             // a program that MLLaunch started on a socket pair
    bool shareAnswerPending = false;  // host: the offer went out, the first write waits for the answer
    std::int32_t sharePaths = 0;      // the paths this side allows (shared.h), read when sharing starts
    bool returnsBlocks = false;       // host: the program sends reusable blocks, which we hand back
    bool readsPeer = false;           // host: the program leaves lists in its memory, which we read
    bool blocksReturned = false;      // program: the host hands reusable blocks back
    bool peerReads = false;           // program: the host reads lists from our memory
    // How a list of MLAllocateRealList travels: plain (bytes), sealed (H), reusable (B), read (V).
    enum class Path { plain, sealed, reusable, read };
    struct Allocation {
        mlos::SharedBlock shared;  // fd >= 0: a memory file
        void *data;
        std::size_t bytes;
        bool sent;  // went out as shared memory once: later puts send the current bytes
        Path path;
        std::uint32_t id;        // reusable: its id on the wire
        bool lent;               // reusable or read: the peer holds it (not handed back, not yet taken)
        bool released;           // MLReleaseRealList was called: kept only for the peer (or, idle, for reuse)
        std::size_t taken;       // read: the bytes the peer has taken so far
        std::uint64_t sequence;  // read: the order in which lent blocks went out
        bool preparing;          // reusable: made ahead, its pages being faulted in (preparers)
    };
    std::vector<Allocation> allocations;
    std::uint32_t nextBlockId = 1;
    std::uint64_t nextSequence = 1;
    std::size_t lastReadBytes = 0;       // program: the size of the last list sent as read
    std::size_t readSizeRepeats = 0;     // program: lists of that size sent as read in a row
    bool lastTakesReuse = false;         // program: the last long list's storage may be reused
    std::vector<std::thread> preparers;  // program: fault a reusable block in for the next list
    std::uint64_t readsDone = 0;         // program: the host writes here the sequence of the last read list taken
    std::uint64_t readsAnswered = 0;     // program: the read lists that the host has answered (controlReadDone)
    // Reader: views of reusable blocks given back, kept for the next list in the same file.
    struct IdleView {
        void *data;
        std::size_t capacity;
        std::uint32_t id;
        std::uint64_t identity;
    };
    std::vector<IdleView> idleViews;
    unsigned char lastListTag = 0;  // the form of the last list that MLGetRealList took (for tests)
    // A shared list taken as List[...]: its view, read element by element.
    double *sharedElements = nullptr;
    std::uint32_t sharedElementCount = 0;
};

namespace mlink {

// ---- errors.cpp ----
// Records an error unless one is already recorded; fatal errors cannot be cleared. The detail is
// copied into the link's fixed-size storage (cut when longer): reporting an error never allocates.
void fail(MLLink link, int code, bool fatal, const char *detail = nullptr);
[[gnu::format(printf, 4, 5)]] void failf(MLLink link, int code, bool fatal, const char *format, ...);
void failSystem(MLLink link, int code, int osError, const char *what);
// The system's text for an error number, by value.
struct OsErrorText {
    char text[errorTextBytes / 2];
};
OsErrorText osErrorText(int osError);
const char *errorTableText(int code);
// Stores (formatted, cut to fit) and finds the detailed text of the last open failure of this
// thread on an environment; sets *error when error is not null.
[[gnu::format(printf, 4, 5)]] void setOpenError(MLEnvironment env, int code, int *error, const char *format, ...);
const char *openErrorText(MLEnvironment env, int code);

// ---- The boundary of the C API ----
// Runs the body of an entry point. An exception out of it (in practice std::bad_alloc from a
// container that grows) becomes the link's fatal ML_E_MEMORY and the entry point's failure result:
// no exception crosses into C. Every entry point that may allocate runs its body through this.
// In fault-injection builds it also marks the thread as inside the library, for the counter.
struct InsideLibrary {
#ifdef ML_FAULT_INJECTION
    InsideLibrary() { MLFaultEnter(); }
    ~InsideLibrary() { MLFaultLeave(); }
#endif
};

template <typename Result, typename Body>
Result guarded(MLLink link, Result failed, Body body) noexcept {
    [[maybe_unused]] const InsideLibrary inside;
    try {
        return body();
    } catch (...) {
        fail(link, ML_E_MEMORY, true, "out of memory");
        return failed;
    }
}

// The same for the entry points that open a link: the failure is an open error, reported in *error.
template <typename Body>
MLLink guardedOpen(MLEnvironment env, int *error, Body body) noexcept {
    [[maybe_unused]] const InsideLibrary inside;
    try {
        return body();
    } catch (...) {
        setOpenError(env, ML_E_MEMORY, error, "out of memory");
        return nullptr;
    }
}

// Blocks of the C heap that the library holds come from these two, so that a fault-injection build
// can refuse any one of them.
inline void *allocate(std::size_t bytes) {
#ifdef ML_FAULT_INJECTION
    if (MLFaultTake(0)) return nullptr;
#endif
    return std::malloc(bytes);
}
inline void *reallocate(void *block, std::size_t bytes) {
#ifdef ML_FAULT_INJECTION
    if (MLFaultTake(0)) return nullptr;
#endif
    return std::realloc(block, bytes);
}

// The same for the growable blocks of long lists and the memory files of MLAllocateRealList.
inline bool faultRefuses() {
#ifdef ML_FAULT_INJECTION
    return MLFaultTake(0) != 0;
#else
    return false;
#endif
}
inline void *openBlock(std::size_t bytes, std::size_t limitBytes) {
    return faultRefuses() ? nullptr : mlos::blockOpen(bytes, limitBytes);
}
inline void *growBlock(void *block, std::size_t oldBytes, std::size_t newBytes, std::size_t limitBytes) {
    return faultRefuses() ? nullptr : mlos::blockGrow(block, oldBytes, newBytes, limitBytes);
}

// ---- transport.cpp ----
// Completes the connection (accept, handshake) if it is not complete; false with the error set.
bool ensureConnected(MLLink link);
// Makes at least n data bytes available at link->data.front(); false with the error set.
bool need(MLLink link, std::size_t n);
// Reads exactly n data bytes into dest, or throws them away when dest is null; *done (when not
// null) receives the count handled, also on failure. An abandoned wait leaves ML_E_ABANDONED
// clearable: callers that cannot resume make it fatal.
bool readBytes(MLLink link, unsigned char *dest, std::uint64_t n, std::uint64_t *done);
// Sends the buffered output as frames; false with the error set.
bool flushOutput(MLLink link);
// Sends the buffered output, then a token header, then the body straight from the caller's memory.
bool sendDirect(MLLink link, const void *header, std::size_t headerSize, const void *body, std::size_t bodySize);
// Sends one message frame, ahead of the buffered output; with probe, a fresh probe descriptor
// travels with it.
bool sendMessage(MLLink link, int code, int argument, bool probe = false, int probeFd = -1);
// Sends the buffered output, then a token header, with descriptor fd attached. *refused tells that
// the system would not pass the descriptor and nothing was sent (the link stays usable).
bool sendWithDescriptor(MLLink link, const void *header, std::size_t headerSize, int fd, bool *refused);

// Frees everything the link holds and closes its sockets.
void destroyLink(MLLink link);
// Program: waits until the host has taken every list that it reads from this process's memory, the
// host has gone, or it has taken nothing for ML_STOPPED_WRITE_MS.
void awaitReadsTaken(MLLink link);

// ---- read.cpp: the token at the front of the input ----
// Its header (tag and counts) and its body.
struct Token {
    unsigned char tag = 0;
    std::size_t headerSize = 0;  // bytes up to the body (a function's head included)
    std::uint64_t bodySize = 0;  // string or symbol bytes, or 8 per real of a list
    std::uint32_t count = 0;     // elements of a function or a list, or the length of a text
    std::uint64_t extra = 0;     // a reusable list's block id, a read list's address
    std::uint64_t sequence = 0;  // a read list's sequence number and the sender's word for it
    std::uint64_t doneWord = 0;
};
// Takes n bytes of the current token off the input.
void consume(MLLink link, std::size_t n);
// A clearable wrong-type error; false.
bool wrongType(MLLink link, const char *what);
// A fatal limit error; false.
bool failLimit(MLLink link, int code, const char *what);
// Throws away the rest of a token that an abandoned wait interrupted.
bool settle(MLLink link);
// The tag of the next token, not consumed; false with the error set.
bool peekTag(MLLink link, unsigned char *tag);
// Reads the header of the front token, checks its counts against the limits, and makes the header
// (and with withBody the body of a string or symbol) available in the data queue.
bool frontToken(MLLink link, Token *t, bool withBody);
double realAt(const unsigned char *p);
// Reads one number (an element of a taken packed list, a real, or an integer) into *value.
bool readNumber(MLLink link, double *value);
// Whether the front token, a function, has that head.
bool headIs(MLLink link, const Token &t, const char *head);

// ---- list.cpp ----
// The body of a packed list of count reals whose header was taken, into a block the link owns.
bool readPackedBody(MLLink link, std::uint32_t count, double **out);

// ---- put.cpp: token writers, also used by MLTransferExpression ----
bool usable(MLLink link);  // a link with no error recorded
bool putFunctionToken(MLLink link, const char *head, std::size_t headLength, std::uint32_t count);
bool putTextToken(MLLink link, unsigned char tag, const char *text, std::size_t length);
bool putIntegerToken(MLLink link, std::int32_t value);
bool putRealToken(MLLink link, double value);
bool putRealListToken(MLLink link, const double *data, std::uint32_t count);

}  // namespace mlink

#endif  // ML32I2_LINK_H

// SPDX-License-Identifier: BSD-3-Clause
// shared.h: shared-memory lists on local links: the wire constants of the shared-list token and of
// the offer exchange, and the internal interface between shared.cpp and the transport, the token
// readers and the token writers. The form on the wire is described in docs/wire-format.md
// ("Shared-memory lists").
#ifndef ML32I2_SHARED_H
#define ML32I2_SHARED_H

#include <cstddef>
#include <cstdint>

#include "ml32i2.h"
#include "wire.h"

namespace mlwire {

// A real list whose doubles lie in a sealed memory file; the file's descriptor travels beside the
// token's bytes (SCM_RIGHTS). Body: u32 count; the reals are the file's first count x 8 bytes.
constexpr unsigned char tagSharedList = 'H';
constexpr std::size_t sharedListHeaderBytes = countedHeaderBytes;

// Message codes of the library's own, taken out at the frame layer and never handed to a message
// handler (MLPutMessage refuses them). The offer and the acceptance carry a probe descriptor.
constexpr std::int32_t controlCodeFirst = 0x6d6c0000;
constexpr std::int32_t controlCodeLast = 0x6d6c00ff;
constexpr std::int32_t controlShareOffer = controlCodeFirst + 1;   // "I take shared lists"
constexpr std::int32_t controlShareAccept = controlCodeFirst + 2;  // "so do I"
// The offer's argument names what else the launching side takes (0 from a library without them);
// the acceptance's argument, what of that the program will send. An unknown bit is ignored.
constexpr std::int32_t shareReusable = 1;  // reusable blocks, handed back by controlReturned
constexpr std::int32_t shareRead = 2;      // lists left in the program's memory, read by the host
constexpr std::int32_t shareKnown = shareReusable | shareRead;
constexpr std::int32_t controlReturned = controlCodeFirst + 3;     // host: "block ARG is yours again"
constexpr std::int32_t controlForget = controlCodeFirst + 4;       // program: "block ARG is gone"
constexpr std::int32_t controlReadTaken = controlCodeFirst + 5;    // host: "ARG MiB of the read list taken"
constexpr std::int32_t controlReadDone = controlCodeFirst + 6;     // host: "the read list is taken or dropped"
constexpr std::int32_t controlReadConfirm = controlCodeFirst + 7;  // host: "I can read your memory"

// A reusable block: u32 count, u32 block id; the memory file's descriptor travels beside it (as for
// H), sealed against size changes only. The reader keeps its mapping for the next list in that file.
constexpr unsigned char tagReusableList = 'B';
constexpr std::size_t reusableListHeaderBytes = countedHeaderBytes + countBytes;
// A list left in the sender's memory: u32 count, u64 address in the sender, u64 sequence number,
// u64 address of the sender's word into which the reader writes that number once it has taken the
// list (for a sender that can no longer hear from the reader); no body, no descriptor.
constexpr unsigned char tagReadList = 'V';
constexpr std::size_t readListHeaderBytes = countedHeaderBytes + 3 * realBytes;
constexpr std::size_t readListSequenceAt = countedHeaderBytes + realBytes;
constexpr std::size_t readListDoneWordAt = countedHeaderBytes + 2 * realBytes;
inline bool isSharedTag(unsigned char tag) {
    return tag == tagSharedList || tag == tagReusableList || tag == tagReadList;
}
// The acceptance of shareRead carries a probe that holds these 16 bytes: the magic, then the
// address of a word in the program that holds readProbeWord; the host reads that word to see that
// it may read the program's memory before it takes the offer.
constexpr std::uint64_t readProbeMagic = 0x65626f7270646165ULL;  // "eadprobe"
constexpr std::uint64_t readProbeWord = 0x6d6c333269327276ULL;
constexpr std::size_t readProbeBytes = 16;

// The paths that this process offers and accepts, from the environment variable
// ML32I2_SHARED_LISTS: a comma-separated choice of "sealed", "reusable" and "read", or "none" (bytes
// only); unset or "auto": all of them. Each side reads it when a link starts sharing, so a test
// can force a path, or make a side refuse an offer, for the links that it opens afterwards.
constexpr const char *sharedPathsVariable = "ML32I2_SHARED_LISTS";
constexpr std::int32_t shareSealed = 4;
constexpr std::int32_t shareAll = shareSealed | shareReusable | shareRead;
// At most this many reusable views kept by a reader once their lists are given back.
constexpr std::size_t maxIdleViews = 2;
// A list read from a program's memory: the slices that the reading threads take, the share of it
// after which the program is told to release what was taken, and the number of threads.
constexpr std::size_t readSliceBytes = std::size_t{4} << 20;
constexpr std::size_t readReportParts = 16;
constexpr std::size_t minReadReportBytes = std::size_t{16} << 20;
constexpr int maxReadThreads = 8;
constexpr unsigned readTakenShift = 20;  // controlReadTaken counts MiB
// A program that has sent this many read lists of one size in a row makes a reusable block of that
// size while it waits for the next call, on its CPUs up to maxPrepareThreads threads, when the memory
// available leaves prepareMarginBytes beside it.
constexpr std::size_t prepareAfterReads = 2;
constexpr int maxPrepareThreads = 8;
constexpr std::size_t prepareMarginBytes = std::size_t{512} << 20;

// Lists from this size on travel as shared memory where they can; smaller ones are cheaper as bytes.
// The environment variable ML32I2_SHARED_LIST_BYTES sets a larger size instead (bytes): where
// memory files get no huge pages, a host that calls one program again and again may prefer the
// bytes, which cost less than a memory file's 4 KiB page faults once both sides' blocks are warm.
constexpr std::size_t minSharedListBytes = std::size_t{1} << 20;
constexpr const char *sharedListBytesVariable = "ML32I2_SHARED_LIST_BYTES";
// Descriptors taken in by one read: one is the most a well-behaved peer sends at a time, the rest
// of the room lets a read that brings more be told apart from one that brings one.
constexpr int descriptorsPerRead = 4;

}  // namespace mlwire

namespace mlink {

struct Token;

// ---- transport hooks ----
// Reads from the link's socket like mlos::receive, keeping the descriptors that arrive (local links).
long receiveFromPeer(MLLink link, void *buffer, std::size_t size, int *err);
// At a frame header at raw-stream offset `at`, of kind message or data with a payload of length
// bytes: binds a waiting descriptor to the frame that carries it. False with the link failed when
// the descriptor came with bytes that no carrier frame starts in.
bool bindDescriptor(MLLink link, std::uint64_t at, bool message, std::uint32_t length);
// After the message frame of `code` was handled: its descriptor, if it carried one, is closed; a
// descriptor with any message but the offer or the acceptance of shared lists (their probe) is
// stray (false, the link failed).
bool settleMessageDescriptor(MLLink link, std::int32_t code);
// A message of the library's own code band: handled here, never given to the handler.
bool isControlCode(std::int32_t code);
void handleControl(MLLink link, std::int32_t code, std::int32_t argument);
// After the greetings: a host's launched local link offers shared lists.
void startSharing(MLLink link);
// Sends a control message that an earlier read made owed; false with the error set.
bool sendOwedControl(MLLink link);

// The size from which lists go as shared memory in this process (see minSharedListBytes).
std::size_t sharedListBytes();

// ---- token writer ----
// Sends a list of MLAllocateRealList as a shared-list token when the link and the list allow it.
// *sent tells whether it went that way; false with the error set when the link failed.
bool putSharedList(MLLink link, const double *data, std::uint32_t count, bool *sent);

// ---- token reader ----
// Takes the descriptor of a shared-list token of count reals whose header has been consumed, and
// maps it; the view belongs to the link until MLDisownRealList. False with the error set.
// maps it (H, B) or reads it from the sender's memory (V); the block belongs to the link until
// MLDisownRealList. False with the error set.
bool takeSharedList(MLLink link, const Token &t, double **out);
// The same for a shared list taken as List[...] (MLCheckFunction, MLGetFunction): its elements are
// then read one by one from the view, which goes once the last is read or the rest is skipped.
bool beginSharedElements(MLLink link, const Token &t);
void endSharedElements(MLLink link);
// Drops a shared-list token that is skipped: its descriptor, and what the sender waits for.
void dropSharedList(MLLink link, const Token &t);
// A view of a reusable block given back (MLDisownRealList): kept for the next list in its file,
// and the block handed back to the sender.
void returnReusable(MLLink link, void *data, std::size_t capacity, std::uint32_t id, std::uint64_t identity,
                    bool forgotten);
// Releases everything shared that the link holds (MLClose).
void releaseShared(MLLink link);
// Program: the bytes of reusable blocks released and kept, which a new list may take (MLKeptListBytes).
std::size_t keptListBytes(MLLink link);

}  // namespace mlink

#endif  // ML32I2_SHARED_H

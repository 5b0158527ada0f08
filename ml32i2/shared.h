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

// ---- transport hooks ----
// Reads from the link's socket like mlos::receive, keeping the descriptors that arrive (local links).
long receiveFromPeer(MLLink link, void *buffer, std::size_t size, int *err);
// At a frame header at raw-stream offset `at`, of kind message or data with a payload of length
// bytes: binds a waiting descriptor to the frame that carries it. False with the link failed when
// the descriptor came with bytes that no carrier frame starts in.
bool bindDescriptor(MLLink link, std::uint64_t at, bool message, std::uint32_t length);
// After a message frame was handled: its descriptor, if it carried one, is closed; a descriptor
// with a message that is not a control message is stray (false, the link failed).
bool settleMessageDescriptor(MLLink link, bool control);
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
bool takeSharedList(MLLink link, std::uint32_t count, double **out);
// The same for a shared list taken as List[...] (MLCheckFunction, MLGetFunction): its elements are
// then read one by one from the view, which goes once the last is read or the rest is skipped.
bool beginSharedElements(MLLink link, std::uint32_t count);
void endSharedElements(MLLink link);
// Drops the descriptor of a shared-list token that is skipped.
void dropSharedList(MLLink link);
// Releases everything shared that the link holds (MLClose).
void releaseShared(MLLink link);

}  // namespace mlink

#endif  // ML32I2_SHARED_H

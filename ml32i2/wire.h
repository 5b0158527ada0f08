// SPDX-License-Identifier: BSD-3-Clause
// wire.h: the constants of the link's wire format and the library's limits. The format itself is
// described in docs/wire-format.md; every number here is named there as well.
#ifndef ML32I2_WIRE_H
#define ML32I2_WIRE_H

#include <cstddef>
#include <cstdint>

#include "ml32i2.h"

namespace mlwire {

// Handshake: each side sends these 8 bytes first: the magic, then the protocol version (u16 LE).
constexpr unsigned char helloMagic[6] = {'m', 'l', '3', '2', 'i', '2'};
constexpr std::size_t helloBytes = 8;
constexpr unsigned protocolVersion = 1;

// Frames: a header of kind (1 byte), 3 zero bytes and the payload length (u32 LE), then the payload.
constexpr std::size_t frameHeaderBytes = 8;
constexpr unsigned char frameData = 'D';     // payload: token bytes
constexpr unsigned char frameMessage = 'M';  // payload: code (i32 LE), argument (i32 LE)
constexpr std::uint32_t messagePayloadBytes = 8;
constexpr std::uint32_t maxFramePayload = ML_MAX_FRAME_BYTES;

// Token tags, the first byte of each token in the data stream, and the sizes of the token headers.
constexpr unsigned char tagFunction = 'F';  // u32 element count, u32 head length, head bytes
constexpr unsigned char tagInteger = 'I';   // i32
constexpr unsigned char tagReal = 'R';      // 64-bit IEEE pattern
constexpr unsigned char tagString = 'S';    // u32 length, bytes
constexpr unsigned char tagSymbol = 'Y';    // u32 length, bytes
constexpr unsigned char tagRealList = 'L';  // u32 count, count 64-bit IEEE patterns
constexpr unsigned char tagPacket = 'P';    // u8 packet kind (2 ... 255; 1 is the bare reply)
constexpr unsigned char tagEnd = 'E';       // end of packet

constexpr std::size_t tagBytes = 1;
constexpr std::size_t countBytes = 4;                                   // a u32 count or length, an i32
constexpr std::size_t realBytes = 8;                                    // one 64-bit IEEE pattern
constexpr std::size_t countedHeaderBytes = tagBytes + countBytes;       // string, symbol, real list
constexpr std::size_t functionHeaderBytes = tagBytes + 2 * countBytes;  // before the head's bytes
constexpr std::size_t integerTokenBytes = tagBytes + countBytes;
constexpr std::size_t realTokenBytes = tagBytes + realBytes;
constexpr std::size_t packetTokenBytes = tagBytes + 1;  // tag and kind
constexpr std::size_t endTokenBytes = tagBytes;
constexpr std::size_t headLengthAt = tagBytes + countBytes;  // a function's head length follows its count

// Limits (ml32i2.h), checked before they drive any allocation.
constexpr std::uint32_t maxNameBytes = ML_MAX_NAME_BYTES;
constexpr std::uint32_t maxStringBytes = ML_MAX_STRING_BYTES;
constexpr std::uint32_t maxListLength = ML_MAX_LIST_LENGTH;
constexpr std::uint32_t maxArguments = ML_MAX_ARGUMENTS;
constexpr int maxDepth = ML_MAX_DEPTH;

// Buffers and waits.
constexpr std::size_t rawBufferBytes = 64 * 1024;        // socket reads for tokens
constexpr std::size_t outFlushBytes = 64 * 1024;         // buffered output sent once this full
constexpr std::size_t inlineListBytes = 64 * 1024;       // larger real lists are sent from the caller's array
constexpr std::size_t listStartBytes = 1u << 20;         // first block of a list being read; doubles as it fills
constexpr std::size_t listStartElements = 1024;          // the same for List[...] read element by element
constexpr std::size_t keepBufferBytes = 256 * 1024;      // larger empty buffers are given back
constexpr std::size_t maxSpareBytes = 256u << 20;        // largest list block a link keeps for reuse
constexpr std::size_t maxInputWhileWriting = 64u << 20;  // input kept while a write waits
constexpr int yieldStepMs = ML_YIELD_STEP_MS;            // wait between calls of the yield function
constexpr int connectTimeoutMs = ML_CONNECT_TIMEOUT_MS;  // a TCP connect made by MLOpenArgv
constexpr int stoppedWriteMs = ML_STOPPED_WRITE_MS;      // a stopped write whose peer takes nothing
constexpr int shareAnswerWaitMs = 100;                   // a host's wait for the answer to its offer

inline std::uint32_t get32(const unsigned char *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get64(const unsigned char *p) {
    return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}
inline void put32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char *p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace mlwire

#endif  // ML32I2_WIRE_H

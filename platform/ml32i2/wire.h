// wire.h: the constants of the link's wire format and the library's limits. The format itself is
// described in docs/wire-format.md; every number here is named there as well.
#ifndef ML32I2_WIRE_H
#define ML32I2_WIRE_H

#include <cstddef>
#include <cstdint>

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
constexpr std::uint32_t maxFramePayload = 1u << 20;

// Token tags, the first byte of each token in the data stream.
constexpr unsigned char tagFunction = 'F';  // u32 element count, u32 head length, head bytes
constexpr unsigned char tagInteger = 'I';   // i32
constexpr unsigned char tagReal = 'R';      // 64-bit IEEE pattern
constexpr unsigned char tagString = 'S';    // u32 length, bytes
constexpr unsigned char tagSymbol = 'Y';    // u32 length, bytes
constexpr unsigned char tagRealList = 'L';  // u32 count, count 64-bit IEEE patterns
constexpr unsigned char tagPacket = 'P';    // u8 packet kind (2 ... 255; 1 is the bare reply)
constexpr unsigned char tagEnd = 'E';       // end of packet

// Limits, checked before they drive any allocation.
constexpr std::uint32_t maxNameBytes = 1024;        // a head or a symbol
constexpr std::uint32_t maxStringBytes = 1u << 26;  // 64 MiB
constexpr std::uint32_t maxListLength = 1u << 28;   // reals in one list (2 GiB)
constexpr std::uint32_t maxArguments = 1u << 26;    // elements of one function
constexpr int maxDepth = 1024;                      // nesting copied by MLTransferExpression

// Buffers and waits.
constexpr std::size_t rawBufferBytes = 64 * 1024;        // socket reads for tokens
constexpr std::size_t outFlushBytes = 64 * 1024;         // buffered output sent once this full
constexpr std::size_t inlineListBytes = 64 * 1024;       // larger real lists are sent from the caller's array
constexpr std::size_t listStartBytes = 1u << 20;         // first block of a list being read; doubles as it fills
constexpr std::size_t listStartElements = 1024;          // the same for List[...] read element by element
constexpr std::size_t keepBufferBytes = 256 * 1024;      // larger empty buffers are given back
constexpr std::size_t maxSpareBytes = 256u << 20;        // largest list block a link keeps for reuse
constexpr std::size_t maxInputWhileWriting = 64u << 20;  // input kept while a write waits
constexpr int yieldStepMs = 5;                           // wait between calls of the yield function
constexpr int connectTimeoutMs = 30000;                  // a TCP connect made by MLOpenArgv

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

// SPDX-License-Identifier: BSD-3-Clause
// wire_stream.h: turns a fuzz input into the bytes that a link's peer sends. The first byte picks
// the form: the bytes as they stand (no handshake), or the handshake followed by the bytes, or the
// handshake (of this version or of one the input names) followed by frames that the input lays out:
// a record byte below recordMessage is a data frame of that many bytes plus one, recordMessage is a
// message frame whose code and argument are the next two bytes. The framed forms reach the token
// reader with far fewer wasted inputs; the raw forms test the framing and the handshake.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "wire.h"

namespace fuzzing {

constexpr std::uint8_t recordMessage = 0xff;

inline void appendHello(std::vector<std::uint8_t> &out, unsigned version) {
    out.insert(out.end(), mlwire::helloMagic, mlwire::helloMagic + sizeof mlwire::helloMagic);
    out.push_back(static_cast<std::uint8_t>(version));
    out.push_back(static_cast<std::uint8_t>(version >> 8));
}

inline void appendFrame(std::vector<std::uint8_t> &out, std::uint8_t kind, const std::uint8_t *payload,
                        std::uint32_t length) {
    std::uint8_t header[mlwire::frameHeaderBytes] = {kind, 0, 0, 0};
    mlwire::put32(header + 4, length);
    out.insert(out.end(), header, header + sizeof header);
    out.insert(out.end(), payload, payload + length);
}

// A message frame: code and argument as signed 32-bit values.
inline void appendMessage(std::vector<std::uint8_t> &out, std::int32_t code, std::int32_t argument) {
    std::uint8_t payload[mlwire::messagePayloadBytes];
    mlwire::put32(payload, static_cast<std::uint32_t>(code));
    mlwire::put32(payload + 4, static_cast<std::uint32_t>(argument));
    appendFrame(out, mlwire::frameMessage, payload, sizeof payload);
}

// The form byte: its low two bits choose raw, handshake + raw, handshake + frames, or a handshake of
// the version in the next two bytes + frames. The other bits are left to the caller.
inline std::vector<std::uint8_t> peerStream(std::uint8_t form, FuzzInput &in) {
    std::vector<std::uint8_t> out;
    switch (form & 3) {
    case 0: return in.rest();
    case 1: {
        appendHello(out, mlwire::protocolVersion);
        const std::vector<std::uint8_t> raw = in.rest();
        out.insert(out.end(), raw.begin(), raw.end());
        return out;
    }
    case 2: appendHello(out, mlwire::protocolVersion); break;
    default: {
        const unsigned low = in.byte();
        appendHello(out, low | static_cast<unsigned>(in.byte()) << 8);
        break;
    }
    }
    while (in.left() > 0) {
        const std::uint8_t record = in.byte();
        if (record == recordMessage) {
            const auto code = static_cast<std::int8_t>(in.byte());
            const auto argument = static_cast<std::int8_t>(in.byte());
            appendMessage(out, code, argument);
        } else {
            const std::vector<std::uint8_t> payload = in.take(static_cast<std::size_t>(record) + 1);
            appendFrame(out, mlwire::frameData, payload.data(), static_cast<std::uint32_t>(payload.size()));
        }
    }
    return out;
}

}  // namespace fuzzing

// SPDX-License-Identifier: BSD-3-Clause
// wire_bytes.h: the link's byte stream written and read by hand, for the tests that must send what
// no well-behaved host sends (cut packets, foreign handshakes, lying counts, floods of messages) and
// read what a program wrote while the test was not using the library. The format's constants come
// from the library's wire.h; docs/wire-format.md describes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

using Bytes = std::vector<std::uint8_t>;

// Tokens, appended to a data stream (not yet framed).
void putFunctionToken(Bytes &out, const std::string &head, std::uint32_t count);
void putIntegerToken(Bytes &out, std::int32_t value);
void putRealToken(Bytes &out, double value);
void putStringToken(Bytes &out, const std::string &text);
void putRealListToken(Bytes &out, const std::vector<double> &values);
void putPacketToken(Bytes &out, std::uint8_t kind);
void putEndToken(Bytes &out);
void put32(Bytes &out, std::uint32_t value);

// The handshake of this version (or any version), a data frame around tokens, a message frame.
Bytes hello(unsigned version);
Bytes helloNow();
Bytes dataFrame(const Bytes &tokens);
Bytes messageFrame(std::int32_t code, std::int32_t argument);
Bytes concat(std::initializer_list<Bytes> parts);

// Call packets as a host sends them: TrenchM[r, eps] and TrenchQFM[r, z, eps] on row 0.
Bytes inverseCallTokens(const std::vector<double> &r, double eps);
Bytes qformCallTokens(const std::vector<double> &r, const std::vector<double> &z, double eps);

// One token read back from a program's output.
struct Token {
    char tag = 0;             // the wire tag: F I R S Y L P E
    std::int64_t number = 0;  // an integer, an element count, a packet kind
    double real = 0.0;
    std::string text;           // a head, a string, a symbol
    std::vector<double> reals;  // a packed list
};

// Splits what a program wrote (its handshake, then frames) into tokens; false with a reason when
// the bytes do not follow the format or stop inside a frame (an unfinished last frame is allowed
// when allowCut is true: a program killed or abandoned mid-write).
bool decodeProgramOutput(const Bytes &bytes, std::vector<Token> &tokens, std::string &why, bool allowCut = false);
// The replies in decoded tokens: each packed list that makes a whole reply packet.
std::vector<std::vector<double>> replyLists(const std::vector<Token> &tokens);

}  // namespace reliability

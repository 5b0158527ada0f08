// SPDX-License-Identifier: BSD-3-Clause
// wire_bytes.cpp: hand-made link bytes for the fault tests (see wire_bytes.h).
#include "tests/reliability/wire_bytes.h"

#include <cstring>

#include "wire.h"

namespace reliability {
namespace {

// Builds the link's bytes by hand and parses them back. The token functions append to a caller's
// buffer, dataFrame and messageFrame wrap a payload behind an 8-byte header, and concat joins a
// handshake and frames into one transmission. decodeProgramOutput goes the other way: it checks
// the handshake, gathers the data frames' payloads into one stream and lets TokenReader cut that
// into Token values, from which replyLists picks the replies. A function token's count is written
// as given, so a caller can promise more arguments than follow.
void putBytes(Bytes &out, const void *bytes, std::size_t size) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    out.insert(out.end(), p, p + size);
}

// Copying the bytes keeps the exact pattern, so -0.0 and NaN payloads reach the wire unchanged.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Shifting fixes the order as low byte first on any host: the value 0x0102 goes out as 02 01 and
// six zero bytes.
void put64(Bytes &out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The header is the kind, three zero bytes and the payload length in bytes 4 to 7, where
// decodeProgramOutput looks for it. A 5-byte payload gives a 13-byte frame.
Bytes frame(std::uint8_t kind, const Bytes &payload) {
    Bytes out{kind, 0, 0, 0};
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads a token stream; false at a malformed or unfinished token.
class TokenReader {
public:
    // Only a reference is kept, so the bytes must outlive the reader and stay unchanged while it
    // runs.
    explicit TokenReader(const Bytes &bytes) : b(bytes) {}
    bool next(Token &t, std::string &why) {
        t = Token{};
        std::uint8_t tag = 0;
        if (!byte(tag)) return missing(why, "a tag");
        t.tag = static_cast<char>(tag);
        switch (tag) {
        case mlwire::tagFunction: {
            std::uint32_t count = 0;
            return (u32(count) && text(t.text)) ? (t.number = count, true) : missing(why, "a function");
        }
        case mlwire::tagInteger: {
            std::uint32_t v = 0;
            // The cast through int32_t restores the sign before widening to 64 bits: FF FF FF FF
            // becomes -1, not 4294967295.
            return u32(v) ? (t.number = static_cast<std::int32_t>(v), true) : missing(why, "an integer");
        }
        case mlwire::tagReal: {
            std::uint64_t bits = 0;
            if (!u64(bits)) return missing(why, "a real");
            std::memcpy(&t.real, &bits, sizeof bits);
            return true;
        }
        case mlwire::tagString:
        case mlwire::tagSymbol: return text(t.text) ? true : missing(why, "a text");
        case mlwire::tagRealList: {
            std::uint32_t count = 0;
            // The count is checked against the bytes left before resize, so a false count cannot
            // cause a huge allocation. With 20 bytes left, a count of 3 needs 24 and is refused.
            if (!u32(count) || b.size() - pos < static_cast<std::size_t>(count) * 8) return missing(why, "a list");
            t.reals.resize(count);
            // The elements are copied as raw bytes, which matches the order put64 writes on a host
            // that stores doubles low byte first.
            std::memcpy(t.reals.data(), b.data() + pos, static_cast<std::size_t>(count) * 8);
            pos += static_cast<std::size_t>(count) * 8;
            t.number = count;
            return true;
        }
        case mlwire::tagPacket: {
            std::uint8_t kind = 0;
            return byte(kind) ? (t.number = kind, true) : missing(why, "a packet kind");
        }
        case mlwire::tagEnd: return true;
        // The tag has already been consumed, so its own offset is pos - 1, counted in the joined
        // stream and not in the program's output.
        default: why = "unknown tag " + std::to_string(tag) + " at byte " + std::to_string(pos - 1); return false;
        }
    }
    bool done() const { return pos == b.size(); }

private:
    // The result is false in every case, so next can set the reason and fail in one return
    // expression.
    bool missing(std::string &why, const char *what) {
        why = std::string("the stream ends inside ") + what;
        return false;
    }
    bool byte(std::uint8_t &v) {
        if (pos >= b.size()) return false;
        v = b[pos++];
        return true;
    }
    // Comparing with what is left cannot wrap, because pos never passes b.size(). On failure pos
    // stays where it was.
    bool u32(std::uint32_t &v) {
        if (b.size() - pos < 4) return false;
        v = mlwire::get32(b.data() + pos);
        pos += 4;
        return true;
    }
    bool u64(std::uint64_t &v) {
        if (b.size() - pos < 8) return false;
        v = mlwire::get64(b.data() + pos);
        pos += 8;
        return true;
    }
    bool text(std::string &s) {
        std::uint32_t n = 0;
        if (!u32(n) || b.size() - pos < n) return false;
        s.assign(reinterpret_cast<const char *>(b.data() + pos), n);
        pos += n;
        return true;
    }
    const Bytes &b;
    std::size_t pos = 0;
};

}  // namespace

void put32(Bytes &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putFunctionToken(Bytes &out, const std::string &head, std::uint32_t count) {
    out.push_back(mlwire::tagFunction);
    put32(out, count);
    put32(out, static_cast<std::uint32_t>(head.size()));
    putBytes(out, head.data(), head.size());
}

void putIntegerToken(Bytes &out, std::int32_t value) {
    out.push_back(mlwire::tagInteger);
    put32(out, static_cast<std::uint32_t>(value));
}

void putRealToken(Bytes &out, double value) {
    out.push_back(mlwire::tagReal);
    put64(out, bitsOf(value));
}

void putStringToken(Bytes &out, const std::string &text) {
    out.push_back(mlwire::tagString);
    put32(out, static_cast<std::uint32_t>(text.size()));
    putBytes(out, text.data(), text.size());
}

void putRealListToken(Bytes &out, const std::vector<double> &values) {
    out.push_back(mlwire::tagRealList);
    put32(out, static_cast<std::uint32_t>(values.size()));
    for (const double v : values) put64(out, bitsOf(v));
}

void putPacketToken(Bytes &out, std::uint8_t kind) {
    out.push_back(mlwire::tagPacket);
    out.push_back(kind);
}

void putEndToken(Bytes &out) { out.push_back(mlwire::tagEnd); }

// The version follows the magic as two bytes, low byte first, so 258 becomes 02 01 and bits above
// the sixteenth are dropped.
Bytes hello(unsigned version) {
    Bytes out(mlwire::helloMagic, mlwire::helloMagic + sizeof mlwire::helloMagic);
    out.push_back(static_cast<std::uint8_t>(version));
    out.push_back(static_cast<std::uint8_t>(version >> 8));
    return out;
}

Bytes helloNow() { return hello(mlwire::protocolVersion); }

Bytes dataFrame(const Bytes &tokens) { return frame(mlwire::frameData, tokens); }

Bytes messageFrame(std::int32_t code, std::int32_t argument) {
    Bytes payload;
    put32(payload, static_cast<std::uint32_t>(code));
    put32(payload, static_cast<std::uint32_t>(argument));
    return frame(mlwire::frameMessage, payload);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The List head announces two arguments, which must match the list and the real that follow;
// qformCallTokens announces three because z comes between them.
Bytes inverseCallTokens(const std::vector<double> &r, double eps) {
    Bytes t;
    putPacketToken(t, 7);
    putIntegerToken(t, 0);
    putFunctionToken(t, "List", 2);
    putRealListToken(t, r);
    putRealToken(t, eps);
    putEndToken(t);
    return t;
}

Bytes qformCallTokens(const std::vector<double> &r, const std::vector<double> &z, double eps) {
    Bytes t;
    putPacketToken(t, 7);
    putIntegerToken(t, 0);
    putFunctionToken(t, "List", 3);
    putRealListToken(t, r);
    putRealListToken(t, z);
    putRealToken(t, eps);
    putEndToken(t);
    return t;
}

// Tokens are appended without clearing the vector, and those decoded before a failure remain in
// it.
bool decodeProgramOutput(const Bytes &bytes, std::vector<Token> &tokens, std::string &why, bool allowCut) {
    if (bytes.size() < mlwire::helloBytes ||
        std::memcmp(bytes.data(), mlwire::helloMagic, sizeof mlwire::helloMagic) != 0) {
        why = "the output does not start with the handshake";
        return false;
    }
    // Payloads are joined before any token is read, so a token may begin in one data frame and end
    // in the next.
    Bytes stream;
    std::size_t pos = mlwire::helloBytes;
    while (pos < bytes.size()) {
        // A partial header, like a partial payload below, leaves the loop with pos short of the
        // end; the check after the loop turns that into an error unless allowCut is set.
        if (bytes.size() - pos < mlwire::frameHeaderBytes) break;
        const std::uint8_t kind = bytes[pos];
        const std::uint32_t length = mlwire::get32(bytes.data() + pos + 4);
        if (bytes.size() - pos - mlwire::frameHeaderBytes < length) break;
        if (kind == mlwire::frameData)
            stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos + mlwire::frameHeaderBytes),
                          bytes.begin() + static_cast<std::ptrdiff_t>(pos + mlwire::frameHeaderBytes + length));
        else if (kind != mlwire::frameMessage) {
            why = "unknown frame kind " + std::to_string(kind);
            return false;
        }
        pos += mlwire::frameHeaderBytes + length;
    }
    if (pos != bytes.size() && !allowCut) {
        why = "the output stops inside a frame";
        return false;
    }
    TokenReader reader(stream);
    while (!reader.done()) {
        Token t;
        // With allowCut, a token that cannot be read ends the decoding successfully; the earlier
        // tokens are kept and why still holds the reason.
        if (!reader.next(t, why)) return allowCut;
        tokens.push_back(std::move(t));
    }
    return true;
}

// A list counts only when it is alone in its packet: the tags E L E yield one reply, while a list
// preceded by a function head yields none. The bound i + 1 < size also covers an empty vector
// without wrapping.
std::vector<std::vector<double>> replyLists(const std::vector<Token> &tokens) {
    std::vector<std::vector<double>> lists;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        // A reply follows the end of the previous packet, or the installation's closing symbol End.
        const bool startsReply =
            i == 0 || tokens[i - 1].tag == static_cast<char>(mlwire::tagEnd) ||
            (tokens[i - 1].tag == static_cast<char>(mlwire::tagSymbol) && tokens[i - 1].text == "End");
        if (startsReply && tokens[i].tag == static_cast<char>(mlwire::tagRealList) &&
            tokens[i + 1].tag == static_cast<char>(mlwire::tagEnd))
            lists.push_back(tokens[i].reals);
    }
    return lists;
}

}  // namespace reliability

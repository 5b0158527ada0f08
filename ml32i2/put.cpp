// SPDX-License-Identifier: BSD-3-Clause
// put.cpp: writing tokens and packets. Puts append to the link's output buffer, which goes out as
// frames when it fills, at MLEndPacket and at MLFlush; a long real list goes out straight from the
// caller's array. Every put copies its bytes before it may flush.
#include "link.h"
#include "shared.h"

#include <cstring>
#include <new>

namespace mlink {

// The common gate: a null link or one holding any error is refused. MLFlush and
// MLPut8BitCharacters call it directly, while the other token puts go through canPut, which also
// refuses a half-written string.
bool usable(MLLink link) { return link != nullptr && link->error == ML_OK; }

namespace {

using namespace mlwire;

// Any token slipped between two pieces of a string would be read as part of that string's bytes,
// so a put made while inPieces is set fails the link instead of writing.
bool canPut(MLLink link) {
    if (!usable(link)) return false;
    if (link->inPieces) {
        fail(link, ML_E_SEQUENCE, true, "a string announced by MLPutNext is unfinished");
        return false;
    }
    return true;
}

// The output buffer grows here; when the heap refuses, the guard at the entry point reports it.
bool append(MLLink link, const void *bytes, std::size_t n) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    link->out.insert(link->out.end(), p, p + n);
    // The constant true lets the puts chain their steps with &&; an allocation failure leaves as
    // an exception, not as false.
    return true;
}

// One more expression went out: it fills one element of the innermost open function and opens
// `elements` of its own. With nothing owed, every expression put so far is complete.
void noteExpression(MLLink link, std::uint32_t elements) {
    // List[f[1], 2] runs: List with 2 elements takes outOwed from 0 to 2, f with 1 leaves it at 2
    // - 1 + 1 = 2, and the integers bring it to 1 and then 0. An expression at top level fills no
    // element, so the count stays at 0 instead of going below it.
    if (link->outOwed > 0) link->outOwed -= 1;
    link->outOwed += elements;
}

// Runs once the whole token is in the buffer. Below outFlushBytes it just succeeds; from there on
// the put's result is that of the flush.
bool afterPut(MLLink link, std::uint32_t elements = 0) {
    noteExpression(link, elements);
    link->outAtStart = false;
    return link->out.size() < outFlushBytes || flushOutput(link);
}

bool tooLong(MLLink link, int code) {
    fail(link, code, false, "nothing was written");
    return false;
}

// Tag and one u32.
bool appendHeader(MLLink link, unsigned char tag, std::uint32_t n) {
    unsigned char h[countedHeaderBytes] = {tag};
    put32(h + tagBytes, n);
    return append(link, h, sizeof h);
}

}  // namespace

// Both limits are tested before the first append, so a refused function leaves the buffer and
// outOwed untouched. The head's bytes follow a fixed header of tag, argument count and head
// length; the arguments are separate puts, which outOwed then waits for.
bool putFunctionToken(MLLink link, const char *head, std::size_t headLength, std::uint32_t count) {
    if (headLength > maxNameBytes) return tooLong(link, ML_E_LIMIT_NAME);
    if (count > maxArguments) return tooLong(link, ML_E_LIMIT_ARGUMENTS);
    unsigned char h[functionHeaderBytes] = {tagFunction};
    put32(h + tagBytes, count);
    put32(h + headLengthAt, static_cast<std::uint32_t>(headLength));
    return append(link, h, sizeof h) && append(link, head, headLength) && afterPut(link, count);
}

bool putTextToken(MLLink link, unsigned char tag, const char *text, std::size_t length) {
    // The limits are tested on the full size_t length, before it is narrowed to the 32 bits of the
    // header.
    if (tag == tagString && length > maxStringBytes) return tooLong(link, ML_E_LIMIT_STRING);
    if (tag == tagSymbol && length > maxNameBytes) return tooLong(link, ML_E_LIMIT_NAME);
    return appendHeader(link, tag, static_cast<std::uint32_t>(length)) && append(link, text, length) && afterPut(link);
}

bool putIntegerToken(MLLink link, std::int32_t value) {
    // The sign travels in the 32-bit pattern: -1 goes out as 0xFFFFFFFF, and readNumber casts it
    // back to a signed 32-bit value.
    return appendHeader(link, tagInteger, static_cast<std::uint32_t>(value)) && afterPut(link);
}

bool putRealToken(MLLink link, double value) {
    unsigned char t[realTokenBytes] = {tagReal};
    std::uint64_t bits;
    // Copying the bits avoids an aliasing violation and keeps values such as negative zero exact;
    // realAt does the reverse when reading.
    std::memcpy(&bits, &value, sizeof bits);
    put64(t + tagBytes, bits);
    return append(link, t, sizeof t) && afterPut(link);
}

bool putRealListToken(MLLink link, const double *data, std::uint32_t count) {
    if (count > maxListLength) return tooLong(link, ML_E_LIMIT_LIST);
    // The count is widened before the multiplication, so the product is formed in size_t.
    const std::size_t bytes = static_cast<std::size_t>(count) * realBytes;
    if (bytes <= inlineListBytes)
        return appendHeader(link, tagRealList, count) && append(link, data, bytes) && afterPut(link);
    bool shared = false;
    // Two results come back: false means the put failed, while true with shared still false means
    // the list was not taken that way and must be sent directly below.
    if (!putSharedList(link, data, count, &shared)) return false;
    // These two paths bypass afterPut, so its bookkeeping is repeated here. A list counts as one
    // complete expression, whatever its length.
    noteExpression(link, 0);
    link->outAtStart = false;
    if (shared) return true;
    unsigned char h[countedHeaderBytes] = {tagRealList};
    put32(h + tagBytes, count);
    return sendDirect(link, h, sizeof h, data, bytes);
}

}  // namespace mlink

using mlink::canPut;
using mlink::fail;

namespace {
// An evaluation request starts a packet after the end of the last one, and also after bare
// expressions that are complete, such as a program's installation, flushed without an end of packet.
bool atPacketBoundary(MLLink link) { return link->outAtStart || (link->outOwed == 0 && !link->inPieces); }
}  // namespace

namespace {
int badArgument(MLLink link, const char *what) {
    fail(link, ML_E_BAD_ARGUMENT, false, what);
    return 0;
}
}  // namespace

extern "C" {

static int MLPutFunctionUnguarded(MLLink link, const char *head, int count) {
    if (!canPut(link)) return 0;
    // This must come before strcmp and before the cast to unsigned, where a count of -1 would turn
    // into 4294967295.
    if (head == nullptr || count < 0) return badArgument(link, "MLPutFunction needs a head and a count >= 0");
    // Only a one-argument head at a packet boundary becomes a packet start. Within an open
    // expression, where outOwed is above 0, the same head is written as an ordinary function
    // token.
    if (count == 1 && std::strcmp(head, "EvaluatePacket") == 0 && atPacketBoundary(link)) {
        // MLPutPacket refuses unless outAtStart is set, and complete bare expressions leave it
        // clear. The packet start adds nothing to outOwed, so the argument put next stands at top
        // level.
        link->outAtStart = true;
        return MLPutPacket(link, ML_PACKET_EVALUATE);
    }
    return mlink::putFunctionToken(link, head, std::strlen(head), static_cast<std::uint32_t>(count)) ? 1 : 0;
}

MLAPI int MLPutFunction(MLLink link, const char *head, int count) {
    return mlink::guarded(link, 0, [&] { return MLPutFunctionUnguarded(link, head, count); });
}

static int MLPutSymbolUnguarded(MLLink link, const char *name) {
    if (!canPut(link)) return 0;
    if (name == nullptr) return badArgument(link, "MLPutSymbol needs a name");
    return mlink::putTextToken(link, mlwire::tagSymbol, name, std::strlen(name)) ? 1 : 0;
}

MLAPI int MLPutSymbol(MLLink link, const char *name) {
    return mlink::guarded(link, 0, [&] { return MLPutSymbolUnguarded(link, name); });
}

static int MLPutStringUnguarded(MLLink link, const char *text) {
    if (!canPut(link)) return 0;
    if (text == nullptr) return badArgument(link, "MLPutString needs a text");
    // The text ends at its first zero byte. A string that contains zero bytes has to go through
    // MLPutNext and MLPut8BitCharacters, which take explicit lengths.
    return mlink::putTextToken(link, mlwire::tagString, text, std::strlen(text)) ? 1 : 0;
}

MLAPI int MLPutString(MLLink link, const char *text) {
    return mlink::guarded(link, 0, [&] { return MLPutStringUnguarded(link, text); });
}

static int MLPutIntegerUnguarded(MLLink link, int value) {
    // The conditional operator binds more loosely than &&, so this yields 1 only if both calls
    // succeed.
    return canPut(link) && mlink::putIntegerToken(link, value) ? 1 : 0;
}

MLAPI int MLPutInteger(MLLink link, int value) {
    return mlink::guarded(link, 0, [&] { return MLPutIntegerUnguarded(link, value); });
}

static int MLPutDoubleUnguarded(MLLink link, double value) {
    return canPut(link) && mlink::putRealToken(link, value) ? 1 : 0;
}

MLAPI int MLPutDouble(MLLink link, double value) {
    return mlink::guarded(link, 0, [&] { return MLPutDoubleUnguarded(link, value); });
}

static int MLPutRealListUnguarded(MLLink link, const double *data, int count) {
    if (!canPut(link)) return 0;
    // A null pointer is accepted with a count of 0, which writes a list header and no reals.
    if (count < 0 || (count > 0 && data == nullptr))
        return badArgument(link, "MLPutRealList needs data and a count >= 0");
    return mlink::putRealListToken(link, data, static_cast<std::uint32_t>(count)) ? 1 : 0;
}

MLAPI int MLPutRealList(MLLink link, const double *data, int count) {
    return mlink::guarded(link, 0, [&] { return MLPutRealListUnguarded(link, data, count); });
}

static int MLPutNextUnguarded(MLLink link, int type) {
    if (!canPut(link)) return 0;
    switch (type) {
    case ML_TYPE_STRING:
        // From here canPut refuses the other puts, MLEndPacket included, until the last piece
        // clears the flag. No header is written yet, because the length is known only from the
        // first piece.
        link->inPieces = true;
        link->piecesStarted = false;
        link->piecesLeft = 0;
        return 1;
    case ML_TYPE_FUNCTION:
    case ML_TYPE_INTEGER:
    case ML_TYPE_REAL:
    case ML_TYPE_SYMBOL: return 1;  // the put that follows writes the whole token
    default: return badArgument(link, "MLPutNext: unknown token type");
    }
}

MLAPI int MLPutNext(MLLink link, int type) {
    return mlink::guarded(link, 0, [&] { return MLPutNextUnguarded(link, type); });
}

static int MLPut8BitCharactersUnguarded(MLLink link, int remaining, const unsigned char *bytes, int length) {
    // canPut would fail here, since inPieces is set for the whole of this sequence.
    if (!mlink::usable(link)) return 0;
    if (!link->inPieces) return fail(link, ML_E_SEQUENCE, false, "MLPut8BitCharacters without MLPutNext(34)"), 0;
    const bool badArgs = remaining < 0 || length < 0 || (length > 0 && bytes == nullptr);
    if (!link->piecesStarted) {
        if (badArgs) return badArgument(link, "MLPut8BitCharacters needs bytes and counts >= 0");
        // The first call fixes the total: remaining 3 with length 2 announces 5 bytes. Adding in
        // 64 bits keeps two large ints from overflowing before the limit test.
        const std::uint64_t total = static_cast<std::uint64_t>(remaining) + static_cast<std::uint64_t>(length);
        if (total > mlwire::maxStringBytes) return fail(link, ML_E_LIMIT_STRING, false, "nothing was written"), 0;
        unsigned char h[mlwire::countedHeaderBytes] = {mlwire::tagString};
        mlwire::put32(h + mlwire::tagBytes, static_cast<std::uint32_t>(total));
        link->out.insert(link->out.end(), h, h + sizeof h);
        link->piecesStarted = true;
        link->piecesLeft = static_cast<std::uint32_t>(total);
    } else if (badArgs || static_cast<std::uint32_t>(length) > link->piecesLeft ||
               static_cast<std::uint32_t>(remaining) != link->piecesLeft - static_cast<std::uint32_t>(length)) {
        // The header already promises a total, so a piece that disagrees cannot be absorbed. With
        // 3 bytes left, length 2 must come with remaining 1. The length is compared first, so the
        // unsigned subtraction cannot wrap.
        return fail(link, ML_E_SEQUENCE, true, "string pieces do not add up to the announced length"), 0;
    }
    link->out.insert(link->out.end(), bytes, bytes + length);
    link->piecesLeft = static_cast<std::uint32_t>(remaining);
    // The string fills its element of the open function only with its last piece, so outOwed does
    // not drop early.
    if (remaining == 0) {
        link->inPieces = false;
        mlink::noteExpression(link, 0);
    }
    link->outAtStart = false;
    // The flush may fall between pieces, so a long string need not be held in the buffer as a
    // whole.
    return link->out.size() < mlwire::outFlushBytes || mlink::flushOutput(link) ? 1 : 0;
}

MLAPI int MLPut8BitCharacters(MLLink link, int remaining, const unsigned char *bytes, int length) {
    return mlink::guarded(link, 0, [&] { return MLPut8BitCharactersUnguarded(link, remaining, bytes, length); });
}

static int MLPutPacketUnguarded(MLLink link, int kind) {
    if (!canPut(link)) return 0;
    // Kind 0 is excluded because MLNextPacket returns it as ML_PACKET_NONE and treats it on the
    // wire as a protocol error.
    if (kind < 1 || kind > ML_PACKET_KIND_MAX) return badArgument(link, "MLPutPacket: kind out of range");
    if (!link->outAtStart) return fail(link, ML_E_SEQUENCE, false, "a packet starts only after the end of the last"), 0;
    link->outAtStart = false;
    // No packet token is written: MLNextPacket reports a reply when a packet opens with any other
    // token. Clearing outAtStart still blocks a second packet start.
    if (kind == ML_PACKET_REPLY) return 1;  // a reply is a bare expression
    const unsigned char h[mlwire::packetTokenBytes] = {mlwire::tagPacket, static_cast<unsigned char>(kind)};
    link->out.insert(link->out.end(), h, h + sizeof h);
    return 1;
}

MLAPI int MLPutPacket(MLLink link, int kind) {
    return mlink::guarded(link, 0, [&] { return MLPutPacketUnguarded(link, kind); });
}

static int MLEndPacketUnguarded(MLLink link) {
    if (!canPut(link)) return 0;
    link->out.push_back(mlwire::tagEnd);
    link->outAtStart = true;
    // Elements still owed are dropped with the packet, so they cannot affect the boundary test for
    // the next one.
    link->outOwed = 0;
    // The end of a packet flushes whatever the buffer's size, unlike the puts, which wait for
    // outFlushBytes.
    return mlink::flushOutput(link) ? 1 : 0;
}

MLAPI int MLEndPacket(MLLink link) {
    return mlink::guarded(link, 0, [&] { return MLEndPacketUnguarded(link); });
}

static int MLFlushUnguarded(MLLink link) {
    if (!mlink::usable(link)) return 0;
    // Connecting comes first, and if it fails the buffer is not flushed. As canPut is not asked, a
    // flush is also allowed halfway through a string sent in pieces.
    return mlink::ensureConnected(link) && mlink::flushOutput(link) ? 1 : 0;
}

MLAPI int MLFlush(MLLink link) {
    return mlink::guarded(link, 0, [&] { return MLFlushUnguarded(link); });
}

static int MLPutMessageUnguarded(MLLink link, int code, int argument) {
    // Messages travel beside the tokens, so an error that left the stream in step does not stop them.
    if (link == nullptr || (link->error != ML_OK && link->fatal)) return 0;
    if (mlink::isControlCode(code)) return badArgument(link, "MLPutMessage: codes of the library's own band"), 0;
    // Neither inPieces nor outOwed is consulted, so a message may be sent in the middle of a
    // string or an open function.
    return mlink::sendMessage(link, code, argument) ? 1 : 0;
}

MLAPI int MLPutMessage(MLLink link, int code, int argument) {
    return mlink::guarded(link, 0, [&] { return MLPutMessageUnguarded(link, code, argument); });
}

}  // extern "C"

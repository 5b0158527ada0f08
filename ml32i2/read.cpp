// SPDX-License-Identifier: BSD-3-Clause
// read.cpp: the token at the front of the input, its header checked against the limits before a
// count drives any allocation; the number reader that the typed gets share; and the packet
// boundaries (MLGetNext, MLNextPacket, MLNewPacket). A read that fails on a wrong type consumes
// nothing, so the stream stays in step.
#include "link.h"
#include "shared.h"

#include <cstring>

namespace mlink {

using namespace mlwire;

void consume(MLLink link, std::size_t n) {
    link->data.drop(n);
    link->readSinceEnd = true;
}

bool wrongType(MLLink link, const char *what) {
    fail(link, ML_E_WRONG_TYPE, false, what);
    return false;
}

// Throws away the rest of a token that an abandoned wait interrupted.
bool settle(MLLink link) {
    if (link->discardLeft == 0) return true;
    std::uint64_t done = 0;
    const bool ok = mlink::readBytes(link, nullptr, link->discardLeft, &done);
    link->discardLeft -= done;
    return ok;
}

bool peekTag(MLLink link, unsigned char *tag) {
    if (!mlink::usable(link) || !settle(link) || !mlink::need(link, tagBytes)) return false;
    *tag = link->data.front()[0];
    return true;
}

bool failLimit(MLLink link, int code, const char *what) {
    fail(link, code, true, what);
    return false;
}

// Reads the header of the front token, checks its counts against the limits, and makes the header
// (and with withBody the body of a string or symbol) available in the data queue.
bool frontToken(MLLink link, Token *t, bool withBody) {
    if (!mlink::need(link, tagBytes)) return false;
    t->tag = link->data.front()[0];
    switch (t->tag) {
    case tagFunction: {
        if (!mlink::need(link, functionHeaderBytes)) return false;
        t->count = get32(link->data.front() + tagBytes);
        const std::uint32_t headLength = get32(link->data.front() + headLengthAt);
        if (headLength > maxNameBytes) return failLimit(link, ML_E_LIMIT_NAME, "function head");
        if (t->count > maxArguments) return failLimit(link, ML_E_LIMIT_ARGUMENTS, "function");
        t->headerSize = functionHeaderBytes + headLength;
        break;
    }
    case tagInteger: t->headerSize = integerTokenBytes; break;
    case tagReal: t->headerSize = realTokenBytes; break;
    case tagString:
    case tagSymbol:
        if (!mlink::need(link, countedHeaderBytes)) return false;
        t->count = get32(link->data.front() + tagBytes);
        if (t->tag == tagString && t->count > maxStringBytes) return failLimit(link, ML_E_LIMIT_STRING, "string");
        if (t->tag == tagSymbol && t->count > maxNameBytes) return failLimit(link, ML_E_LIMIT_NAME, "symbol");
        t->headerSize = countedHeaderBytes;
        t->bodySize = t->count;
        break;
    case tagRealList:
    case tagSharedList:
    case tagReusableList:
    case tagReadList:
        t->headerSize = t->tag == tagReusableList ? reusableListHeaderBytes
                        : t->tag == tagReadList   ? readListHeaderBytes
                                                  : countedHeaderBytes;
        if (!mlink::need(link, t->headerSize)) return false;
        t->count = get32(link->data.front() + tagBytes);
        if (t->count > maxListLength) return failLimit(link, ML_E_LIMIT_LIST, "real list");
        // A reusable list's block id, a read list's address in the sender.
        if (t->tag == tagReusableList) t->extra = get32(link->data.front() + countedHeaderBytes);
        if (t->tag == tagReadList) {
            t->extra = get64(link->data.front() + countedHeaderBytes);
            t->sequence = get64(link->data.front() + readListSequenceAt);
            t->doneWord = get64(link->data.front() + readListDoneWordAt);
        }
        // A shared list's reals are in the memory file whose descriptor came with it.
        t->bodySize = t->tag == tagRealList ? static_cast<std::uint64_t>(t->count) * realBytes : 0;
        break;
    case tagPacket: t->headerSize = packetTokenBytes; break;
    case tagEnd: t->headerSize = endTokenBytes; break;
    default: fail(link, ML_E_PROTOCOL, true, "unknown token tag"); return false;
    }
    std::size_t whole = t->headerSize;
    if (withBody && (t->tag == tagString || t->tag == tagSymbol)) whole += static_cast<std::size_t>(t->bodySize);
    return mlink::need(link, whole);
}

double realAt(const unsigned char *p) {
    const std::uint64_t bits = get64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Reads one number (an element of a taken packed list, a real, or an integer) into *value.
bool readNumber(MLLink link, double *value) {
    if (link->listLeft > 0 && link->sharedElements != nullptr) {
        *value = link->sharedElements[link->sharedElementCount - link->listLeft];
        link->readSinceEnd = true;
        if (--link->listLeft == 0) endSharedElements(link);
        return true;
    }
    if (link->listLeft > 0) {
        if (!settle(link) || !mlink::need(link, realBytes)) return false;
        *value = realAt(link->data.front());
        consume(link, realBytes);
        --link->listLeft;
        return true;
    }
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return false;
    if (tag != tagReal && tag != tagInteger) return wrongType(link, "expected a real");
    Token t;
    if (!frontToken(link, &t, false)) return false;
    const unsigned char *p = link->data.front() + tagBytes;
    *value = tag == tagReal ? realAt(p) : static_cast<double>(static_cast<std::int32_t>(get32(p)));
    consume(link, t.headerSize);
    return true;
}

bool headIs(MLLink link, const Token &t, const char *head) {
    const std::size_t n = t.headerSize - functionHeaderBytes;
    return std::strlen(head) == n && std::memcmp(link->data.front() + functionHeaderBytes, head, n) == 0;
}

namespace {

// The elements left of a list taken as List[...] are thrown away: a packed list's bytes by the next
// read, a shared list's view at once.
void abandonListElements(MLLink link) {
    if (link->sharedElements != nullptr)
        endSharedElements(link);
    else
        link->discardLeft += static_cast<std::uint64_t>(link->listLeft) * realBytes;
    link->listLeft = 0;
}

// Skips to just past the end of the current packet; resumable after an abandoned wait.
bool skipPacket(MLLink link) {
    abandonListElements(link);
    for (;;) {
        unsigned char tag = 0;
        if (!peekTag(link, &tag)) return false;
        if (tag == tagEnd || tag == tagPacket) {
            // A packet head here means that the end went missing: the next packet starts here.
            if (tag == tagEnd) link->data.drop(endTokenBytes);
            link->inPacket = false;
            link->readSinceEnd = false;
            return true;
        }
        Token t;
        if (!frontToken(link, &t, false)) return false;
        consume(link, t.headerSize);
        if (isSharedTag(t.tag)) dropSharedList(link, t);
        link->discardLeft = t.bodySize;
    }
}

}  // namespace

}  // namespace mlink

using namespace mlink;
using namespace mlwire;

extern "C" {

static int MLGetNextUnguarded(MLLink link) {
    if (!mlink::usable(link)) return ML_TYPE_ERROR;
    if (link->listLeft > 0) return ML_TYPE_REAL;
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return ML_TYPE_ERROR;
    switch (tag) {
    case tagFunction: return ML_TYPE_FUNCTION;
    case tagInteger: return ML_TYPE_INTEGER;
    case tagReal: return ML_TYPE_REAL;
    case tagString: return ML_TYPE_STRING;
    case tagSymbol: return ML_TYPE_SYMBOL;
    case tagRealList:
    case tagSharedList:
    case tagReusableList:
    case tagReadList: return ML_TYPE_REAL_LIST;
    case tagEnd: return ML_TYPE_END_PACKET;
    case tagPacket: return ML_TYPE_PACKET;
    default: fail(link, ML_E_PROTOCOL, true, "unknown token tag"); return ML_TYPE_ERROR;
    }
}

MLAPI int MLGetNext(MLLink link) {
    return mlink::guarded(link, ML_TYPE_ERROR, [&] { return MLGetNextUnguarded(link); });
}

static int MLNextPacketUnguarded(MLLink link) {
    if (!mlink::usable(link)) return ML_PACKET_NONE;
    if (link->inPacket && !skipPacket(link)) return ML_PACKET_NONE;
    // Elements left of a packed list taken outside a packet are not part of the next one.
    abandonListElements(link);
    for (;;) {
        unsigned char tag = 0;
        if (!peekTag(link, &tag)) return ML_PACKET_NONE;
        if (tag == tagEnd) {  // the end of a packet whose content was read without MLNextPacket
            link->data.drop(endTokenBytes);
            link->readSinceEnd = false;
            continue;
        }
        Token t;
        if (!frontToken(link, &t, false)) return ML_PACKET_NONE;
        int kind = ML_PACKET_REPLY;
        if (tag == tagPacket) {
            kind = link->data.front()[tagBytes];
            if (kind == ML_PACKET_NONE) return fail(link, ML_E_PROTOCOL, true, "packet of kind 0"), ML_PACKET_NONE;
            link->data.drop(t.headerSize);
        }
        link->inPacket = true;
        link->readSinceEnd = false;
        return kind;
    }
}

MLAPI int MLNextPacket(MLLink link) {
    return mlink::guarded(link, ML_PACKET_NONE, [&] { return MLNextPacketUnguarded(link); });
}

static int MLNewPacketUnguarded(MLLink link) {
    if (!mlink::usable(link)) return 0;
    const bool between = !link->inPacket && !link->readSinceEnd && link->listLeft == 0 && link->discardLeft == 0;
    if (between) return 1;  // already just past the end of a packet
    return skipPacket(link) ? 1 : 0;
}

MLAPI int MLNewPacket(MLLink link) {
    return mlink::guarded(link, 0, [&] { return MLNewPacketUnguarded(link); });
}

}  // extern "C"

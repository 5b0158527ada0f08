// get.cpp: reading tokens and packets: the typed reads, MLGetNext, packet boundaries
// (MLNextPacket, MLNewPacket), the real-list reader, and MLTransferExpression. Every count read
// from the peer is checked against its limit before it drives an allocation; a read that fails on
// a wrong type consumes nothing, so the stream stays in step.
#include "link.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace mlwire;
using mlink::fail;

// The token at the front of the data stream: its header (tag and counts) and its body.
struct Token {
    unsigned char tag = 0;
    std::size_t headerSize = 0;  // bytes up to the body (a function's head included)
    std::uint64_t bodySize = 0;  // string or symbol bytes, or 8 per real of a list
    std::uint32_t count = 0;     // elements of a function or a list, or the length of a text
};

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
    if (!mlink::usable(link) || !settle(link) || !mlink::need(link, 1)) return false;
    *tag = link->data.front()[0];
    return true;
}

bool limit(MLLink link, int code, const char *what) {
    fail(link, code, true, what);
    return false;
}

// Reads the header of the front token, checks its counts against the limits, and makes the header
// (and with withBody the body of a string or symbol) available in the data queue.
bool frontToken(MLLink link, Token *t, bool withBody) {
    if (!mlink::need(link, 1)) return false;
    t->tag = link->data.front()[0];
    switch (t->tag) {
    case tagFunction: {
        if (!mlink::need(link, 9)) return false;
        t->count = get32(link->data.front() + 1);
        const std::uint32_t headLength = get32(link->data.front() + 5);
        if (headLength > maxNameBytes) return limit(link, ML_E_LIMIT_NAME, "function head");
        if (t->count > maxArguments) return limit(link, ML_E_LIMIT_ARGUMENTS, "function");
        t->headerSize = 9 + headLength;
        break;
    }
    case tagInteger: t->headerSize = 5; break;
    case tagReal: t->headerSize = 9; break;
    case tagString:
    case tagSymbol:
        if (!mlink::need(link, 5)) return false;
        t->count = get32(link->data.front() + 1);
        if (t->tag == tagString && t->count > maxStringBytes) return limit(link, ML_E_LIMIT_STRING, "string");
        if (t->tag == tagSymbol && t->count > maxNameBytes) return limit(link, ML_E_LIMIT_NAME, "symbol");
        t->headerSize = 5;
        t->bodySize = t->count;
        break;
    case tagRealList:
        if (!mlink::need(link, 5)) return false;
        t->count = get32(link->data.front() + 1);
        if (t->count > maxListLength) return limit(link, ML_E_LIMIT_LIST, "real list");
        t->headerSize = 5;
        t->bodySize = static_cast<std::uint64_t>(t->count) * 8;
        break;
    case tagPacket: t->headerSize = 2; break;
    case tagEnd: t->headerSize = 1; break;
    default: fail(link, ML_E_PROTOCOL, true, "unknown token tag"); return false;
    }
    std::size_t whole = t->headerSize;
    if (withBody && (t->tag == tagString || t->tag == tagSymbol)) whole += static_cast<std::size_t>(t->bodySize);
    return mlink::need(link, whole);
}

// A copy of n bytes with a terminating NUL, owned by the link until released.
char *ownText(MLLink link, const unsigned char *bytes, std::size_t n) {
    char *text = static_cast<char *>(std::malloc(n + 1));
    if (text == nullptr) return fail(link, ML_E_MEMORY, true, "text"), nullptr;
    try {
        link->texts.push_back(text);
    } catch (...) {
        std::free(text);
        fail(link, ML_E_MEMORY, true, "text");
        return nullptr;
    }
    if (n > 0) std::memcpy(text, bytes, n);
    text[n] = '\0';
    return text;
}

bool ownList(MLLink link, void *block, std::size_t capacity) {
    try {
        link->lists.push_back({block, capacity});
        return true;
    } catch (...) {
        std::free(block);
        fail(link, ML_E_MEMORY, true, "list");
        return false;
    }
}

void releaseOwned(std::vector<char *> &owned, const char *text) {
    for (std::size_t i = 0; i < owned.size(); ++i) {
        if (owned[i] == text) {
            std::free(owned[i]);
            owned[i] = owned.back();
            owned.pop_back();
            return;
        }
    }
}

double realAt(const unsigned char *p) {
    const std::uint64_t bits = get64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Reads one number (an element of a taken packed list, a real, or an integer) into *value.
bool readNumber(MLLink link, double *value) {
    if (link->listLeft > 0) {
        if (!settle(link) || !mlink::need(link, 8)) return false;
        *value = realAt(link->data.front());
        consume(link, 8);
        --link->listLeft;
        return true;
    }
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return false;
    if (tag != tagReal && tag != tagInteger) return wrongType(link, "expected a real");
    Token t;
    if (!frontToken(link, &t, false)) return false;
    const unsigned char *p = link->data.front() + 1;
    *value = tag == tagReal ? realAt(p) : static_cast<double>(static_cast<std::int32_t>(get32(p)));
    consume(link, t.headerSize);
    return true;
}

// The body of a packed list whose header has been taken: read straight into one block that grows
// as the bytes arrive (never more than twice what arrived). On an abandoned wait the rest of the
// list is thrown away by the next read, so the stream stays in step.
bool readPackedBody(MLLink link, std::uint32_t count, double **out) {
    const std::size_t bytes = static_cast<std::size_t>(count) * 8;
    std::size_t cap = bytes < listStartBytes ? bytes : listStartBytes;
    unsigned char *block = nullptr;
    if (bytes > listStartBytes && link->spare != nullptr && link->spareCapacity >= bytes) {
        block = static_cast<unsigned char *>(link->spare);  // memory that this link already holds
        cap = link->spareCapacity;
        link->spare = nullptr;
        link->spareCapacity = 0;
    } else {
        block = static_cast<unsigned char *>(std::malloc(cap > 0 ? cap : 1));
    }
    if (block == nullptr) {
        link->discardLeft = bytes;
        return fail(link, ML_E_MEMORY, true, "real list"), false;
    }
    std::size_t got = 0;
    while (got < bytes) {
        if (got == cap) {
            const std::size_t grown = cap * 2 < bytes ? cap * 2 : bytes;
            auto *bigger = static_cast<unsigned char *>(std::realloc(block, grown));
            if (bigger == nullptr) {
                std::free(block);
                return fail(link, ML_E_MEMORY, true, "real list"), false;
            }
            block = bigger;
            cap = grown;
        }
        std::uint64_t done = 0;
        const std::size_t upTo = cap < bytes ? cap : bytes;
        const bool ok = mlink::readBytes(link, block + got, upTo - got, &done);
        got += static_cast<std::size_t>(done);
        if (!ok) {
            std::free(block);
            link->discardLeft = bytes - got;
            return false;
        }
    }
    link->readSinceEnd = true;
    if (!ownList(link, block, cap)) return false;
    *out = reinterpret_cast<double *>(block);
    return true;
}

// List[...] written element by element: each element a real or an integer. A wrong element stops
// the read before it, so the stream stays in step for MLNewPacket.
bool readListElements(MLLink link, std::uint32_t count, double **out) {
    std::size_t cap = count < listStartElements ? count : listStartElements;
    auto *block = static_cast<double *>(std::malloc((cap > 0 ? cap : 1) * sizeof(double)));
    if (block == nullptr) return fail(link, ML_E_MEMORY, true, "real list"), false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i == cap) {
            cap = cap * 2 < count ? cap * 2 : count;
            auto *bigger = static_cast<double *>(std::realloc(block, cap * sizeof(double)));
            if (bigger == nullptr) {
                std::free(block);
                return fail(link, ML_E_MEMORY, true, "real list"), false;
            }
            block = bigger;
        }
        if (!readNumber(link, &block[i])) {
            std::free(block);
            return false;
        }
    }
    if (!ownList(link, block, cap * sizeof(double))) return false;
    *out = block;
    return true;
}

bool headIs(MLLink link, const Token &t, const char *head) {
    const std::size_t n = t.headerSize - 9;
    return std::strlen(head) == n && std::memcmp(link->data.front() + 9, head, n) == 0;
}

// Skips to just past the end of the current packet; resumable after an abandoned wait.
bool skipPacket(MLLink link) {
    link->discardLeft += static_cast<std::uint64_t>(link->listLeft) * 8;
    link->listLeft = 0;
    for (;;) {
        unsigned char tag = 0;
        if (!peekTag(link, &tag)) return false;
        if (tag == tagEnd || tag == tagPacket) {
            // A packet head here means that the end went missing: the next packet starts here.
            if (tag == tagEnd) link->data.drop(1);
            link->inPacket = false;
            link->readSinceEnd = false;
            return true;
        }
        Token t;
        if (!frontToken(link, &t, false)) return false;
        consume(link, t.headerSize);
        link->discardLeft = t.bodySize;
    }
}

bool readText(MLLink link, unsigned char tag, const char **text, int *length) {
    if (link->listLeft > 0) return wrongType(link, "expected a text, found a real");
    unsigned char next = 0;
    if (!peekTag(link, &next)) return false;
    if (next != tag) return wrongType(link, tag == tagString ? "expected a string" : "expected a symbol");
    Token t;
    if (!frontToken(link, &t, true)) return false;
    char *copy = ownText(link, link->data.front() + t.headerSize, t.count);
    if (copy == nullptr) return false;
    consume(link, t.headerSize + t.count);
    *text = copy;
    if (length != nullptr) *length = static_cast<int>(t.count);
    return true;
}

// Copies one expression from source to target without recursion; depth is bounded by maxDepth.
bool transferOne(MLLink target, MLLink source, std::vector<std::uint32_t> &pending, bool *opened) {
    double value = 0;
    if (source->listLeft > 0) return readNumber(source, &value) && mlink::putRealToken(target, value);
    unsigned char tag = 0;
    if (!peekTag(source, &tag)) return false;
    if (tag == tagEnd || tag == tagPacket) return wrongType(source, "expected an expression");
    Token t;
    if (!frontToken(source, &t, true)) return false;
    const unsigned char *p = source->data.front();
    switch (tag) {
    case tagFunction:
        if (t.count > 0 && pending.size() >= static_cast<std::size_t>(maxDepth))
            return limit(source, ML_E_LIMIT_DEPTH, "expression");
        // Puts copy their bytes before they may flush, so p is still valid here.
        if (!mlink::putFunctionToken(target, reinterpret_cast<const char *>(p + 9), t.headerSize - 9, t.count))
            return false;
        consume(source, t.headerSize);
        if (t.count == 0) return true;
        pending.push_back(t.count);
        *opened = true;
        return true;
    case tagInteger: {
        const auto v = static_cast<std::int32_t>(get32(p + 1));
        consume(source, t.headerSize);
        return mlink::putIntegerToken(target, v);
    }
    case tagReal:
        value = realAt(p + 1);
        consume(source, t.headerSize);
        return mlink::putRealToken(target, value);
    case tagString:
    case tagSymbol: {
        // Put first: the text stays in the source's queue until it is copied.
        if (!mlink::putTextToken(target, tag, reinterpret_cast<const char *>(p + 5), t.count)) return false;
        consume(source, t.headerSize + t.count);
        return true;
    }
    default: {  // a packed list
        consume(source, t.headerSize);
        double *data = nullptr;
        if (!readPackedBody(source, t.count, &data)) return false;
        const bool ok = mlink::putRealListToken(target, data, t.count);
        MLDisownRealList(source, data, static_cast<int>(t.count));
        return ok;
    }
    }
}

}  // namespace

extern "C" {

MLAPI int MLGetNext(MLLink link) {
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
    case tagRealList: return ML_TYPE_REAL_LIST;
    case tagEnd: return ML_TYPE_END_PACKET;
    case tagPacket: return ML_TYPE_PACKET;
    default: fail(link, ML_E_PROTOCOL, true, "unknown token tag"); return ML_TYPE_ERROR;
    }
}

MLAPI int MLGetInteger(MLLink link, int *value) {
    if (!mlink::usable(link)) return 0;
    if (value == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected an integer, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagInteger) return wrongType(link, "expected an integer");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    *value = static_cast<std::int32_t>(get32(link->data.front() + 1));
    consume(link, t.headerSize);
    return 1;
}

MLAPI int MLGetDouble(MLLink link, double *value) {
    if (!mlink::usable(link)) return 0;
    if (value == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    return readNumber(link, value) ? 1 : 0;
}

MLAPI int MLGetRealList(MLLink link, double **data, int *count) {
    if (!mlink::usable(link)) return 0;
    if (data == nullptr || count == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected a list, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagRealList && tag != tagFunction) return wrongType(link, "expected a list of reals");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    if (tag == tagFunction && !headIs(link, t, "List")) return wrongType(link, "expected a list of reals");
    if (t.count > maxListLength) return limit(link, ML_E_LIMIT_LIST, "real list");
    consume(link, t.headerSize);
    double *block = nullptr;
    const bool ok =
        tag == tagRealList ? readPackedBody(link, t.count, &block) : readListElements(link, t.count, &block);
    if (!ok) return 0;
    *data = block;
    *count = static_cast<int>(t.count);
    return 1;
}

MLAPI void MLDisownRealList(MLLink link, double *data, int) {
    if (link == nullptr || data == nullptr) return;
    for (std::size_t i = 0; i < link->lists.size(); ++i) {
        if (link->lists[i].block == data) {
            const std::size_t capacity = link->lists[i].capacity;
            if (capacity > listStartBytes && capacity <= maxSpareBytes && capacity >= link->spareCapacity) {
                std::free(link->spare);
                link->spare = data;
                link->spareCapacity = capacity;
            } else {
                std::free(data);
            }
            link->lists[i] = link->lists.back();
            link->lists.pop_back();
            return;
        }
    }
}

MLAPI int MLCheckFunction(MLLink link, const char *head, int *count) {
    if (!mlink::usable(link)) return 0;
    if (head == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected a function, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagFunction && tag != tagRealList) return wrongType(link, "expected a function");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    const bool match = tag == tagFunction ? headIs(link, t, head) : std::strcmp(head, "List") == 0;
    if (!match) return wrongType(link, "the function has another head");
    consume(link, t.headerSize);
    if (tag == tagRealList) link->listLeft = t.count;
    if (count != nullptr) *count = static_cast<int>(t.count);
    return 1;
}

MLAPI int MLGetFunction(MLLink link, const char **head, int *count) {
    if (!mlink::usable(link)) return 0;
    if (head == nullptr || count == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected a function, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagFunction && tag != tagRealList) return wrongType(link, "expected a function");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    const bool packed = tag == tagRealList;
    const char *copy = packed ? ownText(link, reinterpret_cast<const unsigned char *>("List"), 4)
                              : ownText(link, link->data.front() + 9, t.headerSize - 9);
    if (copy == nullptr) return 0;
    consume(link, t.headerSize);
    if (packed) link->listLeft = t.count;
    *head = copy;
    *count = static_cast<int>(t.count);
    return 1;
}

MLAPI int MLGetString(MLLink link, const char **text, int *length) {
    if (!mlink::usable(link)) return 0;
    if (text == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    return readText(link, tagString, text, length) ? 1 : 0;
}

MLAPI int MLGetSymbol(MLLink link, const char **name) {
    if (!mlink::usable(link)) return 0;
    if (name == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    return readText(link, tagSymbol, name, nullptr) ? 1 : 0;
}

MLAPI void MLReleaseString(MLLink link, const char *text) {
    if (link != nullptr) releaseOwned(link->texts, text);
}
MLAPI void MLReleaseSymbol(MLLink link, const char *name) {
    if (link != nullptr) releaseOwned(link->texts, name);
}
MLAPI void MLReleaseFunction(MLLink link, const char *head) {
    if (link != nullptr) releaseOwned(link->texts, head);
}

MLAPI int MLNextPacket(MLLink link) {
    if (!mlink::usable(link)) return ML_PACKET_NONE;
    if (link->inPacket && !skipPacket(link)) return ML_PACKET_NONE;
    // Elements left of a packed list taken outside a packet are not part of the next one.
    link->discardLeft += static_cast<std::uint64_t>(link->listLeft) * 8;
    link->listLeft = 0;
    for (;;) {
        unsigned char tag = 0;
        if (!peekTag(link, &tag)) return ML_PACKET_NONE;
        if (tag == tagEnd) {  // the end of a packet whose content was read without MLNextPacket
            link->data.drop(1);
            link->readSinceEnd = false;
            continue;
        }
        Token t;
        if (!frontToken(link, &t, false)) return ML_PACKET_NONE;
        int kind = ML_PACKET_REPLY;
        if (tag == tagPacket) {
            kind = link->data.front()[1];
            if (kind == ML_PACKET_NONE) return fail(link, ML_E_PROTOCOL, true, "packet of kind 0"), ML_PACKET_NONE;
            link->data.drop(t.headerSize);
        }
        link->inPacket = true;
        link->readSinceEnd = false;
        return kind;
    }
}

MLAPI int MLNewPacket(MLLink link) {
    if (!mlink::usable(link)) return 0;
    const bool between = !link->inPacket && !link->readSinceEnd && link->listLeft == 0 && link->discardLeft == 0;
    if (between) return 1;  // already just past the end of a packet
    return skipPacket(link) ? 1 : 0;
}

MLAPI int MLTransferExpression(MLLink target, MLLink source) {
    if (!mlink::usable(source) || !mlink::usable(target)) return 0;
    if (target->inPieces) return fail(target, ML_E_SEQUENCE, true, "a string is unfinished"), 0;
    std::vector<std::uint32_t> pending;  // elements still to copy of each open function
    std::size_t copied = 0;
    do {
        bool opened = false;
        if (!transferOne(target, source, pending, &opened)) {
            // Part of the expression went out already: the target's stream is cut.
            if (copied > 0) fail(target, ML_E_SEQUENCE, true, "an expression was cut off by a failed transfer");
            return 0;
        }
        ++copied;
        if (opened) continue;
        // One element is complete; it may complete its enclosing functions in turn.
        while (!pending.empty()) {
            if (--pending.back() > 0) break;
            pending.pop_back();
        }
    } while (!pending.empty());
    return 1;
}

}  // extern "C"

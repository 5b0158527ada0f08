// SPDX-License-Identifier: BSD-3-Clause
// get.cpp: the typed gets (integers, reals, heads, strings, symbols), the texts that the link owns
// until they are released, and MLTransferExpression. Token headers come from read.cpp, lists from
// list.cpp.
#include "link.h"
#include "shared.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace mlwire;
using namespace mlink;

// A copy of n bytes with a terminating NUL, owned by the link until released.
char *ownText(MLLink link, const unsigned char *bytes, std::size_t n) {
    // Growing the vector first means the push_back below has spare capacity and cannot throw. Were
    // it to throw there, the block from allocate would be held by nobody and leak.
    link->texts.reserve(link->texts.size() + 1);  // may throw while nothing is held yet
    char *text = static_cast<char *>(mlink::allocate(n + 1));
    // Marked fatal, so MLClearError will refuse to reset the link after this.
    if (text == nullptr) return fail(link, ML_E_MEMORY, true, "text"), nullptr;
    link->texts.push_back(text);
    if (n > 0) std::memcpy(text, bytes, n);
    text[n] = '\0';
    return text;
}

// Matches by address, not by content, and an address that is not in the vector is ignored. The gap
// is filled with the last entry, so order is not kept: releasing a from {a, b, c} leaves {c, b}.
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

// Every type check comes before consume, so a mismatch leaves the token in the queue. The output
// parameters are written only on success.
bool readText(MLLink link, unsigned char tag, const char **text, int *length) {
    if (link->listLeft > 0) return wrongType(link, "expected a text, found a real");
    unsigned char next = 0;
    if (!peekTag(link, &next)) return false;
    if (next != tag) return wrongType(link, tag == tagString ? "expected a string" : "expected a symbol");
    Token t;
    // Passes true because the text's own bytes are read from the queue right after this; the gets
    // that need only the header pass false.
    if (!frontToken(link, &t, true)) return false;
    char *copy = ownText(link, link->data.front() + t.headerSize, t.count);
    if (copy == nullptr) return false;
    // The queue is advanced only once the copy exists, since the source bytes belong to the queue
    // and a failed copy must not lose the token.
    consume(link, t.headerSize + t.count);
    *text = copy;
    // Counts the bytes without the terminating NUL; MLGetSymbol passes nullptr because it does not
    // report a length.
    if (length != nullptr) *length = static_cast<int>(t.count);
    return true;
}

// Copies one expression from source to target without recursion; depth is bounded by maxDepth.
bool transferOne(MLLink target, MLLink source, std::vector<std::uint32_t> &pending, bool *opened) {
    double value = 0;
    // Inside an opened list the elements are bare reals without tags, so this must come before
    // peekTag, which would take a byte of a number for a tag.
    if (source->listLeft > 0) return readNumber(source, &value) && mlink::putRealToken(target, value);
    unsigned char tag = 0;
    if (!peekTag(source, &tag)) return false;
    // These two tags are boundaries in the stream, not values, so there is nothing to copy.
    if (tag == tagEnd || tag == tagPacket) return wrongType(source, "expected an expression");
    Token t;
    if (!frontToken(source, &t, true)) return false;
    const unsigned char *p = source->data.front();
    switch (tag) {
    case tagFunction:
        // pending holds one entry for each open function, so its size is the current depth. A
        // function without elements opens no level and passes even at the limit. The test precedes
        // the put, so a refused head never reaches the target.
        if (t.count > 0 && pending.size() >= static_cast<std::size_t>(maxDepth))
            return failLimit(source, ML_E_LIMIT_DEPTH, "expression");
        // Puts copy their bytes before they may flush, so p is still valid here.
        if (!mlink::putFunctionToken(target, reinterpret_cast<const char *>(p + functionHeaderBytes),
                                     t.headerSize - functionHeaderBytes, t.count))
            return false;
        consume(source, t.headerSize);
        // A function without elements is already complete. Pushing its 0 would make the caller's
        // decrement wrap round to 4294967295 and wait for elements that never come.
        if (t.count == 0) return true;
        pending.push_back(t.count);
        *opened = true;
        return true;
    case tagInteger: {
        // The value is taken out before consume, after which p must no longer be relied on.
        const auto v = static_cast<std::int32_t>(get32(p + tagBytes));
        consume(source, t.headerSize);
        return mlink::putIntegerToken(target, v);
    }
    case tagReal:
        value = realAt(p + tagBytes);
        consume(source, t.headerSize);
        return mlink::putRealToken(target, value);
    case tagString:
    case tagSymbol: {
        // Put first: the text stays in the source's queue until it is copied.
        if (!mlink::putTextToken(target, tag, reinterpret_cast<const char *>(p + countedHeaderBytes), t.count))
            return false;
        consume(source, t.headerSize + t.count);
        return true;
    }
    default: {  // a packed or a shared list
        // Unlike the cases above, the header goes first: both readers below take the list from its
        // body onwards, with the count kept in t.
        consume(source, t.headerSize);
        double *data = nullptr;
        if (!(isSharedTag(tag) ? takeSharedList(source, t, &data) : readPackedBody(source, t.count, &data)))
            return false;
        const bool ok = mlink::putRealListToken(target, data, t.count);
        // The list was obtained from the source, so it is given back there, whether or not the put
        // succeeded.
        MLDisownRealList(source, data, static_cast<int>(t.count));
        return ok;
    }
    }
}

}  // namespace

extern "C" {

static int MLGetIntegerUnguarded(MLLink link, int *value) {
    if (!mlink::usable(link)) return 0;
    // A bad argument is not fatal: MLClearError can reset it, and nothing has been taken from the
    // queue.
    if (value == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    // Inside an opened list even a whole number such as 2.0 is refused, because its elements are
    // stored as reals.
    if (link->listLeft > 0) return wrongType(link, "expected an integer, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagInteger) return wrongType(link, "expected an integer");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    *value = static_cast<std::int32_t>(get32(link->data.front() + tagBytes));
    consume(link, t.headerSize);
    return 1;
}

// Vector growth behind several of these entry points can throw, and a C caller could not handle an
// exception. The bodies therefore run inside guarded, which is given 0, their failure value.
MLAPI int MLGetInteger(MLLink link, int *value) {
    return mlink::guarded(link, 0, [&] { return MLGetIntegerUnguarded(link, value); });
}

static int MLGetDoubleUnguarded(MLLink link, double *value) {
    if (!mlink::usable(link)) return 0;
    if (value == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    // No listLeft check is needed here: readNumber also serves the elements of an opened list, as
    // transferOne relies on.
    return readNumber(link, value) ? 1 : 0;
}

MLAPI int MLGetDouble(MLLink link, double *value) {
    return mlink::guarded(link, 0, [&] { return MLGetDoubleUnguarded(link, value); });
}

static int MLCheckFunctionUnguarded(MLLink link, const char *head, int *count) {
    if (!mlink::usable(link)) return 0;
    if (head == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected a function, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagFunction && tag != tagRealList && !isSharedTag(tag)) return wrongType(link, "expected a function");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    // Packed and shared lists carry no head of their own, so the only name they answer to is List.
    const bool match = tag == tagFunction ? headIs(link, t, head) : std::strcmp(head, "List") == 0;
    // The token is still in the queue, so a caller can clear the error and try another head.
    if (!match) return wrongType(link, "the function has another head");
    consume(link, t.headerSize);
    if (isSharedTag(tag) && !beginSharedElements(link, t)) return 0;
    // From here the following gets draw bare reals from the list body. An empty list leaves this
    // at 0, so the next get reads an ordinary tag again.
    if (tag != tagFunction) link->listLeft = t.count;
    if (count != nullptr) *count = static_cast<int>(t.count);
    return 1;
}

MLAPI int MLCheckFunction(MLLink link, const char *head, int *count) {
    return mlink::guarded(link, 0, [&] { return MLCheckFunctionUnguarded(link, head, count); });
}

static int MLGetFunctionUnguarded(MLLink link, const char **head, int *count) {
    if (!mlink::usable(link)) return 0;
    if (head == nullptr || count == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected a function, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagFunction && tag != tagRealList && !isSharedTag(tag)) return wrongType(link, "expected a function");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    const bool packed = tag != tagFunction;
    // A packed list gets an owned copy of its implied head too, so the caller releases every head
    // the same way with MLReleaseFunction.
    const char *copy =
        packed ? ownText(link, reinterpret_cast<const unsigned char *>("List"), 4)
               : ownText(link, link->data.front() + functionHeaderBytes, t.headerSize - functionHeaderBytes);
    if (copy == nullptr) return 0;
    consume(link, t.headerSize);
    if (isSharedTag(tag) && !beginSharedElements(link, t)) return 0;
    if (packed) link->listLeft = t.count;
    *head = copy;
    *count = static_cast<int>(t.count);
    return 1;
}

MLAPI int MLGetFunction(MLLink link, const char **head, int *count) {
    return mlink::guarded(link, 0, [&] { return MLGetFunctionUnguarded(link, head, count); });
}

static int MLGetStringUnguarded(MLLink link, const char **text, int *length) {
    if (!mlink::usable(link)) return 0;
    if (text == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    return readText(link, tagString, text, length) ? 1 : 0;
}

MLAPI int MLGetString(MLLink link, const char **text, int *length) {
    return mlink::guarded(link, 0, [&] { return MLGetStringUnguarded(link, text, length); });
}

static int MLGetSymbolUnguarded(MLLink link, const char **name) {
    if (!mlink::usable(link)) return 0;
    if (name == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    return readText(link, tagSymbol, name, nullptr) ? 1 : 0;
}

MLAPI int MLGetSymbol(MLLink link, const char **name) {
    return mlink::guarded(link, 0, [&] { return MLGetSymbolUnguarded(link, name); });
}

// Strings, symbols and heads all sit in link->texts, so the three release functions do the same
// work.
MLAPI void MLReleaseString(MLLink link, const char *text) {
    if (link != nullptr) releaseOwned(link->texts, text);
}
MLAPI void MLReleaseSymbol(MLLink link, const char *name) {
    if (link != nullptr) releaseOwned(link->texts, name);
}
MLAPI void MLReleaseFunction(MLLink link, const char *head) {
    if (link != nullptr) releaseOwned(link->texts, head);
}

static int MLTransferExpressionUnguarded(MLLink target, MLLink source) {
    if (!mlink::usable(source) || !mlink::usable(target)) return 0;
    // A token put now would land in the middle of the string that the target is still sending.
    if (target->inPieces) return fail(target, ML_E_SEQUENCE, true, "a string is unfinished"), 0;
    // For f[1, g[2]]: f pushes 2, the 1 lowers it to 1, and g pushes 1. The 2 brings g to 0 and
    // pops it, which completes f's last element and pops f as well. The vector is empty and the
    // loop ends after four tokens.
    std::vector<std::uint32_t> pending;  // elements still to copy of each open function
    std::size_t copied = 0;
    do {
        bool opened = false;
        if (!transferOne(target, source, pending, &opened)) {
            // Part of the expression went out already: the target's stream is cut.
            if (copied > 0) fail(target, ML_E_SEQUENCE, true, "an expression was cut off by a failed transfer");
            // When the very first token fails, copied is still 0 and no cut-off error is set on
            // the target.
            return 0;
        }
        ++copied;
        // A function just opened has completed nothing yet; its elements must be copied before any
        // count goes down.
        if (opened) continue;
        // One element is complete; it may complete its enclosing functions in turn.
        while (!pending.empty()) {
            // An enclosing function that still lacks elements stops the unwinding, and the outer
            // loop fetches its next one.
            if (--pending.back() > 0) break;
            pending.pop_back();
        }
    } while (!pending.empty());
    return 1;
}

MLAPI int MLTransferExpression(MLLink target, MLLink source) {
    return mlink::guarded(target, 0, [&] { return MLTransferExpressionUnguarded(target, source); });
}

}  // extern "C"

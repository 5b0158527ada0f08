// SPDX-License-Identifier: BSD-3-Clause
// list.cpp: reading lists of reals, packed or written element by element, into blocks that the
// link owns until MLDisownRealList; a large block given back is kept for the next list. A shared
// list (shared.cpp) is handed out as a view of the sender's memory file instead.
#include "link.h"
#include "shared.h"

#include <cstdlib>

namespace {

using namespace mlwire;
using namespace mlink;

// Room for one more owned list, made before the block is allocated: the push of ownList cannot fail.
void reserveOwned(MLLink link) { link->lists.reserve(link->lists.size() + 1); }

void ownList(MLLink link, void *block, std::size_t capacity, MLLinkRecord::Memory memory = MLLinkRecord::Memory::heap,
             std::size_t limit = 0) {
    link->lists.push_back({block, capacity, memory, limit});
}

// The heap block that a read holds: freed on every way out (a failure, or an exception that the
// guard at the entry point reports) unless the read keeps it.
template <typename T>
struct HeldBlock {
    T *&block;
    bool kept = false;
    ~HeldBlock() {
        if (!kept) std::free(block);
    }
};

// The same for a growable block of mlos::blockOpen.
struct HeldMapping {
    void *&block;
    std::size_t &bytes;
    bool kept = false;
    ~HeldMapping() {
        if (!kept) mlos::blockClose(block, bytes);
    }
};

// List[...] written element by element: each element a real or an integer. A wrong element stops
// the read before it, so the stream stays in step for MLNewPacket. Each element takes at least 5
// bytes on the wire, so the block never outgrows what arrived by much.
bool readListElements(MLLink link, std::uint32_t count, double **out) {
    std::size_t cap = count < listStartElements ? count : listStartElements;
    reserveOwned(link);
    auto *block = static_cast<double *>(mlink::allocate((cap > 0 ? cap : 1) * sizeof(double)));
    if (block == nullptr) return fail(link, ML_E_MEMORY, true, "real list"), false;
    HeldBlock<double> holding{block};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i == cap) {
            cap = cap * 2 < count ? cap * 2 : count;
            auto *bigger = static_cast<double *>(mlink::reallocate(block, cap * sizeof(double)));
            if (bigger == nullptr) return fail(link, ML_E_MEMORY, true, "real list"), false;
            block = bigger;
        }
        if (!readNumber(link, &block[i])) return false;
    }
    holding.kept = true;
    ownList(link, block, cap * sizeof(double));
    *out = block;
    return true;
}

// A packed list of at most listStartBytes: one heap block of its size.
bool readSmallPackedBody(MLLink link, std::size_t bytes, double **out) {
    reserveOwned(link);
    auto *block = static_cast<unsigned char *>(mlink::allocate(bytes > 0 ? bytes : 1));
    if (block == nullptr) {
        link->discardLeft = bytes;
        return fail(link, ML_E_MEMORY, true, "real list"), false;
    }
    HeldBlock<unsigned char> holding{block};
    std::uint64_t done = 0;
    if (!mlink::readBytes(link, block, bytes, &done)) {
        link->discardLeft = bytes - static_cast<std::size_t>(done);
        return false;
    }
    link->readSinceEnd = true;
    holding.kept = true;
    ownList(link, block, bytes);
    *out = reinterpret_cast<double *>(block);
    return true;
}

}  // namespace

namespace mlink {

// The body of a packed list whose header has been taken: read straight into one block that grows
// as the bytes arrive, so that a claimed count costs only what came (at most twice its bytes in
// address space, and only the pages written in memory). The block grows in place or moves with its
// pages (mremap), so the list is never held twice; the link's spare block, if any, is the start.
// On an abandoned wait the rest of the list is thrown away by the next read, so the stream stays
// in step.
bool readPackedBody(MLLink link, std::uint32_t count, double **out) {
    const std::size_t bytes = static_cast<std::size_t>(count) * realBytes;
    if (bytes <= listStartBytes) return readSmallPackedBody(link, bytes, out);
    reserveOwned(link);
    void *block = nullptr;
    std::size_t cap = listStartBytes;
    std::size_t limit = bytes;
    if (link->spare != nullptr && link->spareLimit >= bytes) {
        block = link->spare;  // memory that this link already holds
        cap = link->spareCapacity;
        limit = link->spareLimit;
    } else {
        // A spare too short for this list goes first, so that two blocks are never held.
        mlos::blockClose(link->spare, link->spareCapacity);
        block = mlink::openBlock(cap, limit);
    }
    link->spare = nullptr;
    link->spareCapacity = link->spareLimit = 0;
    if (block == nullptr) {
        link->discardLeft = bytes;
        return fail(link, ML_E_MEMORY, true, "real list"), false;
    }
    HeldMapping holding{block, cap};
    std::size_t got = 0;
    while (got < bytes) {
        if (got == cap) {
            const std::size_t grown = cap * 2 < bytes ? cap * 2 : bytes;
            void *bigger = mlink::growBlock(block, cap, grown, limit);
            if (bigger == nullptr) {
                link->discardLeft = bytes - got;
                return fail(link, ML_E_MEMORY, true, "real list"), false;
            }
            block = bigger;
            cap = grown;
        }
        std::uint64_t done = 0;
        const std::size_t upTo = cap < bytes ? cap : bytes;
        const bool ok = mlink::readBytes(link, static_cast<unsigned char *>(block) + got, upTo - got, &done);
        got += static_cast<std::size_t>(done);
        if (!ok) {
            link->discardLeft = bytes - got;
            return false;
        }
    }
    link->readSinceEnd = true;
    holding.kept = true;
    ownList(link, block, cap, MLLinkRecord::Memory::block, limit);
    *out = static_cast<double *>(block);
    return true;
}

}  // namespace mlink

using namespace mlink;
using namespace mlwire;

extern "C" {

static int MLGetRealListUnguarded(MLLink link, double **data, int *count) {
    if (!mlink::usable(link)) return 0;
    if (data == nullptr || count == nullptr) return fail(link, ML_E_BAD_ARGUMENT, false), 0;
    if (link->listLeft > 0) return wrongType(link, "expected a list, found a real");
    unsigned char tag = 0;
    if (!peekTag(link, &tag)) return 0;
    if (tag != tagRealList && !isSharedTag(tag) && tag != tagFunction)
        return wrongType(link, "expected a list of reals");
    Token t;
    if (!frontToken(link, &t, false)) return 0;
    if (tag == tagFunction && !headIs(link, t, "List")) return wrongType(link, "expected a list of reals");
    if (t.count > maxListLength) return failLimit(link, ML_E_LIMIT_LIST, "real list");
    consume(link, t.headerSize);
    double *block = nullptr;
    const bool ok = tag == tagRealList ? readPackedBody(link, t.count, &block)
                    : isSharedTag(tag) ? takeSharedList(link, t, &block)
                                       : readListElements(link, t.count, &block);
    if (!ok) return 0;
    link->lastListTag = tag;
    *data = block;
    *count = static_cast<int>(t.count);
    return 1;
}

MLAPI int MLGetRealList(MLLink link, double **data, int *count) {
    return mlink::guarded(link, 0, [&] { return MLGetRealListUnguarded(link, data, count); });
}

MLAPI void MLDisownRealList(MLLink link, double *data, int) {
    if (link == nullptr || data == nullptr) return;
    for (std::size_t i = 0; i < link->lists.size(); ++i) {
        if (link->lists[i].block != data) continue;
        const MLLinkRecord::OwnedList l = link->lists[i];
        link->lists[i] = link->lists.back();
        link->lists.pop_back();
        switch (l.memory) {
        case MLLinkRecord::Memory::view: mlos::sharedUnmap(data, l.capacity); return;
        case MLLinkRecord::Memory::reusable:
            returnReusable(link, data, l.capacity, l.id, l.identity, l.forgotten);
            return;
        case MLLinkRecord::Memory::heap: std::free(data); return;
        case MLLinkRecord::Memory::block: break;
        }
        // The largest block up to maxSpareBytes stays for the next list.
        if (l.capacity <= maxSpareBytes && l.capacity >= link->spareCapacity) {
            mlos::blockClose(link->spare, link->spareCapacity);
            link->spare = data;
            link->spareCapacity = l.capacity;
            link->spareLimit = l.limit;
        } else {
            mlos::blockClose(data, l.capacity);
        }
        return;
    }
}

}  // extern "C"

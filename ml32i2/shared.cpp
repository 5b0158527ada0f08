// SPDX-License-Identifier: BSD-3-Clause
// shared.cpp: long lists of reals without a copy on local links. A host's launched link offers
// shared lists after the greetings and the program's link accepts, each with a probe descriptor;
// once a side has the other's message with its probe, a list that MLAllocateRealList placed in
// shared memory goes out without its bytes, in one of three forms (docs/wire-format.md):
// - sealed (H): a memory file sealed against writes, handed over by its descriptor and mapped;
// - reusable (B): a memory file that the host hands back when it lets go of the list, so that the
//   program writes the next answer into pages already faulted and the host keeps its mapping;
// - read (V): anonymous memory with huge pages that the host copies out of the program's memory in
//   parallel slices, telling the program as it goes so that the program releases what was taken.
// Everything else travels as bytes, as before.
#include "link.h"
#include "shared.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace mlink {

namespace {

using namespace mlwire;

// The word that the host reads to see that it may read this program's memory.
const volatile std::uint64_t readProbeTarget = readProbeWord;

// Drops the waiting descriptor, if any.
void closeDescriptor(MLLink link) {
    mlos::closeDescriptor(link->descriptor);
    link->descriptor = -1;
    link->carrier = MLLinkRecord::Carrier::none;
}

// A descriptor that came with anything but its token's frame: a peer that sends one is broken or
// hostile, so it is closed and the link fails.
bool strayDescriptor(MLLink link, const char *with) {
    closeDescriptor(link);
    failf(link, ML_E_PROTOCOL, true, "a descriptor arrived with %s, not with the token that carries it", with);
    return false;
}

// Whether the probe of an offer or an acceptance came with it. With content, the probe's first
// readProbeBytes are read into it (*read false when it holds fewer); the probe itself is closed
// once the message has been handled (settleMessageDescriptor).
bool takeProbe(MLLink link, unsigned char *content = nullptr, bool *read = nullptr) {
    const bool came = link->probeCame;
    link->probeCame = false;
    if (came && content != nullptr) *read = mlos::readProbe(link->descriptor, content, readProbeBytes);
    return came;
}

// Where the header of the token just consumed ends, in the data stream.
std::uint64_t headerEnd(MLLink link) { return link->payloadIn - link->data.size(); }

// The descriptor of the shared-list token whose header was just consumed: the one bound to the data
// frame whose payload ends with that header. -1 with the link failed otherwise.
int takeCarried(MLLink link) {
    const std::uint64_t at = headerEnd(link);
    if (link->descriptor < 0)
        return fail(link, ML_E_PROTOCOL, true, "a shared list arrived without its descriptor"), -1;
    if (link->carrier != MLLinkRecord::Carrier::data || at != link->carrierTo)
        return strayDescriptor(link, "other bytes than its shared list"), -1;
    const int fd = link->descriptor;
    link->descriptor = -1;
    link->carrier = MLLinkRecord::Carrier::none;
    return fd;
}

// A token that carries no descriptor (a list read from the sender's memory) whose header was just
// consumed: a descriptor bound to the frame that it ends is stray. False with the link failed.
bool noneCarried(MLLink link) {
    if (link->descriptor < 0 || link->carrier != MLLinkRecord::Carrier::data || headerEnd(link) != link->carrierTo)
        return true;
    return strayDescriptor(link, "a list that carries none");
}

void owe(MLLink link, std::int32_t code, std::int32_t argument, int probe) {
    link->owedControls.push_back({code, argument, probe});
}

MLLinkRecord::Allocation *findAllocation(MLLink link, const void *data) {
    for (auto &a : link->allocations)
        if (a.data == data) return &a;
    return nullptr;
}

std::size_t chooseSharedListBytes() {
    if (const char *text = std::getenv(sharedListBytesVariable)) {
        char *end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && v >= minSharedListBytes && v <= SIZE_MAX) return static_cast<std::size_t>(v);
    }
    return minSharedListBytes;
}

// The paths that ML32I2_SHARED_LISTS allows; all of them when it is unset, empty or "auto". A word
// that is not known allows nothing more.
std::int32_t allowedPaths() {
    const char *text = std::getenv(sharedPathsVariable);
    if (text == nullptr || *text == '\0' || std::strcmp(text, "auto") == 0) return shareAll;
    std::int32_t paths = 0;
    const char *p = text;
    while (*p != '\0') {
        const char *end = std::strchr(p, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        auto is = [&](const char *word) { return std::strlen(word) == length && std::strncmp(p, word, length) == 0; };
        if (is("sealed")) paths |= shareSealed;
        if (is("reusable")) paths |= shareReusable;
        if (is("read")) paths |= shareRead;
        if (is("auto")) paths |= shareAll;
        p += length;
        if (*p == ',') ++p;
    }
    return paths;
}

void releaseAllocation(MLLinkRecord::Allocation &a) {
    if (a.shared.fd >= 0)
        mlos::sharedRelease(&a.shared);
    else
        mlos::blockClose(a.data, a.bytes);
}

void eraseAllocation(MLLink link, std::size_t i) {
    releaseAllocation(link->allocations[i]);
    link->allocations[i] = link->allocations.back();
    link->allocations.pop_back();
}

void dropReleasedBlocks(MLLink link);

bool fitsSize(const MLLinkRecord::Allocation &a, std::size_t bytes) {
    return a.bytes >= bytes && a.bytes - bytes <= bytes / 64;  // the same size within a small slack
}

// Program: after read lists of one size in a row, a reusable block of that size is made while the
// program waits for the next call, its pages faulted in by threads meanwhile, so that the next list
// is written into memory already faulted without paying for the faults itself. Only where memory
// is left beside it: the host may still hold the last answer.
void prepareReusable(MLLink link) {
    const std::size_t bytes = link->lastReadBytes;
    // Only for a caller whose storage may be an earlier list's (MLAllocateRealListUninitialized).
    if (link->readSizeRepeats < prepareAfterReads || !link->blocksReturned || !link->lastTakesReuse ||
        (link->sharePaths & shareReusable) == 0 || !link->preparers.empty())
        return;
    for (const auto &a : link->allocations)
        if (a.path == MLLinkRecord::Path::reusable && a.released && !a.lent && fitsSize(a, bytes)) return;
    if (mlos::availableMemoryBytes() < bytes + bytes / 8 + prepareMarginBytes) return;
    dropReleasedBlocks(link);
    link->allocations.reserve(link->allocations.size() + 1);
    MLLinkRecord::Allocation a{};
    int err = 0;
    if (faultRefuses() || mlos::reusableCreate(bytes, &a.shared, &err) != 0) return;
    a.data = a.shared.data;
    a.bytes = a.shared.bytes;
    a.path = MLLinkRecord::Path::reusable;
    a.id = link->nextBlockId++;
    if (link->nextBlockId == 0) link->nextBlockId = 1;
    a.released = true;  // idle: the next list of this size takes it
    a.preparing = true;
    link->allocations.push_back(a);
    // As many threads as the body would use: a call that comes before the block is ready waits.
    const int threads = std::max(1, std::min(mlos::usableCpus(), maxPrepareThreads));
    const std::size_t share =
        (a.bytes / static_cast<std::size_t>(threads) + readSliceBytes - 1) / readSliceBytes * readSliceBytes;
    auto *base = static_cast<unsigned char *>(a.data);
    try {
        for (std::size_t from = 0; from < a.bytes; from += share) {
            const std::size_t size = std::min(share, a.bytes - from);
            link->preparers.emplace_back([base, from, size] { mlos::populatePages(base + from, size); });
        }
    } catch (...) {  // fewer threads: the pages left are faulted in as they are written
    }
}

// The read list of this sequence number that the host still holds, or null.
MLLinkRecord::Allocation *readOfSequence(MLLink link, std::uint64_t sequence) {
    for (auto &a : link->allocations)
        if (a.path == MLLinkRecord::Path::read && a.lent && a.sequence == sequence) return &a;
    return nullptr;
}

void finishRead(MLLink link, MLLinkRecord::Allocation *a) {
    a->lent = false;
    if (!a->released) return;
    for (std::size_t i = 0; i < link->allocations.size(); ++i)
        if (&link->allocations[i] == a) return eraseAllocation(link, i);
}

// Program: reusable blocks that the program has released are dropped before a new block is made,
// so that the program never holds more than the list it is making; the host is told, and unmaps
// its view once it lets go of it.
// Waits for a reusable block being made ahead.
void finishPreparing(MLLink link) {
    for (std::thread &t : link->preparers)
        if (t.joinable()) t.join();
    link->preparers.clear();
    for (auto &a : link->allocations) a.preparing = false;
}

void dropReleasedBlocks(MLLink link) {
    finishPreparing(link);
    for (std::size_t i = 0; i < link->allocations.size();) {
        MLLinkRecord::Allocation &a = link->allocations[i];
        if (a.path == MLLinkRecord::Path::reusable && a.released) {
            owe(link, controlForget, static_cast<std::int32_t>(a.id), 0);
            eraseAllocation(link, i);
        } else {
            ++i;
        }
    }
}

void unmapIdle(MLLinkRecord::IdleView &v) { mlos::sharedUnmap(v.data, v.capacity); }

bool protocolFailure(MLLink link, const char *what) { return fail(link, ML_E_PROTOCOL, true, what), false; }

// Host: a list left in the program's memory, copied into a block of this link by threads that take
// slices in turn; the program is told how much of the list's start is taken whenever that has
// grown by a share, and that the list is taken at the end, so its pages go as they are copied.
class PeerRead {
public:
    PeerRead(long peer, unsigned char *target, std::uint64_t from, std::size_t size)
        : pid(peer), dest(target), address(from), bytes(size), slices((size + readSliceBytes - 1) / readSliceBytes),
          done(slices, 0) {}

    // Runs the copy; false with *err set when a slice could not be read.
    bool run(MLLink link, int *err) {
        const std::size_t wanted = std::min<std::size_t>(
            {static_cast<std::size_t>(mlos::usableCpus()), static_cast<std::size_t>(maxReadThreads), slices});
        std::vector<std::thread> team;
        try {
            for (std::size_t k = 1; k < wanted; ++k) team.emplace_back([this] { work(); });
        } catch (...) {  // fewer threads: the others share the slices
        }
        const std::size_t step = std::max(bytes / readReportParts, minReadReportBytes);
        std::size_t reported = 0;
        bool linkOk = true;
        // This thread copies too, and reports between its slices.
        for (;;) {
            const bool more = takeOne();
            const std::size_t prefix = takenPrefix();
            if (linkOk && prefix >= reported + step && prefix < bytes) {
                reported = prefix;
                linkOk = tell(link, controlReadTaken, static_cast<std::int32_t>(prefix >> readTakenShift));
            }
            if (!more) break;
        }
        for (std::thread &t : team) t.join();
        *err = error.load();
        return !failed.load();
    }

    // Tells the program how far the copy has come. A host that has shut its side of the link for
    // writing cannot: the copy goes on all the same (the program waits for the host to go), and the
    // failed write leaves no error, so that the list and what follows it can still be read.
    static bool tell(MLLink link, std::int32_t code, std::int32_t argument) {
        if (link->error != ML_OK) return false;
        if (sendMessage(link, code, argument)) return true;
        link->error = ML_OK;
        link->fatal = false;
        link->detail[0] = '\0';
        return false;
    }

private:
    void work() {
        while (takeOne()) {}
    }

    // Copies the next slice; false when none is left or the copy failed.
    bool takeOne() {
        if (failed.load()) return false;
        const std::size_t i = next.fetch_add(1);
        if (i >= slices) return false;
        const std::size_t from = i * readSliceBytes;
        const std::size_t size = std::min(readSliceBytes, bytes - from);
        int e = 0;
        // Fresh pages of this process are faulted in bulk first: a fault taken inside the copy
        // costs far more, one page at a time.
        mlos::populatePages(dest + from, size);
        if (mlos::readProcessMemory(pid, dest + from, address + from, size, &e) != 0) {
            error.store(e);
            failed.store(true);
            return false;
        }
        const std::lock_guard<std::mutex> hold(lock);
        done[i] = 1;
        return true;
    }

    std::size_t takenPrefix() {
        const std::lock_guard<std::mutex> hold(lock);
        while (first < slices && done[first] != 0) ++first;
        return std::min(first * readSliceBytes, bytes);
    }

    const long pid;
    unsigned char *const dest;
    const std::uint64_t address;
    const std::size_t bytes;
    const std::size_t slices;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<int> error{0};
    std::mutex lock;
    std::vector<unsigned char> done;  // per slice, under lock
    std::size_t first = 0;            // slices [0, first) are done, under lock
};

// Host: the block for a read list, the link's spare when it is large enough.
void *readTarget(MLLink link, std::size_t bytes, std::size_t *capacity, std::size_t *limit) {
    if (link->spare != nullptr && link->spareLimit >= bytes) {
        void *block = link->spare;
        *capacity = link->spareCapacity;
        *limit = link->spareLimit;
        link->spare = nullptr;
        link->spareCapacity = link->spareLimit = 0;
        if (*capacity >= bytes) return block;
        void *grown = growBlock(block, *capacity, bytes, *limit);
        if (grown == nullptr) {
            mlos::blockClose(block, *capacity);
            return nullptr;
        }
        *capacity = bytes;
        return grown;
    }
    mlos::blockClose(link->spare, link->spareCapacity);  // too short: it goes first
    link->spare = nullptr;
    link->spareCapacity = link->spareLimit = 0;
    *capacity = *limit = bytes;
    return openBlock(bytes, bytes);
}

bool takeReadList(MLLink link, const Token &t, double **out) {
    if (!noneCarried(link)) return false;
    if (!link->readsPeer || link->launchedPid <= 0)
        return protocolFailure(link, "a list in the program's memory on a link that did not agree to them");
    const std::size_t bytes = static_cast<std::size_t>(t.count) * realBytes;
    link->lists.reserve(link->lists.size() + 1);
    std::size_t capacity = 0, limit = 0;
    void *block = bytes == 0 ? nullptr : readTarget(link, bytes, &capacity, &limit);
    if (bytes == 0) {
        block = allocate(1);
        capacity = 1;
    }
    if (block == nullptr) {
        owe(link, controlReadDone, 0, 0);
        return fail(link, ML_E_MEMORY, true, "real list"), false;
    }
    int err = 0;
    PeerRead copy(link->launchedPid, static_cast<unsigned char *>(block), t.extra, bytes);
    const bool copied = bytes == 0 || copy.run(link, &err);
    // The program releases the rest of the list on this, whether it was taken or not; its word
    // says the same to a program that can no longer hear from this side.
    if (t.doneWord != 0) {
        int ignored = 0;
        mlos::writeProcessMemory(link->launchedPid, t.doneWord, &t.sequence, sizeof t.sequence, &ignored);
    }
    PeerRead::tell(link, controlReadDone, 0);
    if (!copied) {
        if (bytes == 0)
            std::free(block);
        else
            mlos::blockClose(block, capacity);
        if (link->error == ML_OK)
            failf(link, ML_E_PROTOCOL, true, "a list in the program's memory could not be read: %s",
                  osErrorText(err).text);
        return false;
    }
    link->lists.push_back(
        {block, capacity, bytes == 0 ? MLLinkRecord::Memory::heap : MLLinkRecord::Memory::block, limit});
    *out = static_cast<double *>(block);
    return true;
}

// Host: a reusable block, mapped once and kept while the program reuses it.
bool takeReusableList(MLLink link, const Token &t, int fd, double **out) {
    const std::size_t bytes = static_cast<std::size_t>(t.count) * realBytes;
    const auto id = static_cast<std::uint32_t>(t.extra);
    const std::uint64_t identity = mlos::descriptorIdentity(fd);
    link->lists.reserve(link->lists.size() + 1);
    void *view = nullptr;
    std::size_t capacity = 0;
    for (std::size_t i = 0; i < link->idleViews.size(); ++i) {
        MLLinkRecord::IdleView &v = link->idleViews[i];
        if (v.id != id) continue;
        if (v.identity == identity && identity != 0 && v.capacity >= bytes) {
            view = v.data;
            capacity = v.capacity;
        } else {
            unmapIdle(v);  // the id names another file now
        }
        link->idleViews.erase(link->idleViews.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (view == nullptr) {
        const char *why = nullptr;
        std::uint64_t mapped = 0;
        view = mlos::reusableMapReceived(fd, bytes, &mapped, &why);
        capacity = bytes;
        if (view == nullptr) {
            mlos::closeDescriptor(fd);
            owe(link, controlReturned, static_cast<std::int32_t>(id), 0);
            return protocolFailure(link, why);
        }
    }
    mlos::closeDescriptor(fd);  // the view keeps the file
    MLLinkRecord::OwnedList l{view, capacity, MLLinkRecord::Memory::reusable};
    l.id = id;
    l.identity = identity;
    link->lists.push_back(l);
    *out = static_cast<double *>(view);
    return true;
}

}  // namespace

std::size_t sharedListBytes() {
    static const std::size_t bytes = chooseSharedListBytes();
    return bytes;
}

long receiveFromPeer(MLLink link, void *buffer, std::size_t size, int *err) {
    if (!link->localChecked) {
        link->local = mlos::isLocalSocket(link->socket);
        link->localChecked = true;
    }
    const std::uint64_t from = link->rawIn;
    if (!link->local) {
        const long n = mlos::receive(link->socket, buffer, size, err);
        if (n > 0) link->rawIn += static_cast<std::uint64_t>(n);
        return n;
    }
    int fds[descriptorsPerRead];
    int count = 0;
    bool lost = false;
    const long n =
        mlos::receiveWithDescriptors(link->socket, buffer, size, fds, descriptorsPerRead, &count, &lost, err);
    if (n > 0) link->rawIn += static_cast<std::uint64_t>(n);
    if (count == 0 && !lost) return n;
    // At most one at a time, and only while no other waits for its token.
    const bool stray = lost || count > 1 || n <= 0 || link->descriptor >= 0;
    for (int i = stray ? 0 : 1; i < count; ++i) mlos::closeDescriptor(fds[i]);
    if (stray) {
        strayDescriptor(link, lost || count > 1 ? "others at once" : "other bytes than its shared list");
        *err = EPROTO;
        return -1;
    }
    link->descriptor = fds[0];
    link->descriptorFrom = from;
    link->descriptorTo = link->rawIn;
    link->carrier = MLLinkRecord::Carrier::none;
    return n;
}

bool bindDescriptor(MLLink link, std::uint64_t at, bool message, std::uint32_t length) {
    if (link->descriptor < 0 || link->carrier != MLLinkRecord::Carrier::none || at < link->descriptorFrom) return true;
    if (at >= link->descriptorTo) return strayDescriptor(link, "bytes that start no frame");
    const std::uint64_t frameEnd = at + frameHeaderBytes + length;
    if (frameEnd < link->descriptorTo) return true;  // a frame before the one that carries it
    if (message) {
        link->carrier = MLLinkRecord::Carrier::message;
    } else {
        link->carrier = MLLinkRecord::Carrier::data;
        link->carrierFrom = link->payloadIn;
        link->carrierTo = link->payloadIn + length;
    }
    return true;
}

bool settleMessageDescriptor(MLLink link, std::int32_t code) {
    link->probeCame = false;
    if (link->descriptor < 0 || link->carrier != MLLinkRecord::Carrier::message) return true;
    // Only the offer and the acceptance carry one: their probe.
    if (code != controlShareOffer && code != controlShareAccept) return strayDescriptor(link, "a message");
    closeDescriptor(link);  // a probe: its only use was to arrive (and the acceptance's, to be read)
    return true;
}

bool isControlCode(std::int32_t code) { return code >= controlCodeFirst && code <= controlCodeLast; }

void handleControl(MLLink link, std::int32_t code, std::int32_t argument) {
    switch (code) {
    case controlShareOffer: {
        // The peer takes shared lists, and its probe shows that descriptors pass on this socket: we
        // send it shared lists from now on, take them too, and say so with a probe of our own. Of
        // the other forms it offers, we take those that this process allows.
        if (!takeProbe(link) || !link->local) return;
        link->sharePaths = allowedPaths();
        if (link->sharePaths == 0) return;  // bytes only: the offer stays unanswered
        const std::int32_t accepted = argument & shareKnown & link->sharePaths;
        link->takesShared = true;
        link->sharesOut = true;
        link->blocksReturned = (accepted & shareReusable) != 0;
        owe(link, controlShareAccept, accepted, (accepted & shareRead) != 0 ? 2 : 1);
        return;
    }
    case controlShareAccept: {
        // Only an answer to our own offer counts, and only with its probe.
        unsigned char probe[readProbeBytes] = {};
        bool probeRead = false;
        if (!takeProbe(link, probe, &probeRead) || !link->takesShared) return;
        link->sharesOut = true;
        link->returnsBlocks = (argument & shareReusable) != 0 && (link->sharePaths & shareReusable) != 0;
        if ((argument & shareRead) == 0 || (link->sharePaths & shareRead) == 0 || link->launchedPid <= 0 || !probeRead)
            return;
        std::uint64_t magic = 0, address = 0, word = 0;
        std::memcpy(&magic, probe, sizeof magic);
        std::memcpy(&address, probe + sizeof magic, sizeof address);
        int err = 0;
        // The program says where a known word lies; only a host that can read it takes lists so.
        if (magic == readProbeMagic &&
            mlos::readProcessMemory(link->launchedPid, &word, address, sizeof word, &err) == 0 &&
            word == readProbeWord) {
            link->readsPeer = true;
            owe(link, controlReadConfirm, 0, 0);
        }
        return;
    }
    case controlReadConfirm:
        // The host read our probe word: lists may now stay in our memory for it to read.
        if ((link->sharePaths & shareRead) != 0 && link->sharesOut) link->peerReads = true;
        return;
    case controlReturned:
        for (auto &a : link->allocations)
            if (a.path == MLLinkRecord::Path::reusable && a.id == static_cast<std::uint32_t>(argument)) a.lent = false;
        return;
    case controlForget: {
        for (std::size_t i = 0; i < link->idleViews.size(); ++i) {
            if (link->idleViews[i].id != static_cast<std::uint32_t>(argument)) continue;
            unmapIdle(link->idleViews[i]);
            link->idleViews.erase(link->idleViews.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        for (auto &l : link->lists)
            if (l.memory == MLLinkRecord::Memory::reusable && l.id == static_cast<std::uint32_t>(argument))
                l.forgotten = true;
        return;
    }
    case controlReadTaken: {
        // Of the list after the last one answered: the host takes the lists in the order they went.
        MLLinkRecord::Allocation *a = readOfSequence(link, link->readsAnswered + 1);
        if (a == nullptr || argument < 0) return;
        const std::size_t taken =
            std::min(a->bytes, static_cast<std::size_t>(static_cast<std::uint32_t>(argument)) << readTakenShift);
        if (taken <= a->taken) return;
        if (a->released) mlos::releasePages(static_cast<unsigned char *>(a->data) + a->taken, taken - a->taken);
        a->taken = taken;
        return;
    }
    case controlReadDone: {
        // One answer per read list, in the order they went (sequences count from 1). The list may
        // have been let go already by the word that the host writes (awaitReadsTaken).
        MLLinkRecord::Allocation *a = readOfSequence(link, ++link->readsAnswered);
        if (a != nullptr) finishRead(link, a);
        try {
            prepareReusable(link);
        } catch (const std::bad_alloc &) {  // nothing made ahead
        }
        return;
    }
    default: return;  // reserved: ignored
    }
}

void startSharing(MLLink link) {
    if (link->mode != LinkMode::launched) return;
    if (!link->localChecked) {
        link->local = mlos::isLocalSocket(link->socket);
        link->localChecked = true;
    }
    if (!link->local) return;
    link->sharePaths = allowedPaths();
    if (link->sharePaths == 0) return;  // bytes only
    link->takesShared = true;
    // Reading the program's memory needs the program's process id.
    std::int32_t offered = link->sharePaths & shareKnown;
    if (link->launchedPid <= 0) offered &= ~shareRead;
    owe(link, controlShareOffer, offered, 1);
    link->shareAnswerPending = true;
}

bool sendOwedControl(MLLink link) {
    while (!link->owedControls.empty()) {
        const MLLinkRecord::OwedControl c = link->owedControls.front();
        link->owedControls.erase(link->owedControls.begin());
        int fd = -1;
        if (c.probe == 2) {
            // The probe of shareRead: the magic and where the word to read lies.
            unsigned char probe[readProbeBytes];
            const std::uint64_t magic = readProbeMagic;
            const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&readProbeTarget));
            std::memcpy(probe, &magic, sizeof magic);
            std::memcpy(probe + sizeof magic, &address, sizeof address);
            fd = mlos::probeDescriptorWith(probe, sizeof probe);
        }
        const bool sent = sendMessage(link, c.code, c.argument, c.probe != 0, fd);
        mlos::closeDescriptor(fd);
        if (!sent) return false;
    }
    return true;
}

bool putSharedList(MLLink link, const double *data, std::uint32_t count, bool *sent) {
    *sent = false;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    if (bytes < sharedListBytes() || !link->local || !link->sharesOut) return true;
    MLLinkRecord::Allocation *a = findAllocation(link, data);
    if (a == nullptr || a->path == MLLinkRecord::Path::plain || bytes > a->bytes) return true;
    switch (a->path) {
    case MLLinkRecord::Path::read: {
        // The host still takes an earlier put of this block: this one goes as bytes.
        if (a->lent || !link->peerReads) return true;
        unsigned char h[readListHeaderBytes] = {tagReadList};
        put32(h + tagBytes, count);
        put64(h + countedHeaderBytes, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data)));
        a->sequence = link->nextSequence++;
        put64(h + readListSequenceAt, a->sequence);
        put64(h + readListDoneWordAt, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&link->readsDone)));
        link->out.insert(link->out.end(), h, h + sizeof h);
        a->lent = true;
        a->taken = 0;
        link->readSizeRepeats = link->lastReadBytes == bytes ? link->readSizeRepeats + 1 : 1;
        link->lastReadBytes = bytes;
        *sent = true;
        // What the program writes once this put has returned must stay its own (ml32i2.h): the put
        // returns once the host has taken the list, which it reads as it comes (the token goes out
        // now), at the speed of memory and with no copy in this process. A host that takes nothing
        // for ML_STOPPED_WRITE_MS is no longer waited for. (a may move while the wait runs.)
        return flushOutput(link) ? (awaitReadsTaken(link), true) : false;
    }
    case MLLinkRecord::Path::reusable: {
        // While the host holds the block it must not change: a second put goes as bytes, and so
        // does a put from a private view (what the program wrote since the block was lent is in
        // its own copies, not in the file, until the block is reclaimed for a new list).
        if (a->lent || a->sent || !link->blocksReturned) return true;
        int err = 0;
        // Private before the token goes: from the put on, the program's writes stay its own.
        if (mlos::reusableLend(&a->shared, &err) != 0) return true;
        a->sent = true;
        unsigned char h[reusableListHeaderBytes] = {tagReusableList};
        put32(h + tagBytes, count);
        put32(h + countedHeaderBytes, a->id);
        bool refused = false;
        if (sendWithDescriptor(link, h, sizeof h, a->shared.fd, &refused)) {
            a->lent = true;
            *sent = true;
            return true;
        }
        return refused;
    }
    default: break;
    }
    // A block sent once is frozen for the peer; what this process wrote since goes as bytes.
    if (a->shared.fd < 0 || a->sent) return true;
    int err = 0;
    if (mlos::sharedFreeze(&a->shared, &err) != 0) return true;  // the bytes go instead
    unsigned char h[sharedListHeaderBytes] = {tagSharedList};
    put32(h + tagBytes, count);
    bool refused = false;
    if (sendWithDescriptor(link, h, sizeof h, a->shared.fd, &refused)) {
        a->sent = true;
        *sent = true;
        return true;
    }
    return refused;  // refused: the bytes go instead; otherwise the link failed
}

bool takeSharedList(MLLink link, const Token &t, double **out) {
    if (t.tag == tagReadList) return takeReadList(link, t, out);
    if (!link->takesShared)
        return fail(link, ML_E_PROTOCOL, true, "a shared list on a link that did not offer them"), false;
    if (t.tag == tagReusableList && !link->returnsBlocks)
        return protocolFailure(link, "a reusable list on a link that did not offer them");
    const int fd = takeCarried(link);
    if (fd < 0) return false;
    const std::uint32_t count = t.count;
    if (t.tag == tagReusableList) {
        if (count == 0) {
            mlos::closeDescriptor(fd);
            owe(link, controlReturned, static_cast<std::int32_t>(t.extra), 0);
            return protocolFailure(link, "a reusable list of no reals");
        }
        return takeReusableList(link, t, fd, out);
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    const char *why = nullptr;
    void *view = bytes == 0 ? mlink::allocate(1) : mlos::sharedMapReceived(fd, bytes, &why);
    mlos::closeDescriptor(fd);  // the view keeps the file
    if (view == nullptr) {
        fail(link, why != nullptr ? ML_E_PROTOCOL : ML_E_MEMORY, true, why != nullptr ? why : "shared list");
        return false;
    }
    try {
        link->lists.push_back({view, bytes, bytes == 0 ? MLLinkRecord::Memory::heap : MLLinkRecord::Memory::view});
    } catch (const std::bad_alloc &) {
        if (bytes == 0)
            std::free(view);
        else
            mlos::sharedUnmap(view, bytes);
        fail(link, ML_E_MEMORY, true, "list");
        return false;
    }
    *out = static_cast<double *>(view);
    return true;
}

bool beginSharedElements(MLLink link, const Token &t) {
    double *data = nullptr;
    if (!takeSharedList(link, t, &data)) return false;
    link->sharedElements = data;
    link->sharedElementCount = t.count;
    if (t.count == 0) endSharedElements(link);
    return true;
}

void endSharedElements(MLLink link) {
    if (link->sharedElements == nullptr) return;
    MLDisownRealList(link, link->sharedElements, static_cast<int>(link->sharedElementCount));
    link->sharedElements = nullptr;
    link->sharedElementCount = 0;
}

void dropSharedList(MLLink link, const Token &t) {
    // The program waits to hear that a list in its memory is no longer wanted, or a block back.
    if (t.tag == tagReadList) {
        if (noneCarried(link) && link->readsPeer) owe(link, controlReadDone, 0, 0);
        return;
    }
    const int fd = takeCarried(link);
    if (fd < 0) return;
    mlos::closeDescriptor(fd);
    if (t.tag == tagReusableList && link->returnsBlocks)
        owe(link, controlReturned, static_cast<std::int32_t>(t.extra), 0);
}

void returnReusable(MLLink link, void *data, std::size_t capacity, std::uint32_t id, std::uint64_t identity,
                    bool forgotten) {
    if (forgotten || link->error != ML_OK || identity == 0) {
        mlos::sharedUnmap(data, capacity);
        if (!forgotten && link->error == ML_OK) owe(link, controlReturned, static_cast<std::int32_t>(id), 0);
        return;
    }
    try {
        link->idleViews.push_back({data, capacity, id, identity});
        owe(link, controlReturned, static_cast<std::int32_t>(id), 0);
    } catch (const std::bad_alloc &) {
        mlos::sharedUnmap(data, capacity);
        return;
    }
    if (link->idleViews.size() > maxIdleViews) {
        unmapIdle(link->idleViews.front());
        link->idleViews.erase(link->idleViews.begin());
    }
}

void releaseShared(MLLink link) {
    finishPreparing(link);
    closeDescriptor(link);
    link->sharedElements = nullptr;  // a view in link->lists, released below
    for (auto &a : link->allocations) releaseAllocation(a);
    link->allocations.clear();
    for (auto &v : link->idleViews) unmapIdle(v);
    link->idleViews.clear();
    std::size_t kept = 0;
    for (auto &l : link->lists) {
        if (l.memory == MLLinkRecord::Memory::view || l.memory == MLLinkRecord::Memory::reusable)
            mlos::sharedUnmap(l.block, l.capacity);
        else if (l.memory == MLLinkRecord::Memory::block)
            mlos::blockClose(l.block, l.capacity);
        else
            link->lists[kept++] = l;
    }
    link->lists.resize(kept);
}

std::size_t keptListBytes(MLLink link) {
    std::size_t kept = 0;
    for (const auto &a : link->allocations)
        // Blocks that the host still holds stay in memory when the program drops them: not counted.
        if (a.path == MLLinkRecord::Path::reusable && a.released && !a.lent) kept += a.bytes;
    return kept;
}

}  // namespace mlink

namespace {

// A block for MLAllocateRealList: the form that the link allows, for a list of `bytes` bytes. With
// reuse, a reusable block that the host has handed back is taken again as it is.
double *allocateList(MLLink link, int count, bool reuse) {
    if (link == nullptr || count < 0) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    const bool share = bytes >= mlink::sharedListBytes() && link->local && link->sharesOut;
    if (share) link->lastTakesReuse = reuse;
    if (share && reuse) {
        mlink::finishPreparing(link);
        for (auto &a : link->allocations) {
            // The same size within a small slack: the program's peak stays that of the list.
            if (a.path != MLLinkRecord::Path::reusable || !a.released || a.lent || !mlink::fitsSize(a, bytes)) continue;
            // The file's pages again, for this list (the private copies of the last one go).
            int err = 0;
            if (a.sent && mlos::reusableReclaim(&a.shared, &err) != 0) continue;
            a.sent = false;
            a.released = false;
            return static_cast<double *>(a.data);
        }
    }
    if (share) mlink::dropReleasedBlocks(link);
    link->allocations.reserve(link->allocations.size() + 1);
    MLLinkRecord::Allocation a{};
    a.bytes = bytes == 0 ? 1 : bytes;
    a.path = MLLinkRecord::Path::plain;
    const std::int32_t paths = link->sharePaths;
    const bool read = share && link->peerReads && (paths & mlwire::shareRead) != 0;
    // Where the host reads lists, reusable blocks are made ahead (prepareReusable) and taken above.
    const bool reusable = share && link->blocksReturned && (paths & mlwire::shareReusable) != 0 && !read;
    int err = 0;
    if (reusable && !mlink::faultRefuses() && mlos::reusableCreate(bytes, &a.shared, &err) == 0) {
        a.data = a.shared.data;
        a.bytes = a.shared.bytes;
        a.path = MLLinkRecord::Path::reusable;
        a.id = link->nextBlockId++;
        if (link->nextBlockId == 0) link->nextBlockId = 1;
    } else if (read && (a.data = mlink::openBlock(a.bytes, a.bytes)) != nullptr) {
        a.path = MLLinkRecord::Path::read;
    } else if (share && (paths & mlwire::shareSealed) != 0 && !mlink::faultRefuses() &&
               mlos::sharedCreate(bytes, &a.shared, &err) == 0) {
        a.data = a.shared.data;
        a.bytes = a.shared.bytes;
        a.path = MLLinkRecord::Path::sealed;
    } else {
        a.shared = mlos::SharedBlock{};
        a.data = mlink::openBlock(a.bytes, a.bytes);
        if (a.data == nullptr) return nullptr;
    }
    link->allocations.push_back(a);  // room was reserved
    return static_cast<double *>(a.data);
}

}  // namespace

extern "C" {

MLAPI double *MLAllocateRealList(MLLink link, int count) {
    try {
        return allocateList(link, count, false);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

MLAPI double *MLAllocateRealListUninitialized(MLLink link, int count) {
    try {
        return allocateList(link, count, true);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

MLAPI void MLReleaseRealList(MLLink link, double *list) {
    if (link == nullptr || list == nullptr) return;
    for (std::size_t i = 0; i < link->allocations.size(); ++i) {
        MLLinkRecord::Allocation &a = link->allocations[i];
        if (a.data != list) continue;
        if (a.released) return;  // released twice
        switch (a.path) {
        case MLLinkRecord::Path::reusable:
            // Kept: for the host while it holds the list, then for the next list of this size.
            a.released = true;
            return;
        case MLLinkRecord::Path::read:
            if (a.lent) {
                // The host is taking it: what it took goes now, the rest as it takes it.
                a.released = true;
                mlos::releasePages(a.data, a.taken);
                return;
            }
            break;
        default: break;
        }
        mlink::eraseAllocation(link, i);
        return;
    }
}

MLAPI long long MLKeptListBytes(MLLink link) {
    return link == nullptr ? 0 : static_cast<long long>(mlink::keptListBytes(link));
}

}  // extern "C"

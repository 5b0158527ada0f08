// SPDX-License-Identifier: BSD-3-Clause
// shared.cpp: long lists of reals without a copy on local links. A host's launched link offers
// shared lists after the greetings and the program's link accepts, each with a probe descriptor;
// once a side has the other's message with its probe, a list that MLAllocateRealList placed in a
// memory file goes out as its sealed file's descriptor instead of its bytes, and the reader hands
// out a view of that file. Everything else travels as bytes, as before.
#include "link.h"
#include "shared.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mlink {

namespace {

using namespace mlwire;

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

// Whether the probe of an offer or an acceptance came with it.
bool takeProbe(MLLink link) {
    const bool came = link->probeCame;
    link->probeCame = false;
    return came;
}

// The descriptor of the shared-list token whose header was just consumed: the one bound to the data
// frame whose payload ends with that header. -1 with the link failed otherwise.
int takeCarried(MLLink link) {
    const std::uint64_t at = link->payloadIn - link->data.size();  // where the token's header ends
    if (link->descriptor < 0)
        return fail(link, ML_E_PROTOCOL, true, "a shared list arrived without its descriptor"), -1;
    if (link->carrier != MLLinkRecord::Carrier::data || at != link->carrierTo)
        return strayDescriptor(link, "other bytes than its shared list"), -1;
    const int fd = link->descriptor;
    link->descriptor = -1;
    link->carrier = MLLinkRecord::Carrier::none;
    return fd;
}

void owe(MLLink link, std::int32_t code, bool probe) {
    link->controlOwed = code;
    link->controlOwedProbe = probe;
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

bool settleMessageDescriptor(MLLink link, bool control) {
    link->probeCame = false;
    if (link->descriptor < 0 || link->carrier != MLLinkRecord::Carrier::message) return true;
    if (!control) return strayDescriptor(link, "a message");
    closeDescriptor(link);  // a probe: its only use was to arrive
    return true;
}

bool isControlCode(std::int32_t code) { return code >= controlCodeFirst && code <= controlCodeLast; }

void handleControl(MLLink link, std::int32_t code, std::int32_t) {
    switch (code) {
    case controlShareOffer:
        // The peer takes shared lists, and its probe shows that descriptors pass on this socket: we
        // send it shared lists from now on, take them too, and say so with a probe of our own.
        if (!takeProbe(link) || !link->local) return;
        link->takesShared = true;
        link->sharesOut = true;
        owe(link, controlShareAccept, true);
        return;
    case controlShareAccept:
        // Only an answer to our own offer counts, and only with its probe.
        if (takeProbe(link) && link->takesShared) link->sharesOut = true;
        return;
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
    link->takesShared = true;
    owe(link, controlShareOffer, true);
}

bool sendOwedControl(MLLink link) {
    const std::int32_t code = link->controlOwed;
    const bool probe = link->controlOwedProbe;
    link->controlOwed = 0;
    link->controlOwedProbe = false;
    return code == 0 || sendMessage(link, code, 0, probe);
}

bool putSharedList(MLLink link, const double *data, std::uint32_t count, bool *sent) {
    *sent = false;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    if (bytes < sharedListBytes() || !link->local) return true;
    MLLinkRecord::Allocation *a = findAllocation(link, data);
    // A block sent once is frozen for the peer; what this process wrote since goes as bytes.
    if (a == nullptr || a->shared.fd < 0 || a->sent || bytes > a->bytes) return true;
    if (!link->sharesOut) return true;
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

bool takeSharedList(MLLink link, std::uint32_t count, double **out) {
    if (!link->takesShared)
        return fail(link, ML_E_PROTOCOL, true, "a shared list on a link that did not offer them"), false;
    const int fd = takeCarried(link);
    if (fd < 0) return false;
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

bool beginSharedElements(MLLink link, std::uint32_t count) {
    double *data = nullptr;
    if (!takeSharedList(link, count, &data)) return false;
    link->sharedElements = data;
    link->sharedElementCount = count;
    if (count == 0) endSharedElements(link);
    return true;
}

void endSharedElements(MLLink link) {
    if (link->sharedElements == nullptr) return;
    MLDisownRealList(link, link->sharedElements, static_cast<int>(link->sharedElementCount));
    link->sharedElements = nullptr;
    link->sharedElementCount = 0;
}

void dropSharedList(MLLink link) { mlos::closeDescriptor(takeCarried(link)); }

void releaseShared(MLLink link) {
    closeDescriptor(link);
    link->sharedElements = nullptr;  // a view in link->lists, released below
    for (auto &a : link->allocations) {
        if (a.shared.fd >= 0)
            mlos::sharedRelease(&a.shared);
        else
            mlos::blockClose(a.data, a.bytes);
    }
    link->allocations.clear();
    std::size_t kept = 0;
    for (auto &l : link->lists) {
        if (l.memory == MLLinkRecord::Memory::view)
            mlos::sharedUnmap(l.block, l.capacity);
        else if (l.memory == MLLinkRecord::Memory::block)
            mlos::blockClose(l.block, l.capacity);
        else
            link->lists[kept++] = l;
    }
    link->lists.resize(kept);
}

}  // namespace mlink

extern "C" {

MLAPI double *MLAllocateRealList(MLLink link, int count) {
    if (link == nullptr || count < 0) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    MLLinkRecord::Allocation a{};
    a.bytes = bytes == 0 ? 1 : bytes;
    // A memory file only where it can go out as one: a local link whose peer takes shared lists.
    const bool share = bytes >= mlink::sharedListBytes() && link->local && link->sharesOut;
    int err = 0;
    if (share && !mlink::faultRefuses() && mlos::sharedCreate(bytes, &a.shared, &err) == 0) {
        a.data = a.shared.data;
        a.bytes = a.shared.bytes;
    } else {
        a.shared = mlos::SharedBlock{};
        a.data = mlink::openBlock(a.bytes, a.bytes);
        if (a.data == nullptr) return nullptr;
    }
    try {
        link->allocations.push_back(a);
    } catch (const std::bad_alloc &) {
        if (a.shared.fd >= 0)
            mlos::sharedRelease(&a.shared);
        else
            mlos::blockClose(a.data, a.bytes);
        return nullptr;
    }
    return static_cast<double *>(a.data);
}

MLAPI void MLReleaseRealList(MLLink link, double *list) {
    if (link == nullptr || list == nullptr) return;
    for (std::size_t i = 0; i < link->allocations.size(); ++i) {
        MLLinkRecord::Allocation &a = link->allocations[i];
        if (a.data != list) continue;
        if (a.shared.fd >= 0)
            mlos::sharedRelease(&a.shared);
        else
            mlos::blockClose(a.data, a.bytes);
        a = link->allocations.back();
        link->allocations.pop_back();
        return;
    }
}

}  // extern "C"

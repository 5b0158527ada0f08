// SPDX-License-Identifier: BSD-3-Clause
// os_memory_win.cpp: memory for long lists on Windows. No descriptors pass, so lists always travel
// as bytes; a list being received grows inside address space reserved for its claimed size, committed
// only as its bytes arrive, so it is never held twice.
#include "os.h"

#include <winsock2.h>
#include <windows.h>

namespace mlos {

bool isLocalSocket(Socket) { return false; }

// The descriptor array, its capacity and the lost flag stay untouched; a count of zero tells the
// caller that there is nothing to close.
long receiveWithDescriptors(Socket socket, void *buffer, std::size_t size, int *, int, int *fdCount, bool *, int *err) {
    *fdCount = 0;
    return receive(socket, buffer, size, err);
}

// Refuses even a negative descriptor, which the Unix version sends as plain bytes, so nothing goes
// out through this call.
long sendSlicesWithDescriptor(Socket, const Slice *, int, int, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}

void closeDescriptor(int) {}

int sharedCreate(std::size_t, SharedBlock *, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
int sharedFreeze(SharedBlock *, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
bool sharedFrozen(const SharedBlock &) { return false; }
// Only resets the fields: no create function here fills a block, so there is no mapping or
// descriptor to give back.
void sharedRelease(SharedBlock *block) { *block = SharedBlock{}; }
int probeDescriptor() { return -1; }
void *sharedMapReceived(int, std::size_t, const char **why) {
    *why = "shared lists are not available on this platform";
    return nullptr;
}
void sharedUnmap(void *, std::size_t) {}

int reusableCreate(std::size_t, SharedBlock *, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
int reusableLend(SharedBlock *, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
int reusableReclaim(SharedBlock *, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
void *reusableMapReceived(int, std::size_t, std::uint64_t *, const char **why) {
    *why = "shared lists are not available on this platform";
    return nullptr;
}
std::uint64_t descriptorIdentity(int) { return 0; }
int probeDescriptorWith(const void *, std::size_t) { return -1; }
bool readProbe(int, void *, std::size_t) { return false; }
int readProcessMemory(long, void *, std::uint64_t, std::size_t, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
int writeProcessMemory(long, std::uint64_t, const void *, std::size_t, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}
void releasePages(void *, std::size_t) {}
void populatePages(void *, std::size_t) {}
std::uint64_t availableMemoryBytes() { return 0; }
// Counts the logical processors of the current processor group, without regard to the process's
// affinity mask.
int usableCpus() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

void *blockOpen(std::size_t bytes, std::size_t limitBytes) {
    // A limit below the first size is raised to it: bytes 8192 with limit 0 reserves 8192, leaving
    // no room to grow.
    if (limitBytes < bytes) limitBytes = bytes;
    // Reserving takes address space but no commit charge. VirtualAlloc refuses a size of zero, so
    // an empty request asks for one byte and gets a page.
    void *base = VirtualAlloc(nullptr, limitBytes == 0 ? 1 : limitBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) return nullptr;
    if (VirtualAlloc(base, bytes == 0 ? 1 : bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return base;
}

// The block never moves, so pointers into it stay valid. The limit must not exceed what blockOpen
// reserved. On failure the old block is intact and still the caller's. With 4096-byte pages,
// growing 5000 to 9000 commits the pages at 4096 and 8192, the first of them again.
void *blockGrow(void *block, std::size_t oldBytes, std::size_t newBytes, std::size_t limitBytes) {
    if (newBytes <= oldBytes) return block;
    if (newBytes > limitBytes) return nullptr;
    // In place, inside the reservation: committing pages that are already committed changes nothing.
    if (VirtualAlloc(static_cast<char *>(block) + oldBytes, newBytes - oldBytes, MEM_COMMIT, PAGE_READWRITE) == nullptr)
        return nullptr;
    return block;
}

void blockClose(void *block, std::size_t) {
    // MEM_RELEASE demands size zero and the base address of the reservation, and frees committed
    // and reserved pages together.
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace mlos

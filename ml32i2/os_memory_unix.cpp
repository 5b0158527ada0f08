// SPDX-License-Identifier: BSD-3-Clause
// os_memory_unix.cpp: memory for long lists on Unix: shared-memory blocks (sealed memory files whose
// descriptors pass over Unix-domain sockets), the descriptor passing itself, and anonymous blocks
// that grow with mremap, so that a list being received is never held twice.
#include "os.h"
#include "usable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace mlos {

namespace {

// Blocks from this size on are offered huge pages.
constexpr std::size_t hugeAdviceBytes = std::size_t{2} << 20;
// Control space for the descriptors of one read: a peer attaches one descriptor to a write, so a
// few slots tell a well-behaved peer from one that floods.
constexpr int maxDescriptorsPerRead = 4;

void adviseHuge(void *data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= hugeAdviceBytes) madvise(data, bytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::size_t pageSize() {
    static const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

#if defined(__SANITIZE_ADDRESS__)
#define ML_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ML_ADDRESS_SANITIZER 1
#endif
#endif

// Under the address sanitizer the process runs without an address-space limit (its shadow alone is
// terabytes), and limits are the sanitizer allocator's instead: a block that its heap would refuse
// is refused here too, so that such a build answers as a limited one does. Elsewhere the system's
// own limits apply to the mappings themselves.
bool heapWouldGrant(std::size_t bytes) {
#if defined(ML_ADDRESS_SANITIZER)
    void *probe = std::malloc(bytes);
    std::free(probe);
    return probe != nullptr;
#else
    (void)bytes;
    return true;
#endif
}

std::size_t roundToPages(std::size_t bytes) {
    const std::size_t page = pageSize();
    return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

}  // namespace

// ---- Descriptors --------------------------------------------------------------------------------

bool isLocalSocket(Socket socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0) return false;
    return address.ss_family == AF_UNIX;
}

long receiveWithDescriptors(Socket socket, void *buffer, std::size_t size, int *fds, int maxFds, int *fdCount,
                            bool *lost, int *err) {
    *fdCount = 0;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * maxDescriptorsPerRead)];
    for (;;) {
        iovec iov{buffer, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(static_cast<int>(socket), &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET || errno == ECONNABORTED) return 0;
            *err = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
            return -1;
        }
        if ((msg.msg_flags & MSG_CTRUNC) != 0) *lost = true;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (*fdCount < maxFds) {
                    fds[(*fdCount)++] = fd;
                } else {
                    close(fd);
                    *lost = true;
                }
            }
        }
        return static_cast<long>(n);
    }
}

long sendSlicesWithDescriptor(Socket socket, const Slice *slices, int count, int fd, int *err) {
    iovec iov[maxSlices];
    if (count > maxSlices) count = maxSlices;
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void *>(slices[i].data);
        iov[i].iov_len = slices[i].size;
    }
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    if (fd >= 0) {  // else plain bytes, as sendSlices sends them
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t n = sendmsg(static_cast<int>(socket), &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *err = 0;
            return 0;
        }
        *err = errno;
        return -1;
    }
}

void closeDescriptor(int fd) {
    if (fd >= 0) close(fd);
}

// ---- Shared-memory blocks -----------------------------------------------------------------------

int sharedCreate(std::size_t bytes, SharedBlock *block, int *err) {
#if defined(__linux__) && defined(MFD_ALLOW_SEALING)
    const std::size_t mapped = roundToPages(bytes);
    if (!heapWouldGrant(mapped)) {
        *err = ENOMEM;
        return -1;
    }
    const int fd = memfd_create("ml32i2-list", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
        *err = errno;
        close(fd);
        return -1;
    }
    void *data = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        *err = errno;
        close(fd);
        return -1;
    }
    adviseHuge(data, mapped);
    block->data = data;
    block->bytes = mapped;
    block->fd = fd;
    return 0;
#else
    (void)bytes;
    (void)block;
    *err = ENOSYS;
    return -1;
#endif
}

namespace {
#if defined(__linux__) && defined(F_ADD_SEALS)
constexpr int frozenSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr int requiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK;
#endif
}  // namespace

int sharedFreeze(SharedBlock *block, int *err) {
#if defined(__linux__) && defined(F_ADD_SEALS)
    if (sharedFrozen(*block)) return 0;
    // The same pages, seen through a private view: no writable shared view is left, so the seal
    // against writes takes, and writes of this process after it go to copies of its own.
    void *view = mmap(block->data, block->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, block->fd, 0);
    if (view == MAP_FAILED) {
        *err = errno;
        return -1;
    }
    if (fcntl(block->fd, F_ADD_SEALS, frozenSeals) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
#else
    (void)block;
    *err = ENOSYS;
    return -1;
#endif
}

bool sharedFrozen(const SharedBlock &block) {
#if defined(__linux__) && defined(F_GET_SEALS)
    const int seals = fcntl(block.fd, F_GET_SEALS);
    return seals >= 0 && (seals & requiredSeals) == requiredSeals;
#else
    (void)block;
    return false;
#endif
}

void sharedRelease(SharedBlock *block) {
    if (block->data != nullptr) munmap(block->data, block->bytes);
    if (block->fd >= 0) close(block->fd);
    *block = SharedBlock{};
}

int probeDescriptor() {
#if defined(__linux__) && defined(MFD_ALLOW_SEALING)
    return memfd_create("ml32i2-probe", MFD_CLOEXEC);
#else
    return -1;
#endif
}

void *sharedMapReceived(int fd, std::size_t bytes, const char **why) {
#if defined(__linux__) && defined(F_GET_SEALS)
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        *why = "the descriptor of a shared list is no memory file";
        return nullptr;
    }
    // Unsealed, the sender could still change the answer, or shrink the file under the mapping.
    if ((seals & requiredSeals) != requiredSeals) {
        *why = "the memory file of a shared list is not sealed against writes and shrinking";
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < bytes) {
        *why = "the memory file of a shared list is shorter than the list";
        return nullptr;
    }
    void *data = mmap(nullptr, roundToPages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    // Kernels before 6.7 refuse a writable private view of a file sealed against writes.
    if (data == MAP_FAILED && errno == EPERM) data = mmap(nullptr, roundToPages(bytes), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        *why = "the memory file of a shared list cannot be mapped";
        return nullptr;
    }
    adviseHuge(data, roundToPages(bytes));
    // Not populated here: a page of the view enters this process's resident set only when the
    // caller reads it, so a host that passes the answer on, or reads part of it, pays for no more.
    return data;
#else
    (void)fd;
    (void)bytes;
    *why = "shared lists are not available on this platform";
    return nullptr;
#endif
}

void sharedUnmap(void *data, std::size_t bytes) {
    if (data != nullptr) munmap(data, roundToPages(bytes));
}

// ---- Reusable shared blocks and reading a peer's memory ----------------------------------------

namespace {
#if defined(__linux__) && defined(F_ADD_SEALS)
constexpr int reusableSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
#endif
}  // namespace

int reusableCreate(std::size_t bytes, SharedBlock *block, int *err) {
#if defined(__linux__) && defined(F_ADD_SEALS)
    if (sharedCreate(bytes, block, err) != 0) return -1;
    if (fcntl(block->fd, F_ADD_SEALS, reusableSeals) != 0) {
        *err = errno;
        sharedRelease(block);
        return -1;
    }
    return 0;
#else
    (void)bytes;
    (void)block;
    *err = ENOSYS;
    return -1;
#endif
}

int reusableLend(SharedBlock *block, int *err) {
#if defined(__linux__)
    // The same pages through a private view: the file keeps what the peer was sent, and this
    // process's later writes go to copies of its own (as sharedFreeze, without the seal).
    if (mmap(block->data, block->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, block->fd, 0) == MAP_FAILED) {
        *err = errno;
        return -1;
    }
    return 0;
#else
    (void)block;
    *err = ENOSYS;
    return -1;
#endif
}

int reusableReclaim(SharedBlock *block, int *err) {
#if defined(__linux__)
    // The file's pages, writable for the next list; the private copies go. Populated at once: the
    // file's pages are in memory already, and one call maps them faster than a fault per page.
    if (mmap(block->data, block->bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, block->fd, 0) ==
        MAP_FAILED) {
        *err = errno;
        return -1;
    }
    adviseHuge(block->data, block->bytes);
    return 0;
#else
    (void)block;
    *err = ENOSYS;
    return -1;
#endif
}

std::uint64_t descriptorIdentity(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 48);
}

void *reusableMapReceived(int fd, std::size_t bytes, std::uint64_t *identity, const char **why) {
#if defined(__linux__) && defined(F_GET_SEALS)
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        *why = "the descriptor of a shared list is no memory file";
        return nullptr;
    }
    // A file that could shrink would turn a read of the view into a fault.
    if ((seals & F_SEAL_SHRINK) == 0) {
        *why = "the memory file of a reusable list is not sealed against shrinking";
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < roundToPages(bytes)) {
        *why = "the memory file of a shared list is shorter than the list";
        return nullptr;
    }
    void *data = mmap(nullptr, roundToPages(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        *why = "the memory file of a shared list cannot be mapped";
        return nullptr;
    }
    *identity = descriptorIdentity(fd);
    return data;
#else
    (void)fd;
    (void)bytes;
    (void)identity;
    *why = "shared lists are not available on this platform";
    return nullptr;
#endif
}

int probeDescriptorWith(const void *bytes, std::size_t size) {
    const int fd = probeDescriptor();
    if (fd < 0) return -1;
    const auto *p = static_cast<const unsigned char *>(bytes);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

bool readProbe(int fd, void *out, std::size_t size) {
    std::size_t done = 0;
    auto *p = static_cast<unsigned char *>(out);
    while (done < size) {
        const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int readProcessMemory(long pid, void *dest, std::uint64_t address, std::size_t bytes, int *err) {
#if defined(__linux__)
    auto *to = static_cast<unsigned char *>(dest);
    while (bytes > 0) {
        iovec local{to, bytes};
        iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), bytes};
        const ssize_t n = process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;
            return -1;
        }
        if (n == 0) {
            *err = EFAULT;
            return -1;
        }
        to += n;
        address += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::size_t>(n);
    }
    return 0;
#else
    (void)pid;
    (void)dest;
    (void)address;
    (void)bytes;
    *err = ENOSYS;
    return -1;
#endif
}

int writeProcessMemory(long pid, std::uint64_t address, const void *src, std::size_t bytes, int *err) {
#if defined(__linux__)
    iovec local{const_cast<void *>(src), bytes};
    iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), bytes};
    const ssize_t n = process_vm_writev(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(bytes)) return 0;
    *err = n < 0 ? errno : EFAULT;
    return -1;
#else
    (void)pid;
    (void)address;
    (void)src;
    (void)bytes;
    *err = ENOSYS;
    return -1;
#endif
}

void releasePages(void *data, std::size_t bytes) {
    const std::size_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = (start + page - 1) / page * page;
    const std::uintptr_t to = (start + bytes) / page * page;
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

void populatePages(void *data, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    const std::size_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(data) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    if (madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE) == 0) return;
#endif
    auto *p = static_cast<volatile unsigned char *>(data);
    for (std::size_t i = 0; i < bytes; i += pageSize()) p[i] = 0;
}

// The machine's figures, as the rest of the system reads them (platform/system/usable.h).
std::uint64_t availableMemoryBytes() { return usable::memoryBytes(); }

int usableCpus() { return usable::cpus(); }

// ---- Growable anonymous blocks ------------------------------------------------------------------

void *blockOpen(std::size_t bytes, std::size_t) {
    const std::size_t mapped = roundToPages(bytes);
    if (!heapWouldGrant(mapped)) return nullptr;
    void *data = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    adviseHuge(data, mapped);
    return data;
}

void *blockGrow(void *block, std::size_t oldBytes, std::size_t newBytes, std::size_t) {
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
    const std::size_t from = roundToPages(oldBytes);
    const std::size_t to = roundToPages(newBytes);
    if (to <= from) return block;
    if (!heapWouldGrant(to)) return nullptr;
    // The kernel moves the page tables: the pages that hold data are never copied.
    void *data = mremap(block, from, to, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) return nullptr;
    adviseHuge(data, to);
    return data;
#else
    void *data = blockOpen(newBytes, newBytes);
    if (data == nullptr) return nullptr;
    std::memcpy(data, block, oldBytes);
    blockClose(block, oldBytes);
    return data;
#endif
}

void blockClose(void *block, std::size_t bytes) {
    if (block != nullptr) munmap(block, roundToPages(bytes));
}

}  // namespace mlos

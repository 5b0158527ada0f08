// SPDX-License-Identifier: BSD-3-Clause
// key_unix.cpp: the primitives of keyed links on Unix: the kernel's random source (getrandom),
// HMAC-SHA256, wiping and constant-time comparison from libsodium, and the owner-only check of a
// key file.
#include "key.h"

#include <cstdint>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mlkey {

namespace {
// Supplies the random bytes, HMAC, key file reading, wiping and comparison that the key exchange
// is built on. randomBytes and readPrivateFile loop over partial reads and leave a text in problem
// when they fail, while hmacSha256 only returns false. readPrivateFile opens the file first and
// then checks and reads through that one descriptor, so the file that was checked is the file that
// is read.
constexpr mode_t ownerReadWrite = 0600;
constexpr mode_t ownerRead = 0400;
constexpr mode_t permissionBits = 07777;  // with set-user, set-group and sticky
}  // namespace

bool randomBytes(void *buffer, std::size_t size, char *problem) {
    auto *out = static_cast<unsigned char *>(buffer);
    std::size_t got = 0;
    while (got < size) {
        // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop. With
        // flags 0 it blocks until the kernel's source has been seeded.
        const ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A count of 0 is treated as a failure too, so the loop cannot spin without progress.
        if (n <= 0) {
            std::snprintf(problem, problemBytes, "the system's random source failed: %s", std::strerror(errno));
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool hmacSha256(const Key &key, const mlos::Slice *pieces, int count, unsigned char out[proofBytes]) {
    static_assert(crypto_auth_hmacsha256_BYTES == proofBytes, "an HMAC-SHA256 is 32 bytes");
    // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure. The result
    // is kept, so a failure lasts for the life of the process.
    static const bool ready = sodium_init() >= 0;  // once per process, safe from any thread
    if (!ready) return false;
    crypto_auth_hmacsha256_state state;
    bool ok = crypto_auth_hmacsha256_init(&state, key.bytes, keyBytes) == 0;
    // The pieces are hashed back to back with nothing between them, and the first failure stops
    // the loop.
    for (int i = 0; ok && i < count; ++i)
        ok = crypto_auth_hmacsha256_update(&state, static_cast<const unsigned char *>(pieces[i].data),
                                           pieces[i].size) == 0;
    ok = ok && crypto_auth_hmacsha256_final(&state, out) == 0;
    // The state is derived from the key, so it is wiped on failure as well.
    sodium_memzero(&state, sizeof state);
    return ok;
}

bool readPrivateFile(const char *path, char *content, std::size_t *length, char *problem) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the file type is
    // checked afterwards.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::snprintf(problem, problemBytes, "the key file %s: %s", path, std::strerror(errno));
        return false;
    }
    struct stat info {};
    const char *wrong = nullptr;
    const char *separator = " ";  // ": " before the system's text
    // The first check that fails decides the message. Mode 0640 stops at the group and other bits;
    // 0700 passes those but is neither 0600 nor 0400, so the last check refuses it.
    if (fstat(fd, &info) != 0)
        wrong = std::strerror(errno), separator = ": ";
    else if (!S_ISREG(info.st_mode))
        wrong = "is not a regular file";
    else if (info.st_uid != geteuid())
        wrong = "belongs to another user";
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        wrong = "may be read or changed by other users (chmod 600 it)";
    else if ((info.st_mode & permissionBits) != ownerReadWrite && (info.st_mode & permissionBits) != ownerRead)
        wrong = "must have mode 0600 or 0400 (chmod 600 it)";
    // The negative size is tested before the cast, which would turn it into a huge unsigned
    // number.
    bool tooLarge =
        wrong == nullptr && (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxKeyFileBytes);
    // The whole file, read to its end: a file that grew since fstat is refused as well.
    std::size_t got = 0;
    while (wrong == nullptr && !tooLarge) {
        const ssize_t n = read(fd, content + got, maxKeyFileBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is taken here because the close below may change errno.
            wrong = std::strerror(errno), separator = ": ";
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // With the buffer full, another read into it would ask for 0 bytes and look like the end
        // of the file. One byte read elsewhere tells the difference: a file of exactly 1024 bytes
        // passes, one of 1025 is refused.
        if (got == maxKeyFileBytes) {
            char more = 0;
            const ssize_t extra = read(fd, &more, 1);
            tooLarge = extra != 0;
            break;
        }
    }
    close(fd);
    if (wrong != nullptr || tooLarge) {
        // Part of a key may have been read before the refusal, so the whole buffer is wiped.
        wipe(content, maxKeyFileBytes);
        if (tooLarge)
            std::snprintf(problem, problemBytes, "the key file %s is larger than a key file may be (%zu bytes)", path,
                          maxKeyFileBytes);
        else
            std::snprintf(problem, problemBytes, "the key file %s%s%s", path, separator, wrong);
        return false;
    }
    *length = got;
    return true;
}

void wipe(void *memory, std::size_t size) { sodium_memzero(memory, size); }

// sodium_memcmp reports only equal or not equal, without an ordering as memcmp has.
bool sameBytes(const unsigned char *a, const unsigned char *b, std::size_t size) {
    return sodium_memcmp(a, b, size) == 0;
}

}  // namespace mlkey

// key_unix.cpp: the primitives of keyed links on Unix: the kernel's random source (getrandom),
// HMAC-SHA256, wiping and constant-time comparison from libsodium, and the owner-only check of a
// key file.
#include "key.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mlkey {

// getrandom may return fewer bytes than asked, so the loop goes on from got until the buffer is
// full. On false the buffer may be partly filled and must not be used.
bool randomBytes(void *buffer, std::size_t size, std::string *problem) {
    auto *out = static_cast<unsigned char *>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *problem = std::string("the system's random source failed: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The pieces are hashed as one run of bytes with nothing between them: "ab","c" gives the same
// result as "a","bc". A caller that needs the boundaries to count must put them into the data. On
// false, out holds no usable proof.
bool hmacSha256(const Key &key, const mlos::Slice *pieces, int count, unsigned char out[proofBytes]) {
    static_assert(crypto_auth_hmacsha256_BYTES == proofBytes, "an HMAC-SHA256 is 32 bytes");
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. That failure is remembered, and later calls fail too.
    static const bool ready = sodium_init() >= 0;  // once per process, safe from any thread
    if (!ready) return false;
    crypto_auth_hmacsha256_state state;
    bool ok = crypto_auth_hmacsha256_init(&state, key.bytes, keyBytes) == 0;
    for (int i = 0; ok && i < count; ++i)
        ok = crypto_auth_hmacsha256_update(&state, static_cast<const unsigned char *>(pieces[i].data),
                                           pieces[i].size) == 0;
    ok = ok && crypto_auth_hmacsha256_final(&state, out) == 0;
    // The state is derived from the key, so it is wiped on the failure paths as well.
    sodium_memzero(&state, sizeof state);
    return ok;
}

bool readPrivateFile(const char *path, std::string *content, std::string *problem) {
    const std::string name = std::string("the key file ") + path;
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer, before the file type can be
    // checked. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *problem = name + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // The checks ask the open descriptor, not the path, so the file that is checked is the file
    // that is read, even if the path is replaced meanwhile.
    bool ok = fstat(fd, &info) == 0;
    if (!ok)
        *problem = name + ": " + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        *problem = name + " is not a regular file", ok = false;
    else if (info.st_uid != geteuid())
        *problem = name + " belongs to another user", ok = false;
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        *problem = name + " may be read or changed by other users (chmod 600 it)", ok = false;
    char buffer[maxKeyFileBytes];
    ssize_t n = 0;
    if (ok) {
        n = read(fd, buffer, sizeof buffer);
        if (n < 0) *problem = name + ": " + std::strerror(errno), ok = false;
    }
    close(fd);
    if (ok) content->assign(buffer, static_cast<std::size_t>(n));
    // The stack copy is wiped whether or not the read succeeded; the copy in content is left to
    // the caller.
    wipe(buffer, sizeof buffer);
    return ok;
}

void wipe(void *memory, std::size_t size) { sodium_memzero(memory, size); }

bool sameBytes(const unsigned char *a, const unsigned char *b, std::size_t size) {
    return sodium_memcmp(a, b, size) == 0;
}

}  // namespace mlkey

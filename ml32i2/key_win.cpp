// SPDX-License-Identifier: BSD-3-Clause
// key_win.cpp: the primitives of keyed links on Windows, from the system's own cryptography
// provider (CNG): BCryptGenRandom for keys and nonces, its HMAC-SHA256 for the proofs. No key files:
// their owner-only check would need the file's access list, so a key comes from ML32I2_KEY there.
#include "key.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstring>

namespace mlkey {

namespace {

constexpr std::size_t maxRandomChunk = 1u << 20;  // BCryptGenRandom takes a ULONG count

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool randomBytes(void *buffer, std::size_t size, char *problem) {
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const std::size_t chunk = size < maxRandomChunk ? size : maxRandomChunk;
        const NTSTATUS status =
            BCryptGenRandom(nullptr, out, static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!succeeded(status)) {
            std::snprintf(problem, problemBytes, "the system's random source failed (status 0x%lx)",
                          static_cast<unsigned long>(status));
            return false;
        }
        out += chunk;
        size -= chunk;
    }
    return true;
}

bool hmacSha256(const Key &key, const mlos::Slice *pieces, int count, unsigned char out[proofBytes]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = succeeded(
        BCryptCreateHash(algorithm, &hash, nullptr, 0, const_cast<PUCHAR>(key.bytes), static_cast<ULONG>(keyBytes), 0));
    for (int i = 0; ok && i < count; ++i)
        ok = succeeded(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void *>(pieces[i].data)),
                                      static_cast<ULONG>(pieces[i].size), 0));
    if (ok) ok = succeeded(BCryptFinishHash(hash, out, static_cast<ULONG>(proofBytes), 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

bool readPrivateFile(const char *path, char *, std::size_t *, char *problem) {
    std::snprintf(problem, problemBytes, "the key file %s is not read on Windows: give the key in %s", path,
                  keyVariable);
    return false;
}

void wipe(void *memory, std::size_t size) { SecureZeroMemory(memory, size); }

bool sameBytes(const unsigned char *a, const unsigned char *b, std::size_t size) {
    volatile unsigned char differ = 0;
    for (std::size_t i = 0; i < size; ++i) differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
    return differ == 0;
}

}  // namespace mlkey

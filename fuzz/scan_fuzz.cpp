// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: MLScanString on arbitrary command lines, and the round trip of MLQuoteArguments:
// arguments that fit the slots and the buffer are quoted into one line that splits back into
// exactly the same arguments. The argument slots and the text buffer are
// heap blocks of exactly the sizes given (the first input byte picks 1 to 32 slots, the buffer has its
// documented size), so a write past either is caught; every stored argument must lie inside the
// buffer and end there, and the past-last pointer must follow the last one stored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ml32i2.h"
#include "ml32i2_cmdline.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "scan_fuzz: %s\n", what);
    std::abort();
}

// Checks what one MLScanString call left behind in its slots and buffer.
void checkScan(char **slots, int slotCount, char **pastLast, int stored, const char *buffer) {
    if (stored < 0 || stored > slotCount) fail("argument count out of range");
    if (pastLast != slots + stored) fail("past-last pointer does not follow the last argument");
    for (int i = 0; i < stored; ++i) {
        const char *arg = slots[i];
        if (arg < buffer || arg >= buffer + ML_SCAN_BUFFER_BYTES) fail("argument outside the buffer");
        const void *end = std::memchr(arg, '\0', static_cast<std::size_t>(buffer + ML_SCAN_BUFFER_BYTES - arg));
        if (end == nullptr) fail("argument not terminated inside the buffer");
    }
}

constexpr std::size_t quotedBytes = 8192;  // room for ML_SCAN_BUFFER_BYTES of the worst quoting
constexpr std::uint8_t roundTripFlag = 0x80;

// Splits one scanned line, checks it, and returns the arguments as texts.
std::vector<std::string> scan(const std::string &line, int slotCount) {
    std::unique_ptr<char *[]> slots(new char *[static_cast<std::size_t>(slotCount)]);
    std::unique_ptr<char[]> buffer(new char[ML_SCAN_BUFFER_BYTES]);
    std::memset(buffer.get(), 0x5a, ML_SCAN_BUFFER_BYTES);
    char **pastLast = slots.get() + slotCount;
    char *commandLine = const_cast<char *>(line.c_str());
    char *bufferStart = buffer.get();
    const int stored = MLScanString(slots.get(), &pastLast, &commandLine, &bufferStart);
    checkScan(slots.get(), slotCount, pastLast, stored, buffer.get());
    return std::vector<std::string>(slots.get(), slots.get() + stored);
}

// The input's bytes as arguments, split at NUL bytes; quoted, then split back.
void roundTrip(const std::uint8_t *data, std::size_t size, int slotCount) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[i]));
    }
    std::size_t textBytes = 0;
    std::vector<char *> argv;
    for (auto &a : args) {
        textBytes += a.size() + 1;
        argv.push_back(a.data());
    }
    std::unique_ptr<char[]> quoted(new char[quotedBytes]);
    const int length = MLQuoteArguments(argv.data(), static_cast<int>(argv.size()), quoted.get(), quotedBytes);
    if (length < 0) {
        if (quoted[0] != '\0') fail("a quoting that did not fit left text behind");
        return;
    }
    if (static_cast<std::size_t>(length) >= quotedBytes ||
        std::strlen(quoted.get()) != static_cast<std::size_t>(length))
        fail("quoted length does not match the text");
    const std::vector<std::string> back = scan(quoted.get(), slotCount);
    const bool fits = args.size() <= static_cast<std::size_t>(slotCount) && textBytes <= ML_SCAN_BUFFER_BYTES;
    if (fits && back != args) fail("quoted arguments do not split back into the same arguments");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const int slotCount = 1 + data[0] % ML_SCAN_MAX_ARGUMENTS;
    if (data[0] & roundTripFlag) {
        roundTrip(data + 1, size - 1, slotCount);
        return 0;
    }
    // The command line is a C string: it ends at the input's end or its first NUL.
    scan(std::string(reinterpret_cast<const char *>(data + 1), size - 1), slotCount);
    return 0;
}

// Fuzz target: MLScanString on arbitrary command lines. The argument slots and the text buffer are
// heap blocks of exactly the sizes given (the first input byte picks 1 to 32 slots, the buffer has its
// documented size), so a write past either is caught; every stored argument must lie inside the
// buffer and end there, and the past-last pointer must follow the last one stored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ml32i2.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const int slotCount = 1 + data[0] % ML_SCAN_MAX_ARGUMENTS;
  // The command line is a C string: it ends at the input's end or its first NUL.
  const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  std::unique_ptr<char *[]> slots(new char *[static_cast<std::size_t>(slotCount)]);
  std::unique_ptr<char[]> buffer(new char[ML_SCAN_BUFFER_BYTES]);
  std::memset(buffer.get(), 0x5a, ML_SCAN_BUFFER_BYTES);

  char **pastLast = slots.get() + slotCount;
  char *commandLine = const_cast<char *>(line.c_str());
  char *bufferStart = buffer.get();
  const int stored = MLScanString(slots.get(), &pastLast, &commandLine, &bufferStart);
  checkScan(slots.get(), slotCount, pastLast, stored, buffer.get());
  return 0;
}

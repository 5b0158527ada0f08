// SPDX-License-Identifier: BSD-3-Clause
// harness.h: what the reliability tests share: where the programs are, the answers that the core
// computes for a call (bit for bit what a program must send), a look at a running program's resident
// memory and open descriptors, and a process launched over a raw socket that the test speaks itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace reliability {

// Paths of the programs under test and of the test's own helper programs (set by CMake).
std::string inverseProgram();
std::string qformProgram();
std::string limitExecProgram();
std::string dyingServerProgram();
std::string linkhostProgram();

// Whether this build runs under the sanitizers: memory figures and limits mean something else there.
bool sanitizedBuild();

// The answer that toeplitz_inverse must give for TrenchM[r, eps]: n*n + 1 reals.
std::vector<double> expectedInverse(const std::vector<double> &r, double eps);
// The answer that toeplitz_qform must give for TrenchQFM[r, z, eps]: three reals.
std::vector<double> expectedQForm(const std::vector<double> &r, const std::vector<double> &z, double eps);

// A first row of order n whose matrix is well conditioned (r[k] = decay^k), with a little variety.
std::vector<double> decayingRow(int n, double decay);

// The arguments of a call as the host sends them.
host::Expr realList(const std::vector<double> &values);
// Whether a reply is exactly that list of reals (bit for bit) / the symbol $Failed.
bool isRealList(const host::Expr &reply, const std::vector<double> &values, std::string &why);
bool isFailed(const host::Expr &reply);

// A running process's resident memory in KiB and its open descriptors; -1 when unreadable.
long residentKiB(long pid);
long openDescriptors(long pid);

// Waits up to limitMs for pid to end; true with its exit value (128 + signal for a signal).
bool waitExit(pid_t pid, int limitMs, int &exitValue);

// A program launched with the link arguments of an inherited socket whose other end the test holds
// as a plain descriptor, for bytes that no well-behaved host would send.
struct RawProgram {
    pid_t pid = -1;
    int fd = -1;  // the test's end: blocking, close-on-exec
};
bool launchRaw(const std::vector<std::string> &command, RawProgram &program, std::string &error);
// The same over loopback TCP: the test listens on 127.0.0.1 port 0 and the program connects to it.
bool launchRawTcp(const std::vector<std::string> &command, RawProgram &program, std::string &error);
// Closes the test's end (when still open), then waits for the exit value; kills it after limitMs.
bool finishRaw(RawProgram &program, int limitMs, int &exitValue);

// Writes all bytes (false when the peer is gone). Reads whatever comes until the peer closes
// (*closed true) or limitMs passes; keeps the bytes when asked.
bool writeAll(int fd, const void *bytes, std::size_t size);
std::size_t drainFor(int fd, int limitMs, std::vector<std::uint8_t> *keep = nullptr, bool *closed = nullptr);

// ---- The deadline of each test (deadline.cpp) ------------------------------------------------------
// Every test has testDeadlineSeconds, below the TIMEOUT that tests/reliability/CMakeLists.txt gives it:
// a test still running then writes on stderr which test ran out of time and what the harness was
// waiting for, kills the raw program it had launched, and ends the process with exit value 1, rather
// than leaving CTest's time-out without a word.
constexpr int testDeadlineSeconds = 270;
// What the harness is waiting for (copied, cut to a short text) and the raw program it has launched,
// as the deadline's message reads them: currentActivity() is NUL-terminated at every moment.
void noteActivity(const char *what, const std::string &detail = "");
const char *currentActivity();
pid_t currentRawProgram();

}  // namespace reliability

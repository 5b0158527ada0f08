// SPDX-License-Identifier: BSD-3-Clause
// harness.cpp: the shared pieces of the reliability tests (see harness.h).
#include "tests/reliability/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/toeplitz.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int pollSliceMs = 50;             // one wait of a polling loop
constexpr std::size_t activityBytes = 240;  // the deadline's note of what the harness waits for
constexpr int killReapLimitMs = 10000;      // for a killed process to be reaped
// Buffer size for one recv in drainFor: 1 << 16 is 65536 bytes.
constexpr std::size_t drainChunk = 1 << 16;

int elapsedMs(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::vector<double> zeros(std::size_t n) { return std::vector<double>(n, 0.0); }

// Written by the test's thread, read by the deadline's signal handler on the same thread: the last byte
// is never written, so the text ends within the buffer however far a note had got.
char activity[activityBytes + 1] = "starting the test";
// -1 means that no raw program is running. Both launch functions store the pid and finishRaw puts
// -1 back.
std::atomic<pid_t> rawProgram{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the deadline's handler reads the pid");

}  // namespace

void noteActivity(const char *what, const std::string &detail) {
    // snprintf writes at most 240 bytes with its NUL, so a note is cut after 239 characters. The
    // separating space appears only when there is a detail.
    std::snprintf(activity, activityBytes, "%s%s%s", what, detail.empty() ? "" : " ", detail.c_str());
}

const char *currentActivity() { return activity; }

pid_t currentRawProgram() { return rawProgram.load(); }

std::string inverseProgram() { return TL_INVERSE_PROGRAM; }
std::string qformProgram() { return TL_QFORM_PROGRAM; }
std::string limitExecProgram() { return TL_LIMIT_EXEC_PROGRAM; }
std::string dyingServerProgram() { return TL_DYING_SERVER_PROGRAM; }
std::string linkhostProgram() { return TL_LINKHOST_PROGRAM; }

bool sanitizedBuild() {
#if defined(TL_SANITIZED)
    return true;
#else
    return false;
#endif
}

// The answers as the programs form them, from the same functions of the core.
std::vector<double> expectedInverse(const std::vector<double> &r, double eps) {
    const int n = static_cast<int>(r.size());
    // One slot more than the matrix needs: the last holds the function's return value as a real.
    // For a row of 2 values that makes 5 slots, with the return value at index 4.
    std::vector<double> answer = zeros(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) + 1);
    answer.back() = static_cast<double>(toeplitzInverse(r.data(), n, eps, answer.data()));
    return answer;
}

std::vector<double> expectedQForm(const std::vector<double> &r, const std::vector<double> &z, double eps) {
    std::vector<double> answer = zeros(3);
    // The function fills slots 0 and 1 through the pointers, and its return value goes into slot
    // 2.
    answer[2] = static_cast<double>(toeplitzQuadraticForm(r.data(), static_cast<int>(r.size()), z.data(),
                                                          static_cast<int>(z.size()), eps, &answer[0], &answer[1]));
    return answer;
}

std::vector<double> decayingRow(int n, double decay) {
    std::vector<double> r(static_cast<std::size_t>(n));
    double v = 1.0;
    for (auto &x : r) {
        // Stored before it is multiplied, so the first element is 1: n = 3 with decay 0.5 gives 1,
        // 0.5, 0.25. n must not be negative, as it is cast to an unsigned size.
        x = v;
        v *= decay;
    }
    return r;
}

host::Expr realList(const std::vector<double> &values) {
    std::vector<host::Expr> items;
    items.reserve(values.size());
    for (const double v : values) items.push_back(host::makeReal(v));
    return host::makeList(std::move(items));
}

bool isRealList(const host::Expr &reply, const std::vector<double> &values, std::string &why) {
    if (!host::isList(reply)) {
        why = "reply is not a list: " + host::toText(reply).substr(0, 200);
        return false;
    }
    // Checked before the loop, which takes its bound from values and so relies on both lengths
    // being equal.
    if (host::length(reply) != values.size()) {
        why =
            "reply has " + std::to_string(host::length(reply)) + " elements, expected " + std::to_string(values.size());
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const host::Expr e = host::elementAt(reply, i);
        // memcmp compares bit patterns, which == would not: 0.0 and -0.0 differ here, while two
        // NaNs with the same bits match. An element of another type fails even if its value is
        // equal.
        if (e.type != host::ExprType::real || std::memcmp(&e.real, &values[i], sizeof(double)) != 0) {
            why =
                "element " + std::to_string(i) + " is " + host::toText(e) + ", expected " + host::formatReal(values[i]);
            return false;
        }
    }
    return true;
}

bool isFailed(const host::Expr &reply) { return reply.type == host::ExprType::symbol && reply.text == "$Failed"; }

// Scans the status text for the VmRSS line; strtol skips the blanks after the 6-character label
// and stops at the unit. If the file cannot be opened or has no such line, the loop runs out and
// gives -1.
long residentKiB(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Counts the entries of the process's fd directory, leaving out "." and "..". When pid is the
// calling process, the descriptor that opendir holds is counted too.
long openDescriptors(long pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// Polls with WNOHANG, and success also reaps the child, so pid must be an unreaped child of this
// process. The limit is tested after waitpid, so even a limit of 0 notices a child that has
// already ended. On false, exitValue is left as it was.
bool waitExit(pid_t pid, int limitMs, int &exitValue) {
    const auto start = Clock::now();
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            exitValue = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // An error such as ECHILD cannot clear by waiting, so it ends the wait at once instead of
        // using up the limit.
        if (got < 0 && errno != EINTR) return false;
        if (elapsedMs(start) >= limitMs) return false;
        // No event to wait on for a child's end without a handler: short sleeps, bounded by the limit.
        poll(nullptr, 0, 5);
    }
}

namespace {

constexpr int acceptLimitMs = 30000;  // for a launched program to connect back

// Takes args by value because argv points into its strings, and builds argv before the fork
// because allocating in the child is not async-signal-safe. Close-on-exec is cleared for keepFd in
// the child only. A failed exec is not reported here: it shows later as exit value 127.
pid_t spawn(std::vector<std::string> args, int keepFd) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        execv(argv[0], argv.data());
        // _exit rather than exit: the child must not run the test's exit handlers or flush its
        // copied stdio buffers.
        _exit(127);
    }
    return pid;
}

}  // namespace

bool launchRaw(const std::vector<std::string> &command, RawProgram &program, std::string &error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    noteActivity("launching over an inherited socket:", command.empty() ? "" : command.back());
    std::vector<std::string> args = command;
    for (const char *a : {"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname"}) args.emplace_back(a);
    // The number stays valid in the program because fork copies the descriptor table and spawn
    // keeps this descriptor open across exec.
    args.push_back(std::to_string(ends[1]));
    const pid_t pid = spawn(args, ends[1]);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    // The program must hold the only copy of its end; with one open here, drainFor would never see
    // the link close.
    close(ends[1]);
    program.pid = pid;
    program.fd = ends[0];
    rawProgram = pid;
    return true;
}

bool launchRawTcp(const std::vector<std::string> &command, RawProgram &program, std::string &error) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free port, which getsockname then reads back. Listening
    // starts before the program is spawned, so its connect cannot arrive too early.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        error = std::string("cannot listen on loopback: ") + std::strerror(errno);
        if (listener >= 0) close(listener);
        return false;
    }
    std::vector<std::string> args = command;
    for (const char *a : {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname"}) args.emplace_back(a);
    args.push_back("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const pid_t pid = spawn(args, -1);
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(listener);
        return false;
    }
    // Stored before the wait below, so that the pid is already known to the deadline while the
    // program has yet to connect.
    rawProgram = pid;
    noteActivity("waiting for the program to connect back over TCP:", command.empty() ? "" : command.back());
    pollfd p{listener, POLLIN, 0};
    const int fd = poll(&p, 1, acceptLimitMs) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    // Filled in even when no connection came, because finishRaw needs the pid to reap the program.
    program.pid = pid;
    program.fd = fd;
    if (fd < 0) {
        error = "the program did not connect";
        int ignored = 0;
        // A limit of 0 gives no grace: a program still running is killed at once.
        finishRaw(program, 0, ignored);
        return false;
    }
    return true;
}

bool finishRaw(RawProgram &program, int limitMs, int &exitValue) {
    // Closing first lets the program see the end of its link, so that it can end by itself within
    // the limit.
    if (program.fd >= 0) close(program.fd);
    program.fd = -1;
    // Also guards the kill below, where a pid of 0 or -1 would signal a whole group of processes.
    // A second call stops here, since the first resets pid.
    if (program.pid <= 0) return false;
    noteActivity("waiting for the raw program's end after closing its link");
    const bool ended = waitExit(program.pid, limitMs, exitValue);
    if (!ended) {
        kill(program.pid, SIGKILL);
        int ignored = 0;
        // Reaps the killed process into a throwaway variable, so the caller's exitValue never
        // shows the harness's own SIGKILL.
        waitExit(program.pid, killReapLimitMs, ignored);
    }
    program.pid = -1;
    rawProgram = -1;
    noteActivity("between raw programs");
    return ended;
}

bool writeAll(int fd, const void *bytes, std::size_t size) {
    noteActivity("writing to the raw program:", std::to_string(size) + " bytes");
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test. send may take only part: if it takes 65536 of 100000 bytes, the loop goes
        // on with 34464. There is no time limit, so a peer that stops reading can block this.
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t drainFor(int fd, int limitMs, std::vector<std::uint8_t> *keep, bool *closed) {
    noteActivity("reading what the raw program sends until it closes, for up to", std::to_string(limitMs) + " ms");
    const auto start = Clock::now();
    if (closed != nullptr) *closed = false;
    std::size_t total = 0;
    std::vector<std::uint8_t> chunk(drainChunk);
    for (;;) {
        const int left = limitMs - elapsedMs(start);
        if (left <= 0) return total;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices but never past the limit: with 120 ms left, the waits are at most 50, 50
        // and 20 ms.
        const int ready = poll(&p, 1, std::min(left, pollSliceMs));
        if (ready < 0 && errno != EINTR) return total;
        // Covers both an elapsed slice and an interrupted poll; either way the time left is worked
        // out afresh.
        if (ready <= 0) continue;
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the peer's orderly close; a receive error such as a reset is reported as closed
        // too.
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            return total;
        }
        total += static_cast<std::size_t>(n);
        // Appends just the n bytes received, after whatever keep already holds; total counts them
        // even when keep is null.
        if (keep != nullptr) keep->insert(keep->end(), chunk.begin(), chunk.begin() + n);
    }
}

}  // namespace reliability

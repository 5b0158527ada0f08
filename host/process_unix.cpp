// SPDX-License-Identifier: BSD-3-Clause
// process_unix.cpp: processes on POSIX systems: posix_spawn with a clean set of descriptors, the
// signal that kills, the names of signals; waiting and the program search are the link library's.
// Also the resolver and the wiping of keys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "host/process.h"
#include "ml32i2.h"

// Starts, awaits and kills child processes, and turns requests to end into a flag that the host
// can poll. The signal handler sets requested and writes a byte to the wake pipe, waitForInput
// wakes on that byte, and clearStopRequest takes both back; catchStopRequests has to run first for
// any of this to work. A Process goes from spawn to wait, which records the end once, and kill
// relies on wait for the reaping.
extern char **environ;

namespace host {
namespace {

constexpr int killWaitMs = 5000;  // for a killed program to be reaped
constexpr int pathBytes = PATH_MAX;
constexpr int signalBase = 128;  // exit value of a process ended by a signal: 128 + its number

// The first request to end, the program to kill on a second one, and a pipe that wakes a wait for
// input: all that the handler touches, each written whole.
volatile sig_atomic_t requested = 0;
volatile sig_atomic_t guarded = 0;
int wake[2] = {-1, -1};

void onStopSignal(int number) {
    // The handler can interrupt code that is about to read errno, so it gets its old value back.
    const int saved = errno;
    if (requested != 0) {
        // The second request: no more waiting, but the program does not outlive us.
        const pid_t program = static_cast<pid_t>(guarded);
        // Zero means that nothing is guarded; kill with a pid of 0 would signal our whole process
        // group.
        if (program > 0) {
            ::kill(program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        }
        ::_exit(signalBase + number);
    }
    // Set before the byte is written, so that a wait woken by the pipe finds the request.
    requested = number;
    if (wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace

void catchStopRequests() {
    // Nonblocking, so that a full pipe cannot stall the handler and clearStopRequest can read
    // until nothing is left; close-on-exec keeps the pipe from launched programs. Without a pipe,
    // requests are still recorded.
    if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns, and the caller looks at the request
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

int stopRequest() { return static_cast<int>(requested); }

void clearStopRequest() {
    char bytes[16];
    // Leftover bytes would keep waking waitForInput after the request was forgotten.
    if (wake[0] >= 0)
        while (::read(wake[0], bytes, sizeof bytes) > 0) {}
    requested = 0;
}

void guardProcess(long id) { guarded = static_cast<sig_atomic_t>(id); }

int closeStopRequests() {
    sigset_t stops, pending;
    sigemptyset(&stops);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, number);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);  // from here a request waits, and is looked at below
    // A request that came before the block has run the handler; a later one stays pending and is
    // found by sigpending. With several pending, SIGTERM is reported first. The signals stay
    // blocked on return.
    if (requested != 0) return static_cast<int>(requested);
    if (::sigpending(&pending) == 0)
        for (const int number : {SIGTERM, SIGINT, SIGHUP})
            if (sigismember(&pending, number) == 1) return number;
    return 0;
}

bool waitForInput(int fd) {
    for (;;) {
        if (requested != 0) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Without a pipe only fd is watched, and a signal ends the wait through EINTR.
        const int n = ::poll(fds, wake[0] >= 0 ? 2 : 1, -1);
        // Looked at again, because the request may have come during the poll; it wins over input
        // that is ready too.
        if (requested != 0) return false;
        if (n < 0 && errno != EINTR) return true;  // the read that follows reports the failure
        if (n > 0 && fds[0].revents != 0) return true;
    }
}

std::string executableFolder() {
    char self[pathBytes];
    // readlink adds no terminating zero, so one byte is left for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    const char *slash = std::strrchr(self, '/');
    if (slash == nullptr) return "";
    return std::string(self, static_cast<std::size_t>(slash - self));
}

bool Process::spawn(const std::vector<std::string> &words, Process &out, std::string &error, const std::string &linkKey,
                    bool ownGroup) {
    if (words.empty()) {
        error = "no program given";
        return false;
    }
    // argv needs writable strings, and words is const. copies must not change after the pointers
    // are taken.
    std::vector<std::string> copies = words;
    std::vector<char *> argv;
    for (std::string &w : copies) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The key goes to this child alone, in place of any key this process was given.
    const std::string keyPrefix = std::string(ML_KEY_VARIABLE) + "=";
    const std::string keyFilePrefix = std::string(ML_KEY_FILE_VARIABLE) + "=";
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, keyPrefix.c_str(), keyPrefix.size()) != 0 &&
            std::strncmp(*e, keyFilePrefix.c_str(), keyFilePrefix.size()) != 0)
            envp.push_back(*e);
    std::string keyEntry = linkKey.empty() ? std::string() : keyPrefix + linkKey;
    // Wipes the key text on every way out of this function; declared after keyEntry, so it runs
    // while the string still exists.
    struct Forget {
        std::string &text;
        ~Forget() { explicit_bzero(text.data(), text.size()); }
    } forget{keyEntry};
    if (!keyEntry.empty()) envp.push_back(keyEntry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        error = "out of memory";
        return false;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Closes descriptors from 3 up in the child and leaves 0 to 2; glibc has this call from 2.34
    // on.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        error = "out of memory";
        return false;
    }
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno.
        error = std::strerror(rc);
        return false;
    }
    out = Process(static_cast<long>(pid));
    return true;
}

bool Process::wait(int limitMs) {
    // An ended process is not waited for again: it was reaped, and its id may belong to another
    // process by now.
    if (processId == 0 || hasEnded) return hasEnded;
    int value = -1;
    if (MLWaitProcess(processId, limitMs, &value) != 0) {
        hasEnded = true;
        endValue = value;
        endTime = Clock::now();
    }
    return hasEnded;
}

void Process::kill() {
    if (processId == 0 || hasEnded) return;
    ::kill(static_cast<pid_t>(processId), SIGKILL);
    // Waits so that the killed program is reaped and its exit value recorded, if it ends within
    // the limit.
    wait(killWaitMs);
}

bool findProgram(const std::string &program, std::string &path, std::string &error, const std::string &firstFolder) {
    if (program.empty()) {
        error = "no program given";
        return false;
    }
    // A name with a slash is a path already and skips the first folder. What is found there must
    // be a regular file, since folders carry the execute permission too.
    if (program.find('/') == std::string::npos && !firstFolder.empty()) {
        const std::string beside = firstFolder + "/" + program;
        struct stat st {};
        if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(beside.c_str(), X_OK) == 0) {
            path = beside;
            return true;
        }
    }
    char found[pathBytes];
    switch (MLFindProgram(program.c_str(), found, sizeof found)) {
    case ML_PROGRAM_FOUND: path = found; return true;
    case ML_PROGRAM_NO_FILE: error = "cannot launch " + program + ": no such file"; return false;
    case ML_PROGRAM_NOT_EXECUTABLE: error = "cannot launch " + program + ": not an executable file"; return false;
    case ML_PROGRAM_NOT_ON_PATH:
        error = "cannot launch " + program + ": no such program " +
                (firstFolder.empty() ? std::string() : "in " + firstFolder + " or ") + "on PATH";
        return false;
    default: error = "cannot launch " + program + ": its path is too long"; return false;
    }
}

std::string describeExitValue(int value) {
    constexpr int lastSignal = 64;
    // 139 is 128 + 11 and gives signal 11; 128 itself and values above 192 are reported as plain
    // exit values.
    if (value > signalBase && value <= signalBase + lastSignal) {
        const int number = value - signalBase;
        const char *text = ::strsignal(number);
        return "died of signal " + std::to_string(number) + (text != nullptr ? std::string(" (") + text + ")" : "");
    }
    return "ended with exit value " + std::to_string(value);
}

bool resolveIPv4(const std::string &host, std::string &dotted, bool &loopback, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = ::gai_strerror(rc != 0 ? rc : EAI_NONAME);
        return false;
    }
    // Copied out before freeaddrinfo releases the list.
    const in_addr a = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    constexpr unsigned loopbackNet = 127;
    loopback = (ntohl(a.s_addr) >> 24) == loopbackNet;
    dotted = text;
    return true;
}

void wipe(void *memory, std::size_t size) { explicit_bzero(memory, size); }

}  // namespace host

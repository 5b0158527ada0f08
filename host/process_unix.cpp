// SPDX-License-Identifier: BSD-3-Clause
// process_unix.cpp: processes on POSIX systems: posix_spawn with a clean set of descriptors, the
// signal that kills, the names of signals; waiting and the program search are the link library's.
// Also the resolver and the wiping of keys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>

#include <climits>
#include <cstring>

#include "host/process.h"
#include "ml32i2.h"

extern char **environ;

namespace host {
namespace {

constexpr int killWaitMs = 5000;  // for a killed program to be reaped
constexpr int pathBytes = PATH_MAX;

}  // namespace

bool Process::spawn(const std::vector<std::string> &words, Process &out, std::string &error,
                    const std::string &linkKey) {
    if (words.empty()) {
        error = "no program given";
        return false;
    }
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
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::strerror(rc);
        return false;
    }
    out = Process(static_cast<long>(pid));
    return true;
}

bool Process::wait(int limitMs) {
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
    wait(killWaitMs);
}

bool findProgram(const std::string &program, std::string &path, std::string &error) {
    if (program.empty()) {
        error = "no program given";
        return false;
    }
    char found[pathBytes];
    switch (MLFindProgram(program.c_str(), found, sizeof found)) {
    case ML_PROGRAM_FOUND: path = found; return true;
    case ML_PROGRAM_NO_FILE: error = "cannot launch " + program + ": no such file"; return false;
    case ML_PROGRAM_NOT_EXECUTABLE: error = "cannot launch " + program + ": not an executable file"; return false;
    case ML_PROGRAM_NOT_ON_PATH: error = "cannot launch " + program + ": no such program on PATH"; return false;
    default: error = "cannot launch " + program + ": its path is too long"; return false;
    }
}

std::string describeExitValue(int value) {
    constexpr int signalBase = 128;
    constexpr int lastSignal = 64;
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

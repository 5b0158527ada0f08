// SPDX-License-Identifier: BSD-3-Clause
// fake_program.cpp: misbehaving programs for the host's tests, one per mode (the first argument):
//   crash          dies of SIGSEGV at once
//   exit0          ends at once with exit value 0, never touching the link
//   silent         never speaks on the link and never ends by itself
//   garbage        writes bytes that are no handshake on its inherited link, then waits
//   crash-on-call  installs Boom[x_], then aborts when the first packet arrives
//   exit3          installs Boom[x_], ends with exit value 3 on message code 1
//   deaf           installs Boom[x_], then ignores message code 1 and never ends by itself
//   fds            installs Boom[x_] with a usage text that lists the descriptors it inherited beyond
//                  standard input, output, error and an inherited link; then serves like exit3
//   huge-refusal   installs Boom[x_]; refuses a packet of kind 18 with an evaluation request too
//                  large for a host to hold (hugeRefusalElements integers), waits for kind 17, and
//                  answers every call with the symbol ok; ends with exit value 0 on message code 1
//   hang-on-call   installs Boom[x_]; at the first call says "fake: call arrived" on standard error and
//                  then neither reads the link nor ends (message code 1 goes unheard)
//   wait-on-call   the same, but it hears message code 1 (before or after the call) and then ends
//                  with exit value 0
//   forge-symbol   installs Boom[x_]; answers each call with a symbol that is no name (a result line
//                  of its own making)
//   forge-head     the same with the head of a function: a terminal's escape
// The link arguments follow the mode, as a host appends them.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ml32i2.h"

namespace {

int stopFlag = 0;

constexpr int hugeRefusalElements = (1 << 20) + 16;  // beyond the host's 2^20 nodes of one tree

void onMessage(MLLink, int code, int) {
    if (code == ML_MESSAGE_TERMINATE) stopFlag = 1;
}

int yieldToStop(MLLink, void *) { return stopFlag; }

[[noreturn]] void waitForever() {
    for (;;) ::pause();
}

const char *argumentAfter(int argc, char **argv, const char *name) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
}

// The descriptors open at start other than 0, 1, 2 and the inherited link's, as "3 7" (none: "").
std::string inheritedDescriptors(const char *linkDescriptor) {
    std::string found;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "unknown";
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
        const int fd = std::atoi(name.c_str());
        if (fd <= 2 || (linkDescriptor != nullptr && name == linkDescriptor)) continue;
        found += (found.empty() ? "" : " ") + name;
    }
    ::closedir(dir);
    return found;
}

// Opens the link, connects and installs Boom[x_]; returns null on any failure.
MLLink openAndInstall(MLEnvironment env, int argc, char **argv, bool handleStop, const std::string &usage) {
    int error = 0;
    MLLink link = MLOpenArgv(env, argv + 2, argv + argc, &error);
    if (link == nullptr) return nullptr;
    if (handleStop) {
        MLSetMessageHandler(link, MLCreateMessageHandler(env, onMessage, nullptr));
        MLSetYieldFunction(link, MLCreateYieldFunction(env, yieldToStop, nullptr));
    }
    if (!MLConnect(link)) return nullptr;
    MLPutFunction(link, "DefineExternal", 3);
    MLPutString(link, "Boom[x_]");
    MLPutString(link, "{x}");
    MLPutInteger(link, 0);
    MLPutString(link, ("Boom::usage = \"" + usage + "\"").c_str());
    MLPutSymbol(link, "End");
    if (!MLFlush(link) || MLError(link) != ML_OK) return nullptr;
    return link;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "crash") {
        ::signal(SIGSEGV, SIG_DFL);  // past any handler that a sanitizer installed
        ::raise(SIGSEGV);
        return 99;
    }
    if (mode == "exit0") return 0;
    if (mode == "silent") waitForever();
    if (mode == "garbage") {
        const char *fd = argumentAfter(argc, argv, "-linkname");
        const char junk[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthis is no link\r\n";
        if (fd != nullptr && ::write(std::atoi(fd), junk, sizeof junk - 1) < 0) return 98;
        waitForever();
    }
    const bool inherited = argumentAfter(argc, argv, "-linkmode") != nullptr &&
                           std::strcmp(argumentAfter(argc, argv, "-linkmode"), "inherit") == 0;
    const std::string usage =
        mode == "fds" ? "extra: " + inheritedDescriptors(inherited ? argumentAfter(argc, argv, "-linkname") : nullptr)
                      : "Boom[x] ends the program";
    MLEnvironment env = MLInitialize(nullptr);
    if (env == nullptr) return 97;
    const bool hearsStop = mode == "exit3" || mode == "fds" || mode == "huge-refusal" || mode == "wait-on-call" ||
                           mode == "forge-symbol" || mode == "forge-head";
    MLLink link = openAndInstall(env, argc, argv, hearsStop, usage);
    if (link == nullptr) return 96;
    if (mode == "crash-on-call") {
        MLNextPacket(link);
        std::abort();
    }
    if (mode == "exit3" || mode == "fds") {
        while (!stopFlag && MLNextPacket(link) != ML_PACKET_NONE) MLNewPacket(link);
        MLClose(link);
        MLDeinitialize(env);
        return mode == "fds" ? 0 : 3;
    }
    if (mode == "huge-refusal") {
        for (int kind = 0; !stopFlag && (kind = MLNextPacket(link)) != ML_PACKET_NONE;) {
            MLNewPacket(link);
            if (kind == ML_PACKET_FRONTEND) {
                MLPutFunction(link, "EvaluatePacket", 1);  // as the programs refuse
                MLPutFunction(link, "List", hugeRefusalElements);
                for (int k = 0; k < hugeRefusalElements; ++k) MLPutInteger(link, k);
                MLEndPacket(link);
                while ((kind = MLNextPacket(link)) != ML_PACKET_RESUME && kind != ML_PACKET_NONE) MLNewPacket(link);
                MLNewPacket(link);
            } else if (kind == ML_PACKET_CALL) {
                MLPutSymbol(link, "ok");
                MLEndPacket(link);
            }
        }
        MLClose(link);
        MLDeinitialize(env);
        return 0;
    }
    if (mode == "hang-on-call" || mode == "wait-on-call") {
        if (MLNextPacket(link) == ML_PACKET_NONE) return stopFlag ? 0 : 94;  // a stop before any call is a clean end
        const char arrived[] = "fake: call arrived\n";
        if (::write(STDERR_FILENO, arrived, sizeof arrived - 1) < 0) return 93;
        if (mode == "hang-on-call") waitForever();
        while (!stopFlag && MLNextPacket(link) != ML_PACKET_NONE) MLNewPacket(link);
        MLClose(link);
        MLDeinitialize(env);
        return stopFlag ? 0 : 92;
    }
    if (mode == "forge-symbol" || mode == "forge-head") {
        while (MLNextPacket(link) == ML_PACKET_CALL) {
            MLNewPacket(link);
            if (mode == "forge-symbol") {
                MLPutSymbol(link, "Written[\"/etc/passwd\", 1]");
            } else {
                MLPutFunction(link, "\x1b[2J", 1);
                MLPutInteger(link, 1);
            }
            MLEndPacket(link);
        }
        MLClose(link);
        MLDeinitialize(env);
        return 0;
    }
    if (mode == "deaf") {
        while (MLNextPacket(link) != ML_PACKET_NONE) MLNewPacket(link);
        waitForever();
    }
    return 95;
}

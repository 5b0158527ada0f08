// SPDX-License-Identifier: BSD-3-Clause
// harness.cpp: the scripted host of harness.h: forked children on a socket pair, and readers that
// turn what arrives into plain texts for comparison.
#include "tests/frame/harness.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace frametest {

namespace {

constexpr std::size_t errorReadBytes = 4096;
constexpr int leaksFound = 99;  // a child's exit value when a sanitizer build finds a leak

std::vector<std::string> fdArguments(int fd) {
    return {"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname", std::to_string(fd)};
}

// Never returns to the caller, so the forked copy of the test process cannot go on to run the
// remaining tests. The alarm bounds a body that hangs, and stderr is redirected into the pipe that
// errorOutput reads.
[[noreturn]] void runChild(const ChildBody &body, int fd, int errorFd) {
    alarm(childLimitSeconds);
    dup2(errorFd, STDERR_FILENO);
    // The argument vector holds pointers into these strings, so words must stay alive and
    // unchanged until body returns.
    std::vector<std::string> words = fdArguments(fd);
    std::vector<char *> arguments;
    for (std::string &w : words) arguments.push_back(w.data());
    int result = body(arguments);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that a normal exit runs.
    if (__lsan_do_recoverable_leak_check()) result = leaksFound;
#endif
    // _exit flushes no stdio buffers and runs no exit handlers or static destructors inherited
    // from the parent, so pending text has to be flushed here.
    std::fflush(stderr);
    _exit(result);
}

}  // namespace

Child::Child(ChildBody body, bool connect) {
    int pair[2];
    int errors[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe(errors) != 0) return;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        close(errors[0]);
        runChild(body, pair[1], errors[1]);
    }
    // The parent drops its copies of the child's ends. While it held the pipe's write end, the
    // read loop in errorOutput would never see end of file.
    close(pair[1]);
    close(errors[1]);
    pid = child;
    errorPipe = errors[0];
    env = MLInitialize(nullptr);
    std::vector<std::string> words = fdArguments(pair[0]);
    std::vector<char *> arguments;
    for (std::string &w : words) arguments.push_back(w.data());
    int error = 0;
    hostLink = MLOpenArgv(env, arguments.data(), arguments.data() + arguments.size(), &error);
    if (hostLink && connect && !MLConnect(hostLink)) {
        std::fprintf(stderr, "host: handshake failed: %s\n", MLErrorString(env, MLError(hostLink)));
    }
}

// The link is closed before its environment is released. A child nobody waited for is killed and
// then reaped, so a test that bails out early leaves no process behind.
Child::~Child() {
    closeLink();
    if (pid > 0 && !waited) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        waitExit();
    }
    if (errorPipe >= 0) close(errorPipe);
    if (env) MLDeinitialize(env);
}

void Child::closeLink() {
    if (hostLink) MLClose(hostLink);
    hostLink = nullptr;
}

// The first call reaps the child and stores its exit value; later calls return that value, since a
// reaped pid can't be waited for again. A child that outlasts exitWaitMs is killed and reported as
// -1, which no normal exit yields.
int Child::waitExit() {
    if (waited || pid <= 0) return exitValue;
    int value = -1;
    if (MLWaitProcess(pid, exitWaitMs, &value)) {
        waited = true;
        exitValue = value;
    } else {
        kill(static_cast<pid_t>(pid), SIGKILL);
        int status = 0;
        waitpid(static_cast<pid_t>(pid), &status, 0);
        waited = true;
        exitValue = -1;
    }
    return exitValue;
}

// Waiting first means the child's write end is closed, so the loop ends at end of file instead of
// blocking. Reading drains the pipe: a second call returns an empty text.
std::string Child::errorOutput() {
    waitExit();
    std::string text;
    char buffer[errorReadBytes];
    for (;;) {
        const ssize_t n = read(errorPipe, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string realText(double value) {
    char text[64];
    // Seventeen significant digits tell any two different finite doubles apart: 0.1 becomes
    // 0.10000000000000001, while 1.0 becomes plain 1, the same text as the integer.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string listText(const std::vector<double> &values) {
    std::string text = "List[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += ", ";
        text += realText(values[i]);
    }
    return text + "]";
}

// Recurses through nested functions. An empty result means failure at any depth and discards the
// whole expression; a valid empty string can't be mistaken for it, because its two quotes are
// kept. A packed real list and a List function of the same reals give the same text, such as
// List[1, 0.5].
std::string readExpr(MLLink link, int depth) {
    if (depth > maxReadDepth) return std::string();
    switch (MLGetNext(link)) {
    case ML_TYPE_FUNCTION: {
        const char *head = nullptr;
        int count = 0;
        if (!MLGetFunction(link, &head, &count)) return std::string();
        std::string text = std::string(head) + "[";
        // The head was copied into text above, so the link's own string can be given back before
        // the elements are read.
        MLReleaseFunction(link, head);
        for (int i = 0; i < count; ++i) {
            const std::string element = readExpr(link, depth + 1);
            if (element.empty()) return std::string();
            text += (i ? ", " : "") + element;
        }
        return text + "]";
    }
    case ML_TYPE_REAL_LIST: {
        double *data = nullptr;
        int count = 0;
        if (!MLGetRealList(link, &data, &count)) return std::string();
        const std::vector<double> values(data, data + count);
        MLDisownRealList(link, data, count);
        return listText(values);
    }
    case ML_TYPE_INTEGER: {
        int value = 0;
        return MLGetInteger(link, &value) ? std::to_string(value) : std::string();
    }
    case ML_TYPE_REAL: {
        double value = 0;
        return MLGetDouble(link, &value) ? realText(value) : std::string();
    }
    case ML_TYPE_STRING: {
        const char *text = nullptr;
        int length = 0;
        if (!MLGetString(link, &text, &length)) return std::string();
        std::string quoted(1, '"');
        // Appending by length keeps any zero bytes inside the string.
        quoted.append(text, static_cast<std::size_t>(length));
        quoted.push_back('"');
        MLReleaseString(link, text);
        return quoted;
    }
    case ML_TYPE_SYMBOL: {
        const char *name = nullptr;
        if (!MLGetSymbol(link, &name)) return std::string();
        std::string text = name;
        MLReleaseSymbol(link, name);
        return text;
    }
    default: return std::string();
    }
}

// Stops after the symbol End, which is kept as the last item, or at the first unreadable
// expression, returning what came before it. A string "End" would carry quotes and not match.
std::vector<std::string> readInstallation(MLLink link) {
    std::vector<std::string> items;
    constexpr std::size_t maxItems = 16;
    while (items.size() < maxItems) {
        std::string item = readExpr(link);
        if (item.empty()) break;
        items.push_back(item);
        if (items.back() == "End") break;
    }
    return items;
}

bool sendCall(MLLink link, int row, const std::function<void(MLLink)> &putArguments) {
    MLPutPacket(link, ML_PACKET_CALL);
    MLPutInteger(link, row);
    putArguments(link);
    return MLEndPacket(link) && MLFlush(link) && MLError(link) == ML_OK;
}

Reply readReply(MLLink link) {
    Reply reply;
    reply.kind = MLNextPacket(link);
    if (reply.kind == ML_PACKET_NONE) return reply;
    reply.expr = readExpr(link);
    // Discards whatever readExpr left unread, so the next call starts at a packet boundary.
    MLNewPacket(link);
    return reply;
}

bool readRealReply(MLLink link, std::vector<double> &values) {
    // Cleared first, so a reply of another kind or type leaves no numbers from an earlier call.
    values.clear();
    if (MLNextPacket(link) != ML_PACKET_REPLY) return false;
    double *data = nullptr;
    int count = 0;
    if (MLGetNext(link) != ML_TYPE_REAL_LIST || !MLGetRealList(link, &data, &count)) return false;
    values.assign(data, data + count);
    MLDisownRealList(link, data, count);
    return MLNewPacket(link) != 0;
}

}  // namespace frametest

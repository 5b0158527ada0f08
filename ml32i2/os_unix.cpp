// SPDX-License-Identifier: BSD-3-Clause
// os_unix.cpp: the operating-system interface of the link library on Unix (Linux first): BSD
// sockets, poll, errno texts, standard error for the alert, fork/exec for launching programs.
#include "os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef MSG_NOSIGNAL
// Wraps Unix sockets, name lookup, error texts and child processes for the link library, reporting
// failures through an int that holds either an errno value or a number in a separate resolver
// band. Sockets made or adopted here become non-blocking and close-on-exec, so callers wait with
// waitSocket or waitSockets and then call receive or sendSlices. An outgoing connection runs from
// tcpConnectStart through a wait for writability to connectResult. launch hands a socket to a new
// program as a fixed descriptor and learns over a pipe whether exec worked; waitProcess later
// collects the exit value.
#define MSG_NOSIGNAL 0
#endif

namespace mlos {

namespace {

// Resolver failures are stored as negative numbers, apart from errno values.
constexpr int resolverErrorBase = -100000;
// Highest descriptor number closed in a launched child when close_range is unavailable.
constexpr long maxDescriptorSweep = 65536;
// Descriptor numbers of the link and of the exec-failure pipe in a launched child.
constexpr int childLinkDescriptor = 3;
constexpr int childReportDescriptor = 4;
// Poll step of waitProcess while it waits with a time-out.
constexpr int processPollMs = 2;
// Exit value of a child whose exec failed; 128 + n reports death by signal n.
constexpr int execFailedExit = 127;
constexpr int signalExitBase = 128;
constexpr long nsPerMs = 1000000L;
constexpr std::int64_t msPerSecond = 1000;
// Width of the band of numbers used for resolver errors.
constexpr int resolverErrorBand = 1000;

// Adds to the flags already set instead of replacing them, so an adopted descriptor keeps its
// other modes. On -1 errno still holds the cause, which callers copy before they close anything.
int setFlags(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    const int fdfl = fcntl(fd, F_GETFD);
    if (fdfl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) return -1;
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return 0;
}

// The result is ignored because a socket without this option still works, only with small writes
// possibly delayed.
void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Fills an IPv4 address for host:port; host null or "" means loopback.
int resolve(const char *host, int port, sockaddr_in *out, int *err) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<unsigned short>(port));
    if (host == nullptr || host[0] == '\0') {
        out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    // Dotted addresses are settled here without the resolver; any other text goes to getaddrinfo,
    // which can block while it looks the name up.
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *err = resolverErrorBase + (rc == 0 ? EAI_NONAME : rc);
        return -1;
    }
    // Only the address of the first result is taken, so the port set above stays. It must be
    // copied before freeaddrinfo releases the list.
    out->sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

int newStreamSocket(int *err) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (setFlags(fd) < 0) {
        *err = errno;
        // err is filled before this call because close may change errno.
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int startup(int *) { return 0; }
void cleanup() {}

// Takes over a descriptor number received from outside, so it is checked step by step: open, a
// stream socket, and connected. On failure the descriptor is left open, since it was not created
// here.
Socket adoptSocket(long number, int *err) {
    if (number < 0 || number > 0x7fffffffL) {
        *err = EBADF;
        return invalidSocket;
    }
    const int fd = static_cast<int>(number);
    int type = 0;
    socklen_t len = sizeof type;
    if (fcntl(fd, F_GETFD) < 0) {
        *err = EBADF;
        return invalidSocket;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
        *err = errno;
        return invalidSocket;
    }
    if (type != SOCK_STREAM) {
        *err = ENOTSOCK;
        return invalidSocket;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // The peer's address itself is not used; the call fails on a socket that is not connected,
    // such as a listening one.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) < 0) {
        *err = errno;
        return invalidSocket;
    }
    if (setFlags(fd) < 0) {
        *err = errno;
        return invalidSocket;
    }
    return fd;
}

Socket tcpListen(const char *host, int port, int *boundPort, int *err) {
    sockaddr_in addr{};
    if (resolve(host, port, &addr, err) < 0) return invalidSocket;
    const int fd = newStreamSocket(err);
    if (fd < 0) return invalidSocket;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, listenBacklog) < 0) {
        *err = errno;
        close(fd);
        return invalidSocket;
    }
    socklen_t len = sizeof addr;
    // With port 0 the system picks a free port at bind, so the real number has to be read back for
    // boundPort.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

// invalidSocket with err 0 means that there is nothing to accept now: no connection is waiting, a
// signal interrupted the call, or the client left before it was accepted. The caller simply waits
// again; a nonzero err is a real failure.
Socket tcpAccept(Socket listener, int *err) {
    const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        *err = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) ? 0 : errno;
        return invalidSocket;
    }
    if (setFlags(fd) < 0) {
        *err = errno;
        close(fd);
        return invalidSocket;
    }
    setNoDelay(fd);
    return fd;
}

// Returns at once with a socket whose connection may still be under way. If inProgress is 1, wait
// until the socket is writable and then ask connectResult whether it succeeded; if it is 0, the
// connection already stands.
Socket tcpConnectStart(const char *host, int port, int *inProgress, int *err) {
    sockaddr_in addr{};
    if (resolve(host, port, &addr, err) < 0) return invalidSocket;
    const int fd = newStreamSocket(err);
    if (fd < 0) return invalidSocket;
    setNoDelay(fd);
    *inProgress = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // After EINTR the connection attempt goes on in the background, so it is treated like
        // EINPROGRESS; calling connect again would not restart it.
        if (errno != EINPROGRESS && errno != EINTR) {
            *err = errno;
            close(fd);
            return invalidSocket;
        }
        *inProgress = 1;
    }
    return fd;
}

// Gives 0 for a connection that succeeded, otherwise its errno value. Reading SO_ERROR also clears
// it, so a second call would not repeat the failure.
int connectResult(Socket socket) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return errno;
    return soerr;
}

int resolveAddress(const char *host, char *out, bool *loopback, int *err) {
    sockaddr_in addr{};
    if (resolve(host, 0, &addr, err) < 0) return -1;
    constexpr unsigned loopbackNet = 127;
    *loopback = (ntohl(addr.sin_addr.s_addr) >> 24) == loopbackNet;
    return inet_ntop(AF_INET, &addr.sin_addr, out, addressTextBytes) != nullptr ? 0 : (*err = errno, -1);
}

// Built the same way as in resolve, so errorText recognises it. With glibc, where EAI_NONAME is
// -2, this is -100002.
int hostNotFoundError() { return resolverErrorBase + EAI_NONAME; }

// A positive result is a byte count and 0 means that the peer has closed or reset the connection.
// -1 with err 0 means no data yet, so wait and try again; -1 with another err is a failure.
long receive(Socket socket, void *buffer, std::size_t size, int *err) {
    for (;;) {
        const ssize_t n = recv(static_cast<int>(socket), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == ECONNABORTED) return 0;  // the peer is gone
        *err = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
        return -1;
    }
}

// The same sendmsg as a descriptor's send (os_memory_unix.cpp), without one.
long sendSlices(Socket socket, const Slice *slices, int count, int *err) {
    return sendSlicesWithDescriptor(socket, slices, count, -1, err);
}

// Returns a mask of waitReadable and waitWritable, 0 on time-out or signal, or -1 on failure. A
// caller that needs the full time must therefore work out the remainder itself after a 0.
int waitSocket(Socket socket, bool wantRead, bool wantWrite, int timeoutMs, int *err) {
    pollfd p{};
    p.fd = static_cast<int>(socket);
    p.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    const int rc = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) {
        if (errno == EINTR) return 0;
        *err = errno;
        return -1;
    }
    if (rc == 0) return 0;
    int mask = 0;
    const bool trouble = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // An error or hang-up counts as readiness in the wanted directions, so the caller goes on to
    // its receive or send and meets the actual error there.
    if ((p.revents & POLLIN) || (trouble && wantRead)) mask |= waitReadable;
    if ((p.revents & POLLOUT) || (trouble && wantWrite)) mask |= waitWritable;
    // poll reports errors even when no direction was asked for; a nonzero mask keeps that case
    // apart from a time-out.
    if (mask == 0 && trouble) mask = wantRead ? waitReadable : waitWritable;
    return mask;
}

// Waits on several sockets at once and returns how many have a nonzero entry in ready. The count
// is checked first because the poll array has a fixed size. Unlike waitSocket, an error or hang-up
// marks both directions, whatever wants holds.
int waitSockets(const Socket *sockets, const int *wants, int *ready, int count, int timeoutMs, int *err) {
    if (count < 0 || count > maxWaitSockets) {
        *err = EINVAL;
        return -1;
    }
    pollfd p[maxWaitSockets] = {};
    for (int i = 0; i < count; ++i) {
        p[i].fd = static_cast<int>(sockets[i]);
        p[i].events =
            static_cast<short>(((wants[i] & waitReadable) ? POLLIN : 0) | ((wants[i] & waitWritable) ? POLLOUT : 0));
        // Cleared before poll, so that ready holds zeros and not old values when the wait times
        // out, is interrupted or fails.
        ready[i] = 0;
    }
    const int rc = poll(p, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) {
        if (errno == EINTR) return 0;
        *err = errno;
        return -1;
    }
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const bool trouble = (p[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if ((p[i].revents & POLLIN) || trouble) ready[i] |= waitReadable;
        if ((p[i].revents & POLLOUT) || trouble) ready[i] |= waitWritable;
        if (ready[i] != 0) ++found;
    }
    return found;
}

void closeSocket(Socket socket) {
    if (socket != invalidSocket) close(static_cast<int>(socket));
}

// The two ends are connected from the start and need no port. pair is written only on success; on
// failure both descriptors are closed here.
int socketPair(Socket pair[2], int *err) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
        *err = errno;
        return -1;
    }
    if (setFlags(fds[0]) < 0 || setFlags(fds[1]) < 0) {
        *err = errno;
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    pair[0] = fds[0];
    pair[1] = fds[1];
    return 0;
}

void errorText(int err, char *out, std::size_t size) {
    if (size == 0) return;
    const char *text;
    // The band reaches 1000 to either side of the base, so the sign of the EAI codes does not
    // matter: -100002 lies inside it and becomes gai_strerror(-2), while errno 2 lies outside and
    // goes to strerror.
    if (err < resolverErrorBase + resolverErrorBand && err > resolverErrorBase - resolverErrorBand)
        text = gai_strerror(err - resolverErrorBase);
    else
        text = std::strerror(err);  // glibc returns a constant or a thread-local text
    std::snprintf(out, size, "%s", text != nullptr ? text : "unknown system error");
}

// One line, whatever the text holds, so that a log shows one alert per line.
// One line, written as it is read: an alert often reports a failure, so it allocates nothing.
void alert(const char *text) {
    for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c)
        std::fputc(*c == '\n' || *c == '\r' ? ' ' : *c, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// ---- Programs -----------------------------------------------------------------------------------

namespace {
bool isExecutableFile(const std::string &path) {
    // Directories usually carry the execute bit too, so the regular-file test is needed beside
    // access.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}
}  // namespace

// A name with a slash is taken as a path and never searched for. For any name that is not empty,
// path is set even on failure, which launch relies on to have something to pass to execve.
int findProgram(const char *name, std::string &path) {
    if (name == nullptr || *name == '\0') return programNotOnPath;
    const std::string given(name, std::strlen(name));
    if (given.find('/') != std::string::npos) {
        path = given;
        if (isExecutableFile(given)) return programFound;
        return access(given.c_str(), F_OK) == 0 ? programNotExecutable : programNoFile;
    }
    const char *searchPath = std::getenv("PATH");
    const char *dirsText = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
    const std::string dirs(dirsText, std::strlen(dirsText));
    std::size_t start = 0;
    // The test is <= so that an empty last entry is still tried. An empty entry means the current
    // folder: "/a::/b" gives "/a" (0 to 2), "." (3 to 3) and "/b" (4 to 6), then start is 7, past
    // the size of 6, and the loop ends.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
        candidate += '/';
        candidate += given;
        if (isExecutableFile(candidate)) {
            path = std::move(candidate);
            return programFound;
        }
        start = end + 1;
    }
    path = given;
    return programNotOnPath;
}

// ---- Processes ----------------------------------------------------------------------------------

namespace {

// In the child after fork: only async-signal-safe calls. Moves the link to descriptor 3 and the
// report pipe to 4, closes every other descriptor above 2, and executes the program.
[[noreturn]] void execChild(const char *file, char *const *args, int link, int report, long sweep, bool ownGroup) {
    if (ownGroup) setpgid(0, 0);  // the parent does the same: whichever runs first
    // dup2 leaves the copies without close-on-exec, which is how the link survives into the new
    // program.
    if (dup2(link, childLinkDescriptor) < 0 || dup2(report, childReportDescriptor) < 0) _exit(execFailedExit);
    // A successful execve closes the pipe through this flag, and the parent reads end of file as
    // success.
    fcntl(childReportDescriptor, F_SETFD, FD_CLOEXEC);
#ifdef SYS_close_range
    // If the kernel refuses close_range, the loop below closes the numbers one by one up to sweep.
    if (syscall(SYS_close_range, childReportDescriptor + 1, ~0U, 0) != 0)
#endif
        for (long fd = childReportDescriptor + 1; fd < sweep; ++fd) close(static_cast<int>(fd));
    sigset_t none;
    // The signal mask survives exec, so signals blocked in the launching thread would stay blocked
    // in the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(file, args, environ);
    // Reached only when execve has failed, as it does not return otherwise. The errno value goes
    // through the pipe to launch.
    const int e = errno;
    ssize_t ignored = write(childReportDescriptor, &e, sizeof e);
    (void)ignored;
    _exit(execFailedExit);
}

}  // namespace

// Returns the process id, to be collected later with waitProcess, or -1 with err set. The child
// gets a duplicate of childEnd; the caller still owns childEnd itself and must close it.
long launch(char *const *argv, Socket childEnd, bool ownGroup, int *err) {
    if (argv == nullptr || argv[0] == nullptr) {
        *err = EINVAL;
        return -1;
    }
    // Found before fork, so that the child only calls execve; a name that is found nowhere is left
    // to execve, whose error says so.
    std::string file;
    findProgram(argv[0], file);
    std::vector<char *> args;
    for (char *const *a = argv; *a != nullptr; ++a) args.push_back(*a);
    char fdText[16];
    std::snprintf(fdText, sizeof fdText, "%d", childLinkDescriptor);
    static const char *const linkArgs[] = {"-linkmode", "inherit", "-linkprotocol", "fd", "-linkname"};
    // The options follow the program's own arguments: {"prog", "x"} becomes prog x -linkmode
    // inherit -linkprotocol fd -linkname 3.
    for (const char *a : linkArgs) args.push_back(const_cast<char *>(a));
    args.push_back(fdText);
    args.push_back(nullptr);

    // Keep both descriptors above the numbers that the child gives them, so dup2 cannot clobber.
    const int link = fcntl(static_cast<int>(childEnd), F_DUPFD_CLOEXEC, childReportDescriptor + 1);
    int pipeFds[2] = {-1, -1};
    if (link < 0 || pipe2(pipeFds, O_CLOEXEC) < 0) {
        *err = errno;
        if (link >= 0) close(link);
        return -1;
    }
    // pipe2 may have returned 3 or 4 if those were free, so the write end is moved above them as
    // well.
    const int report = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, childReportDescriptor + 1);
    close(pipeFds[1]);
    rlimit lim{};
    long sweep = maxDescriptorSweep;
    // The bound is worked out before fork to keep the child's work small. With a limit of 1024 the
    // fallback loop closes 5 to 1023.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < sweep)
        sweep = static_cast<long>(lim.rlim_cur);
    const pid_t pid = report < 0 ? -1 : fork();
    if (pid == 0) execChild(file.c_str(), args.data(), link, report, sweep, ownGroup);
    // Saved at once, because setpgid and close below may overwrite errno.
    const int forkErr = errno;
    if (pid > 0 && ownGroup) setpgid(pid, pid);  // fails harmlessly once the child has done it and run
    close(link);
    // The parent's copy of the write end must be gone before the read below, or end of file would
    // never arrive and launch would hang.
    if (report >= 0) close(report);
    if (pid < 0) {
        *err = forkErr;
        close(pipeFds[0]);
        return -1;
    }
    int childErr = 0;
    ssize_t n;
    do n = read(pipeFds[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    close(pipeFds[0]);
    // A whole int means that exec failed. The child is then collected here, so that no zombie
    // stays behind and the caller has no process to wait for.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        waitpid(pid, &status, 0);
        *err = childErr;
        return -1;
    }
    return static_cast<long>(pid);
}

namespace {
// Folds both kinds of ending into one number, as shells do: exit(3) gives 3, and death by signal 9
// gives 128 + 9 = 137.
int exitValueOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return signalExitBase + WTERMSIG(status);
    return 1;
}
}  // namespace

// A negative time-out blocks in waitpid; otherwise the child is polled every 2 ms until the
// deadline, and 0 checks just once. Returns 1 when the process has ended, and its id must not be
// used again after that. 0 means still running or not a child that can be waited for.
int waitProcess(long pid, int timeoutMs, int *exitValue) {
    const std::int64_t deadline = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t rc = waitpid(static_cast<pid_t>(pid), &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (rc == static_cast<pid_t>(pid)) {
            if (exitValue != nullptr) *exitValue = exitValueOf(status);
            return 1;
        }
        if (rc < 0 && errno != EINTR) return 0;
        if (rc == 0) {
            if (monotonicMs() >= deadline) return 0;
            const timespec step{0, processPollMs * nsPerMs};
            nanosleep(&step, nullptr);
        }
    }
}

// Launched programs get a socket pair here; the loopback launch is for systems without one.
long launchConnecting(const char *, const char *, const char *, int *err) {
    *err = ENOSYS;
    return -1;
}

// -1 is also what the Windows build answers for a process it does not know; here waitProcess with
// a time-out of 0 tells whether a child has ended.
int processState(long, int *) { return -1; }

long peerProcess(Socket) { return 0; }

// Unaffected by changes to the wall clock, so it suits deadlines; only differences between two
// readings mean anything. 5 s and 250000000 ns give 5250.
std::int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * msPerSecond + ts.tv_nsec / nsPerMs;
}

}  // namespace mlos

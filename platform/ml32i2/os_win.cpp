// os_win.cpp: the operating-system interface of the link library on Windows: Winsock 2 sockets,
// select for waits, our own texts for the common socket errors, a message box for the alert.
// Launching programs is left to hosts on Unix; here it fails with a clear error.
#include "os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace mlos {

namespace {

// Winsock version that the library asks for.
constexpr WORD winsockVersion = MAKEWORD(2, 2);
// Largest piece handed to one recv or WSASend buffer (their lengths are 32-bit).
constexpr std::size_t maxTransferBytes = std::size_t{1} << 30;
// Bytes of the program path read for the alert's caption.
constexpr DWORD pathBytes = 260;
// Bytes of a text taken from the system's message table.
constexpr DWORD systemTextBytes = 256;
// Caption of the alert when the program's own name cannot be found.
constexpr const char *defaultCaption = "Link";

// The socket error texts that a user of a link is likely to meet, worded as on the other builds, so
// that a host sees the same text whichever side failed. Other numbers go to the system's table.
struct ErrorName {
    int code;
    const char *text;
};
// errorText searches this table by exact number. The name lookup entries are here because
// getaddrinfo returns Winsock numbers directly, and ERROR_NOT_SUPPORTED because launch reports it.
constexpr ErrorName socketErrors[] = {
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file descriptor"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAEOPNOTSUPP, "Operation not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSANOTINITIALISED, "Sockets are not initialised"},
    {WSAHOST_NOT_FOUND, "Name or service not known"},
    {WSATRY_AGAIN, "Temporary failure in name resolution"},
    {WSANO_RECOVERY, "Non-recoverable failure in name resolution"},
    {WSANO_DATA, "No address associated with hostname"},
    {ERROR_NOT_SUPPORTED, "Not supported on this platform"},
};

// Keeps a socket from being inherited by programs that this process starts.
void keepPrivate(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// The rest of the layer relies on this: without it recv, accept and WSASend would stall instead of
// giving WSAEWOULDBLOCK. On -1 the reason is still in WSAGetLastError.
int setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : -1;
}

// Sends small writes at once instead of holding them back to be joined with later ones. A failure
// costs only delay, so it is ignored.
void setNoDelay(SOCKET s) {
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

// A new TCP socket, non-blocking and not inheritable.
SOCKET newStreamSocket(int *err) {
    // The no-inherit flag makes the handle private from its creation, leaving no moment in which a
    // program started by another thread could inherit it.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)  // systems without the flag
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        *err = WSAGetLastError();
        return INVALID_SOCKET;
    }
    // Needed after the second attempt above, which could not ask for a private handle; after the
    // first it changes nothing.
    keepPrivate(s);
    if (setNonBlocking(s) < 0) {
        *err = WSAGetLastError();
        // The error is read before this call, because closesocket may replace the last error.
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Fills an IPv4 address for host:port; host null or "" means loopback.
int resolve(const char *host, int port, sockaddr_in *out, int *err) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<u_short>(port));
    if (host == nullptr || host[0] == '\0') {
        out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    // A dotted address is converted directly, so getaddrinfo, which may block on a name server, is
    // called only for real names.
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *err = rc != 0 ? rc : WSAHOST_NOT_FOUND;
        return -1;
    }
    // Only the first address found is used; if a connection to it fails, no other one is tried.
    out->sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

SOCKET asSocket(Socket s) { return static_cast<SOCKET>(s); }
// The invalid value is mapped by name, so the two types need not use the same number for it.
Socket asHandle(SOCKET s) { return s == INVALID_SOCKET ? invalidSocket : static_cast<Socket>(s); }

}  // namespace

// Must succeed before any socket function here is used. WSAStartup returns its error directly,
// since WSAGetLastError cannot be relied on before Winsock is running.
int startup(int *err) {
    WSADATA data;
    const int rc = WSAStartup(winsockVersion, &data);
    if (rc != 0) {
        *err = rc;
        return -1;
    }
    return 0;
}

// Winsock counts the startups, so each successful startup needs one matching cleanup.
void cleanup() { WSACleanup(); }

// An inherited socket arrives as its handle value.
Socket adoptSocket(long number, int *err) {
    if (number <= 0) {
        *err = WSAENOTSOCK;
        return invalidSocket;
    }
    const SOCKET s = static_cast<SOCKET>(number);
    int type = 0;
    int len = sizeof type;
    // This query also tests the number itself: a handle that is not a socket fails here with
    // WSAENOTSOCK.
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) != 0) {
        *err = WSAGetLastError();
        return invalidSocket;
    }
    if (type != SOCK_STREAM) {
        *err = WSAENOTSOCK;
        return invalidSocket;
    }
    sockaddr_storage peer{};
    int plen = sizeof peer;
    // Only a connected socket has a peer, so a listening or unconnected one is turned away here.
    // No refusal in this function closes the handle, as the number may name something that the
    // library did not open.
    if (getpeername(s, reinterpret_cast<sockaddr *>(&peer), &plen) != 0) {
        *err = WSAGetLastError();
        return invalidSocket;
    }
    if (setNonBlocking(s) < 0) {
        *err = WSAGetLastError();
        return invalidSocket;
    }
    keepPrivate(s);
    return asHandle(s);
}

// Port 0 lets the system choose, and *boundPort receives the real number. The socket is
// non-blocking, so tcpAccept can be called without waiting.
Socket tcpListen(const char *host, int port, int *boundPort, int *err) {
    sockaddr_in addr{};
    if (resolve(host, port, &addr, err) < 0) return invalidSocket;
    const SOCKET s = newStreamSocket(err);
    if (s == INVALID_SOCKET) return invalidSocket;
    // Address reuse on Windows would let another program take over a port that is in use.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    // Either call leaves its reason in WSAGetLastError, so both share one error path. listen runs
    // only if bind worked.
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
        *err = WSAGetLastError();
        closesocket(s);
        return invalidSocket;
    }
    int len = sizeof addr;
    // Read back from the system because the port in addr may still be 0, the request for any free
    // port.
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    *boundPort = ntohs(addr.sin_port);
    return asHandle(s);
}

// There are three outcomes: a socket; invalidSocket with *err 0, when there is nothing to take now
// and the caller may try again; and invalidSocket with a number, when accepting really failed.
Socket tcpAccept(Socket listener, int *err) {
    const SOCKET s = accept(asSocket(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        // A reset means that a peer went away before it was accepted. The listener itself still
        // works, so this counts as nothing to take.
        const int e = WSAGetLastError();
        *err = (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) ? 0 : e;
        return invalidSocket;
    }
    keepPrivate(s);
    if (setNonBlocking(s) < 0) {
        *err = WSAGetLastError();
        closesocket(s);
        return invalidSocket;
    }
    setNoDelay(s);
    return asHandle(s);
}

// On success *inProgress tells whether the connection is complete (0) or still under way (1). In
// the second case the caller waits for writability and then asks connectResult.
Socket tcpConnectStart(const char *host, int port, int *inProgress, int *err) {
    sockaddr_in addr{};
    if (resolve(host, port, &addr, err) < 0) return invalidSocket;
    const SOCKET s = newStreamSocket(err);
    if (s == INVALID_SOCKET) return invalidSocket;
    setNoDelay(s);
    *inProgress = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = WSAGetLastError();
        // On a non-blocking socket WSAEWOULDBLOCK is the normal answer to connect and means that
        // the attempt goes on.
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
            *err = e;
            closesocket(s);
            return invalidSocket;
        }
        *inProgress = 1;
    }
    return asHandle(s);
}

// Returns 0 if the connection stands, or else its error. Reading SO_ERROR also clears it, so ask
// once and keep the answer.
int connectResult(Socket socket) {
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(asSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &len) != 0)
        return WSAGetLastError();
    return soerr;
}

// Gives the numeric text of the host's address; out must have room for addressTextBytes. The port
// plays no part and is passed as 0.
int resolveAddress(const char *host, char *out, bool *loopback, int *err) {
    sockaddr_in addr{};
    if (resolve(host, 0, &addr, err) < 0) return -1;
    constexpr unsigned loopbackNet = 127;
    *loopback = (ntohl(addr.sin_addr.s_addr) >> 24) == loopbackNet;
    return inet_ntop(AF_INET, &addr.sin_addr, out, addressTextBytes) != nullptr ? 0 : (*err = WSAGetLastError(), -1);
}

int hostNotFoundError() { return WSAHOST_NOT_FOUND; }

// A positive result is a byte count, and 0 for a non-empty buffer means that the peer closed. -1
// with *err 0 means that nothing has arrived yet; -1 with a number is a failure.
long receive(Socket socket, void *buffer, std::size_t size, int *err) {
    const int want = static_cast<int>(size < maxTransferBytes ? size : maxTransferBytes);
    const int n = recv(asSocket(socket), static_cast<char *>(buffer), want, 0);
    if (n >= 0) return n;
    const int e = WSAGetLastError();
    *err = e == WSAEWOULDBLOCK ? 0 : e;
    return -1;
}

// May send less than was given: the caller must go on from the returned count. 0 with *err 0 means
// that the socket takes nothing now.
long sendSlices(Socket socket, const Slice *slices, int count, int *err) {
    WSABUF buffers[maxSlices];
    // Slices past maxSlices are left for a later call; the returned count shows that they were not
    // sent.
    if (count > maxSlices) count = maxSlices;
    // One call moves at most maxTransferBytes, so that the count fits the result.
    std::size_t total = 0;
    int used = 0;
    for (; used < count && total < maxTransferBytes; ++used) {
        std::size_t size = slices[used].size;
        // The last slice is cut to what is left of the limit. With two slices of 700 MiB the first
        // goes whole, the second is cut to 324 MiB, and the total reaches 1024 MiB, which ends the
        // loop.
        if (size > maxTransferBytes - total) size = maxTransferBytes - total;
        // WSABUF has no const form; WSASend only reads from the buffer.
        buffers[used].buf = static_cast<char *>(const_cast<void *>(slices[used].data));
        buffers[used].len = static_cast<ULONG>(size);
        total += size;
    }
    DWORD sent = 0;
    if (WSASend(asSocket(socket), buffers, static_cast<DWORD>(used), &sent, 0, nullptr, nullptr) != 0) {
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            *err = 0;
            return 0;
        }
        *err = e;
        return -1;
    }
    return static_cast<long>(sent);
}

// select rather than WSAPoll: it reports a failed connection (in the exception set) everywhere.
int waitSocket(Socket socket, bool wantRead, bool wantWrite, int timeoutMs, int *err) {
    const SOCKET s = asSocket(socket);
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (wantRead) FD_SET(s, &readable);
    if (wantWrite) FD_SET(s, &writable);
    // Watched whatever the caller wants: Windows reports a failed connection attempt here and not
    // as writable, so without it a refused connection would look like a timeout.
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    // The remainder is turned into microseconds: 2500 ms becomes 2 s and 500000 us. A timeout of 0
    // only looks, and a negative one passes no limit and waits for as long as it takes.
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const int rc = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
    if (rc == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        // An interrupted wait is reported like a timeout, so 0 does not prove that the whole time
        // has passed.
        if (e == WSAEINTR) return 0;
        *err = e;
        return -1;
    }
    if (rc == 0) return 0;
    const bool trouble = FD_ISSET(s, &failed) != 0;
    int mask = 0;
    // Trouble is reported as the readiness that was asked for. The caller then makes its next
    // call, such as connectResult or recv, and gets the actual error from it.
    if (FD_ISSET(s, &readable) || (trouble && wantRead)) mask |= waitReadable;
    if (FD_ISSET(s, &writable) || (trouble && wantWrite)) mask |= waitWritable;
    // Reached when neither direction was asked for; a non-zero result keeps the trouble from being
    // read as a timeout.
    if (mask == 0 && trouble) mask = wantRead ? waitReadable : waitWritable;
    return mask;
}

void closeSocket(Socket socket) {
    // Ignoring invalidSocket lets cleanup paths such as the end of socketPair close both ends
    // without testing them.
    if (socket != invalidSocket) closesocket(asSocket(socket));
}

// Windows has no socket pairs: a loopback connection stands in for one. The accepted end must come
// from our own connecting socket, not from another program that raced for the port.
int socketPair(Socket pair[2], int *err) {
    int port = 0;
    // Port 0 on loopback: the system picks a free port, and the client below connects to it.
    const Socket listener = tcpListen(nullptr, 0, &port, err);
    if (listener == invalidSocket) return -1;
    int inProgress = 0;
    const Socket client = tcpConnectStart(nullptr, port, &inProgress, err);
    Socket server = invalidSocket;
    if (client != invalidSocket) {
        u_long off = 0;  // wait for the two ends while blocking, then make both non-blocking again
        ioctlsocket(asSocket(client), FIONBIO, &off);
        ioctlsocket(asSocket(listener), FIONBIO, &off);
        if (inProgress && (waitSocket(client, false, true, -1, err) <= 0 || (*err = connectResult(client)) != 0)) {
            closeSocket(client);
            closeSocket(listener);
            return -1;
        }
        sockaddr_in mine{}, theirs{};
        int mineLen = sizeof mine, theirsLen = sizeof theirs;
        // The client's own address and port are what accept must report as the peer if the
        // connection is ours.
        getsockname(asSocket(client), reinterpret_cast<sockaddr *>(&mine), &mineLen);
        const SOCKET s = accept(asSocket(listener), reinterpret_cast<sockaddr *>(&theirs), &theirsLen);
        if (s == INVALID_SOCKET) {
            *err = WSAGetLastError();
        } else if (theirs.sin_port != mine.sin_port || theirs.sin_addr.s_addr != mine.sin_addr.s_addr) {
            *err = WSAECONNABORTED;
            // A stranger's connection makes the whole pair fail; there is no second accept to look
            // for ours.
            closesocket(s);
        } else {
            keepPrivate(s);
            setNoDelay(s);
            server = asHandle(s);
        }
    }
    // The listener has served its one connection, or failed to, and is not needed either way.
    closeSocket(listener);
    // The order matters: without a client there is no server either, so the first test keeps
    // setNonBlocking away from an invalid client.
    if (server == invalidSocket || setNonBlocking(asSocket(server)) < 0 || setNonBlocking(asSocket(client)) < 0) {
        // With a valid server, only a failed setNonBlocking leads here, so the last error is its
        // reason. An error stored earlier is kept.
        if (server != invalidSocket && *err == 0) *err = WSAGetLastError();
        closeSocket(server);
        closeSocket(client);
        return -1;
    }
    pair[0] = client;
    pair[1] = server;
    return 0;
}

// Tries the table above, then the system's texts, then the bare number, so out gets a text
// whenever size is not 0. snprintf cuts a long text and still terminates it.
void errorText(int err, char *out, std::size_t size) {
    if (size == 0) return;
    for (const ErrorName &e : socketErrors) {
        if (e.code == err) {
            std::snprintf(out, size, "%s", e.text);
            return;
        }
    }
    char system[systemTextBytes] = "";
    // Some system texts contain placeholders such as %1. As no arguments are passed,
    // IGNORE_INSERTS is needed to leave these as they are.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(err), 0, system, sizeof system, nullptr);
    // System texts usually end in a full stop and a line break, which would spoil a message built
    // around them: "Access is denied.\r\n" becomes "Access is denied". If no text was found, n is
    // 0 and the number is used.
    DWORD end = n;
    while (end > 0 &&
           (system[end - 1] == '\r' || system[end - 1] == '\n' || system[end - 1] == ' ' || system[end - 1] == '.'))
        --end;
    system[end] = '\0';
    if (end > 0)
        std::snprintf(out, size, "%s", system);
    else
        std::snprintf(out, size, "system error %d", err);
}

// The caption names the program, so that the user knows which one could not reach its host.
void alert(const char *text) {
    char path[pathBytes] = "";
    const DWORD n = GetModuleFileNameA(nullptr, path, pathBytes);
    const char *caption = defaultCaption;
    // A path that did not fit returns the full buffer size, and its cut name would mislead, so the
    // default caption stays.
    if (n > 0 && n < pathBytes) {
        // Cuts the path down to the bare name: "C:\Tools\calc.exe" becomes "calc.exe" and then
        // "calc". A dot at the very start is kept, so that the name does not become empty.
        char *name = path;
        for (char *p = path; *p != '\0'; ++p)
            if (*p == '\\' || *p == '/') name = p + 1;
        char *dot = std::strrchr(name, '.');
        if (dot != nullptr && dot != name) *dot = '\0';
        if (*name != '\0') caption = name;
    }
    // Does not return until the user closes the box, so the calling thread stands still meanwhile.
    MessageBoxA(nullptr, text != nullptr ? text : "", caption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

// ---- Programs -----------------------------------------------------------------------------------

namespace {
// Anything that exists and is not a directory counts; whether Windows could run it is not tested.
bool isProgramFile(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
}  // namespace

// A name with a separator is tried only where it points; a bare name is searched for in the
// current directory and then along PATH. Except for a null or empty name, path is set even on
// failure, to the name as given.
int findProgram(const char *name, std::string &path) {
    if (name == nullptr || *name == '\0') return programNotOnPath;
    const std::string given(name, std::strlen(name));
    // A name without an extension is looked for with .exe as well.
    const std::size_t lastSeparator = given.find_last_of("/\\:");
    // Only a dot after the last separator counts: "my.dir\tool" has no extension and is also tried
    // as "tool.exe", while "tool.v2" has one and is tried only as it stands.
    const bool hasExtension =
        given.find('.', lastSeparator == std::string::npos ? 0 : lastSeparator) != std::string::npos;
    if (lastSeparator != std::string::npos) {
        path = given;
        if (isProgramFile(given)) return programFound;
        if (!hasExtension && isProgramFile(given + ".exe")) {
            path = given + ".exe";
            return programFound;
        }
        // If the name exists after all, it is a directory, since isProgramFile accepts everything
        // else that exists.
        return GetFileAttributesA(given.c_str()) != INVALID_FILE_ATTRIBUTES ? programNotExecutable : programNoFile;
    }
    char buffer[32768];
    // For a value that does not fit, the returned length is not below the buffer size; PATH then
    // counts as empty and only the current directory is searched.
    const DWORD length = GetEnvironmentVariableA("PATH", buffer, sizeof buffer);
    const std::string dirs =
        std::string(".;") + (length > 0 && length < sizeof buffer ? std::string(buffer, length) : "");
    std::size_t start = 0;
    // For ".;C:\bin", which has 8 characters, the first round takes 0 to 1 and tries ".\tool", the
    // second takes 2 to 8 and tries "C:\bin\tool", and start becomes 9, which ends the loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(';', start);
        if (end == std::string::npos) end = dirs.size();
        // Two semicolons in a row give an empty entry; it is skipped, as it would otherwise turn
        // into a path from the root of the drive.
        if (end > start) {
            const std::string candidate = dirs.substr(start, end - start) + "\\" + given;
            if (isProgramFile(candidate)) {
                path = candidate;
                return programFound;
            }
            if (!hasExtension && isProgramFile(candidate + ".exe")) {
                path = candidate + ".exe";
                return programFound;
            }
        }
        start = end + 1;
    }
    path = given;
    return programNotOnPath;
}

// ---- Processes ----------------------------------------------------------------------------------

long launch(char *const *, Socket, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    // MLLaunch takes the negative result as failure, closes both ends of its pair and reports the
    // text for ERROR_NOT_SUPPORTED.
    return -1;
}

// launch starts no program here, so there is none to wait for. The result is 0 at once, whatever
// the timeout, and the exit value is not written.
int waitProcess(long, int, int *) { return 0; }

// ---- Clock --------------------------------------------------------------------------------------

std::int64_t monotonicMs() { return static_cast<std::int64_t>(GetTickCount64()); }

}  // namespace mlos

// SPDX-License-Identifier: BSD-3-Clause
// os_win.cpp: the operating-system interface of the link library on Windows: Winsock 2 sockets,
// select for waits, our own texts for the common socket errors, a message box for the alert.
// Launching: CreateProcess of a program that connects back over loopback, held in a job that ends
// it with this process.
#include "os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
// Our own error number (the customer bit set) for a program that no folder of the search holds.
constexpr int programNotFound = 0x20000001;
// Caption of the alert when the program's own name cannot be found.
constexpr const char *defaultCaption = "Link";

// The socket error texts that a user of a link is likely to meet, worded as on the other builds, so
// that a host sees the same text whichever side failed. Other numbers go to the system's table.
struct ErrorName {
    int code;
    const char *text;
};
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
    {ERROR_FILE_NOT_FOUND, "No such file"},
    {ERROR_PATH_NOT_FOUND, "No such file"},
    {programNotFound, "No such program in the host's folder, the current folder or on PATH"},
    {ERROR_BAD_EXE_FORMAT, "Not a Windows program"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_FILENAME_EXCED_RANGE, "The command line is too long"},
};

// Keeps a socket from being inherited by programs that this process starts.
void keepPrivate(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

int setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : -1;
}

void setNoDelay(SOCKET s) {
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

// A new TCP socket, non-blocking and not inheritable.
SOCKET newStreamSocket(int *err) {
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)  // systems without the flag
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        *err = WSAGetLastError();
        return INVALID_SOCKET;
    }
    keepPrivate(s);
    if (setNonBlocking(s) < 0) {
        *err = WSAGetLastError();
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
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *err = rc != 0 ? rc : WSAHOST_NOT_FOUND;
        return -1;
    }
    out->sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

SOCKET asSocket(Socket s) { return static_cast<SOCKET>(s); }
Socket asHandle(SOCKET s) { return s == INVALID_SOCKET ? invalidSocket : static_cast<Socket>(s); }

}  // namespace

int startup(int *err) {
    WSADATA data;
    const int rc = WSAStartup(winsockVersion, &data);
    if (rc != 0) {
        *err = rc;
        return -1;
    }
    return 0;
}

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

Socket tcpListen(const char *host, int port, int *boundPort, int *err) {
    sockaddr_in addr{};
    if (resolve(host, port, &addr, err) < 0) return invalidSocket;
    const SOCKET s = newStreamSocket(err);
    if (s == INVALID_SOCKET) return invalidSocket;
    // Address reuse on Windows would let another program take over a port that is in use.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, listenBacklog) != 0) {
        *err = WSAGetLastError();
        closesocket(s);
        return invalidSocket;
    }
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    *boundPort = ntohs(addr.sin_port);
    return asHandle(s);
}

Socket tcpAccept(Socket listener, int *err) {
    const SOCKET s = accept(asSocket(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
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

Socket tcpConnectStart(const char *host, int port, int *inProgress, int *err) {
    sockaddr_in addr{};
    if (resolve(host, port, &addr, err) < 0) return invalidSocket;
    const SOCKET s = newStreamSocket(err);
    if (s == INVALID_SOCKET) return invalidSocket;
    setNoDelay(s);
    *inProgress = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
            *err = e;
            closesocket(s);
            return invalidSocket;
        }
        *inProgress = 1;
    }
    return asHandle(s);
}

int connectResult(Socket socket) {
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(asSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &len) != 0)
        return WSAGetLastError();
    return soerr;
}

int resolveAddress(const char *host, char *out, bool *loopback, int *err) {
    sockaddr_in addr{};
    if (resolve(host, 0, &addr, err) < 0) return -1;
    constexpr unsigned loopbackNet = 127;
    *loopback = (ntohl(addr.sin_addr.s_addr) >> 24) == loopbackNet;
    return inet_ntop(AF_INET, &addr.sin_addr, out, addressTextBytes) != nullptr ? 0 : (*err = WSAGetLastError(), -1);
}

int hostNotFoundError() { return WSAHOST_NOT_FOUND; }

long receive(Socket socket, void *buffer, std::size_t size, int *err) {
    const int want = static_cast<int>(size < maxTransferBytes ? size : maxTransferBytes);
    const int n = recv(asSocket(socket), static_cast<char *>(buffer), want, 0);
    if (n >= 0) return n;
    const int e = WSAGetLastError();
    *err = e == WSAEWOULDBLOCK ? 0 : e;
    return -1;
}

long sendSlices(Socket socket, const Slice *slices, int count, int *err) {
    WSABUF buffers[maxSlices];
    if (count > maxSlices) count = maxSlices;
    // One call moves at most maxTransferBytes, so that the count fits the result.
    std::size_t total = 0;
    int used = 0;
    for (; used < count && total < maxTransferBytes; ++used) {
        std::size_t size = slices[used].size;
        if (size > maxTransferBytes - total) size = maxTransferBytes - total;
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
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const int rc = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
    if (rc == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        if (e == WSAEINTR) return 0;
        *err = e;
        return -1;
    }
    if (rc == 0) return 0;
    const bool trouble = FD_ISSET(s, &failed) != 0;
    int mask = 0;
    if (FD_ISSET(s, &readable) || (trouble && wantRead)) mask |= waitReadable;
    if (FD_ISSET(s, &writable) || (trouble && wantWrite)) mask |= waitWritable;
    if (mask == 0 && trouble) mask = wantRead ? waitReadable : waitWritable;
    return mask;
}

int waitSockets(const Socket *sockets, const int *wants, int *ready, int count, int timeoutMs, int *err) {
    if (count < 0 || count > maxWaitSockets) {
        *err = WSAEINVAL;
        return -1;
    }
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (int i = 0; i < count; ++i) {
        const SOCKET s = asSocket(sockets[i]);
        if (wants[i] & waitReadable) FD_SET(s, &readable);
        if (wants[i] & waitWritable) FD_SET(s, &writable);
        FD_SET(s, &failed);
        ready[i] = 0;
    }
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const int rc = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
    if (rc == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        if (e == WSAEINTR) return 0;
        *err = e;
        return -1;
    }
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const SOCKET s = asSocket(sockets[i]);
        const bool trouble = FD_ISSET(s, &failed) != 0;
        if (FD_ISSET(s, &readable) || trouble) ready[i] |= waitReadable;
        if (FD_ISSET(s, &writable) || trouble) ready[i] |= waitWritable;
        if (ready[i] != 0) ++found;
    }
    return found;
}

void closeSocket(Socket socket) {
    if (socket != invalidSocket) closesocket(asSocket(socket));
}

// Windows has no socket pairs: a loopback connection stands in for one. The accepted end must come
// from our own connecting socket, not from another program that raced for the port.
int socketPair(Socket pair[2], int *err) {
    int port = 0;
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
        getsockname(asSocket(client), reinterpret_cast<sockaddr *>(&mine), &mineLen);
        const SOCKET s = accept(asSocket(listener), reinterpret_cast<sockaddr *>(&theirs), &theirsLen);
        if (s == INVALID_SOCKET) {
            *err = WSAGetLastError();
        } else if (theirs.sin_port != mine.sin_port || theirs.sin_addr.s_addr != mine.sin_addr.s_addr) {
            *err = WSAECONNABORTED;
            closesocket(s);
        } else {
            keepPrivate(s);
            setNoDelay(s);
            server = asHandle(s);
        }
    }
    closeSocket(listener);
    if (server == invalidSocket || setNonBlocking(asSocket(server)) < 0 || setNonBlocking(asSocket(client)) < 0) {
        if (server != invalidSocket && *err == 0) *err = WSAGetLastError();
        closeSocket(server);
        closeSocket(client);
        return -1;
    }
    pair[0] = client;
    pair[1] = server;
    return 0;
}

void errorText(int err, char *out, std::size_t size) {
    if (size == 0) return;
    for (const ErrorName &e : socketErrors) {
        if (e.code == err) {
            std::snprintf(out, size, "%s", e.text);
            return;
        }
    }
    char system[systemTextBytes] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(err), 0, system, sizeof system, nullptr);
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
    if (n > 0 && n < pathBytes) {
        char *name = path;
        for (char *p = path; *p != '\0'; ++p)
            if (*p == '\\' || *p == '/') name = p + 1;
        char *dot = std::strrchr(name, '.');
        if (dot != nullptr && dot != name) *dot = '\0';
        if (*name != '\0') caption = name;
    }
    MessageBoxA(nullptr, text != nullptr ? text : "", caption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

// ---- Programs and processes: shared pieces ---------------------------------------------------------

namespace {

// The longest command line that CreateProcess takes, in characters, terminator included.
constexpr std::size_t maxCommandLineChars = 32767;
// Longest path that a program search builds or reports.
constexpr DWORD maxPathChars = 32767;
// Attempts at reading the system's connection table, which may grow between its size and its rows.
constexpr int tableAttempts = 4;
// Room for connections that appear between the size query and the read.
constexpr DWORD tableSlackRows = 16;
// How the launched program's first window is shown: minimised and without taking the focus from
// the user's window (a show command of 0 would tell the program's shell to end at once).
constexpr WORD launchShowCommand = SW_SHOWMINNOACTIVE;

// Every process that launchConnecting started and whose end has not been collected, by process id.
// The handle stays open until then, so that the id cannot pass to another process meanwhile.
std::mutex processLock;
std::unordered_map<DWORD, HANDLE> processes;

// The job that holds every launched program: when this process ends, its handle closes and the
// system ends what is left in the job.
HANDLE launchJob() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);
        if (j == nullptr) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(j);
            return HANDLE{nullptr};
        }
        SetHandleInformation(j, HANDLE_FLAG_INHERIT, 0);
        return j;
    }();
    return job;
}

bool endsWithExe(const std::string &name) {
    if (name.size() < 4) return false;
    const std::string tail = name.substr(name.size() - 4);
    return _stricmp(tail.c_str(), ".exe") == 0;
}

bool isFile(const std::string &path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The full path of `candidate`, or of candidate.exe when the name leaves the extension out; empty
// when neither is a file.
std::string existing(const std::string &candidate) {
    std::string file = candidate;
    if (!isFile(file)) {
        if (endsWithExe(candidate)) return std::string();
        file += ".exe";
        if (!isFile(file)) return std::string();
    }
    std::string full(maxPathChars, '\0');
    const DWORD n = GetFullPathNameA(file.c_str(), maxPathChars, full.data(), nullptr);
    if (n == 0 || n >= maxPathChars) return file;
    full.resize(n);
    return full;
}

std::string folderOf(const std::string &path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string joined(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

}  // namespace

// ---- Programs -----------------------------------------------------------------------------------

int findProgram(const char *program, std::string &path) {
    if (program == nullptr || *program == '\0') return programNotOnPath;
    const std::string name = program;
    path = name;
    if (name.find_first_of("\\/:") != std::string::npos) {
        std::string found = existing(name);
        if (found.empty())
            return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES ? programNotExecutable : programNoFile;
        path = found;
        return programFound;
    }
    std::vector<std::string> folders;
    std::string self(maxPathChars, '\0');
    const DWORD n = GetModuleFileNameA(nullptr, self.data(), maxPathChars);
    if (n > 0 && n < maxPathChars) folders.push_back(folderOf(self.substr(0, n)));
    // The current folder, unless the user has turned that search off for programs.
    if (NeedCurrentDirectoryForExePathA(name.c_str())) folders.push_back(".");
    const DWORD pathSize = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (pathSize > 0) {
        std::string list(pathSize, '\0');
        const DWORD got = GetEnvironmentVariableA("PATH", list.data(), pathSize);
        list.resize(got < pathSize ? got : 0);
        std::size_t from = 0;
        while (from <= list.size()) {
            std::size_t semicolon = list.find(';', from);
            if (semicolon == std::string::npos) semicolon = list.size();
            std::string folder = list.substr(from, semicolon - from);
            if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
                folder = folder.substr(1, folder.size() - 2);
            if (!folder.empty()) folders.push_back(folder);
            from = semicolon + 1;
        }
    }
    for (const std::string &folder : folders) {
        std::string found = existing(joined(folder, name));
        if (!found.empty()) {
            path = found;
            return programFound;
        }
    }
    return programNotOnPath;
}

// ---- Processes ----------------------------------------------------------------------------------

namespace {

bool startsWithName(const char *entry, const char *name) {
    const std::size_t n = std::strlen(name);
    return _strnicmp(entry, name, n) == 0 && entry[n] == '=';
}

// The environment of a launched program: ours without the variables named in `drop`, then `extra`
// (NAME=VALUE) when it is not null, as the block that CreateProcess takes. Empty when ours cannot
// be read.
std::vector<char> childEnvironment(const char *const *drop, const char *extra) {
    std::vector<char> block;
    char *ours = GetEnvironmentStringsA();
    if (ours == nullptr) return block;
    for (const char *entry = ours; *entry != '\0'; entry += std::strlen(entry) + 1) {
        bool dropped = false;
        for (const char *const *d = drop; *d != nullptr; ++d) dropped = dropped || startsWithName(entry, *d);
        if (!dropped) block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
    }
    FreeEnvironmentStringsA(ours);
    if (extra != nullptr) block.insert(block.end(), extra, extra + std::strlen(extra) + 1);
    block.push_back('\0');
    if (block.size() == 1) block.push_back('\0');  // an empty block still ends with two
    return block;
}

}  // namespace

long launch(char *const *, Socket, bool, int *err) {
    *err = ERROR_NOT_SUPPORTED;
    return -1;
}

long launchConnecting(const char *program, const char *arguments, const char *keyText, int *err) {
    if (program == nullptr || *program == '\0' || arguments == nullptr) {
        *err = ERROR_INVALID_PARAMETER;
        return -1;
    }
    std::string path;
    switch (findProgram(program, path)) {
    case programFound: break;
    case programNotOnPath: *err = programNotFound; return -1;
    case programNotExecutable: *err = ERROR_BAD_EXE_FORMAT; return -1;
    default: *err = ERROR_FILE_NOT_FOUND; return -1;
    }
    // A path holds no quote, so quoting it whole is how the start-up code reads it back.
    if (path.find('"') != std::string::npos) {
        *err = ERROR_INVALID_NAME;
        return -1;
    }
    std::string line = "\"" + path + "\"";
    if (*arguments != '\0') line += std::string(" ") + arguments;
    if (line.size() >= maxCommandLineChars) {
        *err = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back('\0');

    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESHOWWINDOW;
    start.wShowWindow = launchShowCommand;
    PROCESS_INFORMATION info{};
    // The key reaches this child alone, in its environment, in place of any key we were given.
    static const char *const keyVariables[] = {"ML32I2_KEY", "ML32I2_KEY_FILE", nullptr};
    std::string keyEntry = keyText != nullptr ? std::string("ML32I2_KEY=") + keyText : std::string();
    std::vector<char> environment = childEnvironment(keyVariables, keyText != nullptr ? keyEntry.c_str() : nullptr);
    SecureZeroMemory(keyEntry.data(), keyEntry.size());
    if (environment.empty()) {
        *err = static_cast<int>(GetLastError());
        return -1;
    }
    // Suspended until it is in the job, so that nothing it starts can escape the job. No handle is
    // inherited: the program reaches us over the loopback connection only.
    const BOOL started = CreateProcessA(path.c_str(), writable.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                        environment.data(), nullptr, &start, &info);
    const DWORD startError = GetLastError();
    SecureZeroMemory(environment.data(), environment.size());
    if (!started) {
        *err = static_cast<int>(startError);
        return -1;
    }
    const HANDLE job = launchJob();
    if (job != nullptr) AssignProcessToJobObject(job, info.hProcess);  // refused only inside a closed job
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    try {
        const std::lock_guard<std::mutex> hold(processLock);
        processes[info.dwProcessId] = info.hProcess;
    } catch (...) {
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        *err = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    return static_cast<long>(info.dwProcessId);
}

namespace {

HANDLE processHandle(long pid) {
    const std::lock_guard<std::mutex> hold(processLock);
    const auto found = processes.find(static_cast<DWORD>(pid));
    return found == processes.end() ? nullptr : found->second;
}

}  // namespace

int processState(long pid, int *exitValue) {
    const HANDLE h = processHandle(pid);
    if (h == nullptr) return -1;
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 0;
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code)) return -1;
    if (exitValue != nullptr) *exitValue = static_cast<int>(code);
    return 1;
}

long peerProcess(Socket socket) {
    sockaddr_in mine{}, theirs{};
    int mineLen = sizeof mine, theirsLen = sizeof theirs;
    if (getsockname(asSocket(socket), reinterpret_cast<sockaddr *>(&mine), &mineLen) != 0 ||
        getpeername(asSocket(socket), reinterpret_cast<sockaddr *>(&theirs), &theirsLen) != 0 ||
        mine.sin_family != AF_INET || theirs.sin_family != AF_INET)
        return 0;
    std::vector<unsigned char> table;
    for (int attempt = 0; attempt < tableAttempts; ++attempt) {
        DWORD size = 0;
        if (GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) !=
                ERROR_INSUFFICIENT_BUFFER ||
            size == 0)
            return 0;
        size += tableSlackRows * sizeof(MIB_TCPROW_OWNER_PID);
        table.assign(size, 0);
        const DWORD rc = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) continue;
        if (rc != NO_ERROR) return 0;
        const auto *rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(table.data());
        const std::size_t fit = (size - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
        const std::size_t count = rows->dwNumEntries < fit ? rows->dwNumEntries : fit;
        // The peer's row: its local end is our remote end, and the other way round.
        for (std::size_t i = 0; i < count; ++i) {
            const MIB_TCPROW_OWNER_PID &r = rows->table[i];
            if (r.dwLocalAddr == theirs.sin_addr.s_addr && static_cast<u_short>(r.dwLocalPort) == theirs.sin_port &&
                r.dwRemoteAddr == mine.sin_addr.s_addr && static_cast<u_short>(r.dwRemotePort) == mine.sin_port)
                return static_cast<long>(r.dwOwningPid);
        }
        return 0;
    }
    return 0;
}

int waitProcess(long pid, int timeoutMs, int *exitValue) {
    const HANDLE h = processHandle(pid);
    if (h == nullptr) return 0;
    if (WaitForSingleObject(h, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return 0;
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code)) return 0;
    {
        const std::lock_guard<std::mutex> hold(processLock);
        const auto found = processes.find(static_cast<DWORD>(pid));
        if (found == processes.end() || found->second != h) return 0;  // collected meanwhile
        processes.erase(found);
    }
    CloseHandle(h);
    if (exitValue != nullptr) *exitValue = static_cast<int>(code);
    return 1;
}

// ---- Clock --------------------------------------------------------------------------------------

std::int64_t monotonicMs() { return static_cast<std::int64_t>(GetTickCount64()); }

}  // namespace mlos

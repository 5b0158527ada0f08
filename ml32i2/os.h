// SPDX-License-Identifier: BSD-3-Clause
// os.h: the one interface between the link library and the operating system. Everything that
// differs between platforms (sockets, waiting, error texts, the alert, processes, the clock) sits
// behind these functions; os_unix.cpp and os_win.cpp implement them, nothing else in the library
// includes a system header for these services.
//
// Conventions: a function that can fail returns a negative value (or invalidSocket) and stores the
// platform's error number in *err (errno on Unix, WSAGetLastError()/GetLastError() on Windows);
// errorText turns that number into a text. Sockets returned by this interface are non-blocking,
// close-on-exec (not inherited by launched programs) and never raise SIGPIPE when written.
#ifndef ML32I2_OS_H
#define ML32I2_OS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mlos {

// A socket: a file descriptor on Unix, a SOCKET on Windows.
using Socket = std::intptr_t;
constexpr Socket invalidSocket = -1;

// Once per environment (MLInitialize / MLDeinitialize): Winsock start-up on Windows, nothing on Unix.
// startup returns 0 on success, else stores the error number in *err and returns -1.
int startup(int *err);
void cleanup();

// ---- Sockets ------------------------------------------------------------------------------------

// Adopts descriptor `number` inherited from the launching process as this link's socket. It must be
// an open, connected stream socket; it is made non-blocking and close-on-exec. Returns it, or
// invalidSocket with *err set (EBADF when it is not open, ENOTSOCK when it is no stream socket,
// ENOTCONN when it is not connected; the Winsock equivalents on Windows).
Socket adoptSocket(long number, int *err);

// Binds a TCP socket to host:port (host "" or null: 127.0.0.1; port 0: any free port) and listens
// with a backlog of listenBacklog (a keyed listener serves that many connections at once).
// Stores the bound port in *boundPort. Returns the listening socket or invalidSocket.
constexpr int listenBacklog = 32;
Socket tcpListen(const char *host, int port, int *boundPort, int *err);

// Accepts one pending connection on a listening socket without waiting. Returns the connected socket;
// or invalidSocket with *err = 0 when nothing is pending yet (wait for readable and retry), or with
// *err set to the error number on a real failure.
Socket tcpAccept(Socket listener, int *err);

// Starts a connection to host:port (host is a name or a dotted address; null or "": 127.0.0.1).
// Returns the socket, with *inProgress = 1 when the connection is still being made (wait until the
// socket is writable, then call connectResult), or 0 when it is already made. invalidSocket on
// failure (name not resolved: *err is the resolver's code as hostNotFoundError gives it).
Socket tcpConnectStart(const char *host, int port, int *inProgress, int *err);
// After a pending connection became writable: 0 when it is made, else the error number.
int connectResult(Socket socket);

// Resolves host (a name or a dotted address; null or "": 127.0.0.1) once, to its first IPv4
// address, written dotted into out (at least addressTextBytes); *loopback tells whether it lies in
// 127.0.0.0/8. Links connect to and listen on that text, so the address checked is the one used.
// Returns 0, or -1 with *err set as tcpConnectStart sets it.
constexpr std::size_t addressTextBytes = 16;
int resolveAddress(const char *host, char *out, bool *loopback, int *err);

// The error number that tcpConnectStart stores when the host name cannot be resolved.
int hostNotFoundError();

// Reads up to `size` bytes without waiting. Returns the count (> 0), 0 at end of stream (the peer
// closed, or the connection was reset or aborted), or -1 with *err set; *err = 0 with -1 means
// nothing is available yet (would block).
long receive(Socket socket, void *buffer, std::size_t size, int *err);

// One piece of an outgoing gather write.
struct Slice {
    const void *data;
    std::size_t size;
};
// Writes as much of the slices, in order, as the socket takes without waiting (never SIGPIPE).
// Returns the number of bytes written (>= 0; 0 and *err = 0 when it would block), or -1 with *err
// set. count is at most maxSlices.
constexpr int maxSlices = 64;
long sendSlices(Socket socket, const Slice *slices, int count, int *err);

// What waitSocket reports.
constexpr int waitReadable = 1;
constexpr int waitWritable = 2;
// Waits until the socket is readable (wantRead) and/or writable (wantWrite), at most timeoutMs
// milliseconds (negative: no limit). A peer's close or a socket error counts as readable and writable
// so that the next receive/send reports it. Returns a mask of waitReadable/waitWritable, 0 on
// time-out, -1 with *err set on failure. An interrupted wait returns 0.
int waitSocket(Socket socket, bool wantRead, bool wantWrite, int timeoutMs, int *err);

// Waits on up to maxWaitSockets sockets at once: wants[i] is a mask of waitReadable/waitWritable
// for sockets[i]; on return ready[i] is what socket i is ready for (a close or an error counts as
// both, as in waitSocket). Returns the number of ready sockets, 0 on time-out or an interrupted
// wait, -1 with *err set on failure.
constexpr int maxWaitSockets = 63;  // within what one select takes on Windows, with room to spare
int waitSockets(const Socket *sockets, const int *wants, int *ready, int count, int timeoutMs, int *err);

// Closes a socket; invalidSocket is allowed and does nothing.
void closeSocket(Socket socket);

// A connected pair of stream sockets for a launched program (Unix: socketpair). Both ends are
// close-on-exec and non-blocking. Returns 0, or -1 with *err set.
int socketPair(Socket pair[2], int *err);

// ---- Descriptors over local sockets (Unix; elsewhere none pass) ---------------------------------

// True when the socket is a Unix-domain stream socket, over which descriptors can pass.
bool isLocalSocket(Socket socket);
// Like receive, and descriptors that arrive with the bytes are stored in fds (at most maxFds, each
// close-on-exec) with their count in *fdCount; *lost is set when the system dropped some (too
// many at once, or this process's descriptor table is full).
long receiveWithDescriptors(Socket socket, void *buffer, std::size_t size, int *fds, int maxFds, int *fdCount,
                            bool *lost, int *err);
// Like sendSlices, with descriptor fd attached to the first byte sent (none when fd < 0). The
// descriptor has gone when the result is > 0.
long sendSlicesWithDescriptor(Socket socket, const Slice *slices, int count, int fd, int *err);
void closeDescriptor(int fd);

// ---- Memory for long lists (os_memory_unix.cpp, os_memory_win.cpp) ------------------------------

// A shared-memory block: a sealable memory file (memfd) of `bytes` bytes mapped into this
// process. It starts zero-filled and untouched; huge pages are advised for it.
struct SharedBlock {
    void *data = nullptr;
    std::size_t bytes = 0;
    int fd = -1;
};
// 0, or -1 with *err set (ENOSYS where there are no memory files).
int sharedCreate(std::size_t bytes, SharedBlock *block, int *err);
// Freezes the block before its descriptor goes to a peer: the writable view of this process is
// replaced by a copy-on-write view of the same pages (writes after this stay in this process),
// and the file is sealed against writes and size changes. 0, or -1 with *err set.
int sharedFreeze(SharedBlock *block, int *err);
bool sharedFrozen(const SharedBlock &block);
void sharedRelease(SharedBlock *block);
// A tiny memory file whose only use is to show that descriptors reach the peer; -1 on failure.
int probeDescriptor();
// Maps a memory file received from a peer, after checking that it can no longer change: sealed
// against writes and shrinking, at least `bytes` long. The view is copy-on-write. Returns the view,
// or null with *why set to a static text.
void *sharedMapReceived(int fd, std::size_t bytes, const char **why);
void sharedUnmap(void *data, std::size_t bytes);

// A reusable shared block: a memory file sealed only against size changes, so that its owner may
// write it again once the peer has handed it back; the peer maps it shared and keeps that mapping
// for the next list in the same file. 0, or -1 with *err set.
int reusableCreate(std::size_t bytes, SharedBlock *block, int *err);
// After a reusable block is sent: this process's view of it becomes private (copy on write), so that
// what it writes while the peer holds the block stays its own; reusableReclaim makes it the file's
// again for the next list. 0, or -1 with *err set (the block is then left as it was).
int reusableLend(SharedBlock *block, int *err);
int reusableReclaim(SharedBlock *block, int *err);
// Maps a reusable block received from a peer, after checking that it cannot shrink under the
// mapping and holds `bytes`; *identity tells one memory file from another. Null with *why set.
void *reusableMapReceived(int fd, std::size_t bytes, std::uint64_t *identity, const char **why);
// The identity of the memory file behind fd (0 when it cannot be told).
std::uint64_t descriptorIdentity(int fd);
// A probe descriptor (as probeDescriptor) that holds `size` bytes; -1 on failure.
int probeDescriptorWith(const void *bytes, std::size_t size);
// Reads the first `size` bytes of a probe descriptor; false when it holds fewer.
bool readProbe(int fd, void *out, std::size_t size);
// Copies `bytes` from address `address` of process pid into dest (Linux: process_vm_readv); 0, or
// -1 with *err set (EPERM where the system does not let this process read the other's memory).
int readProcessMemory(long pid, void *dest, std::uint64_t address, std::size_t bytes, int *err);
// The same the other way: copies `bytes` from src into address `address` of process pid.
int writeProcessMemory(long pid, std::uint64_t address, const void *src, std::size_t bytes, int *err);
// Gives the pages of [data, data + bytes) back to the system (rounded inwards to whole pages); the
// range reads as zeros afterwards.
void releasePages(void *data, std::size_t bytes);
// Faults the pages of [data, data + bytes) in for writing at once (MADV_POPULATE_WRITE, else one
// write per page): for memory whose content is overwritten next.
void populatePages(void *data, std::size_t bytes);
// The memory that this process may use now (Unix: usable::memoryBytes, the smaller of MemAvailable and
// the address space left under its limit); 0 when unknown (Windows).
std::uint64_t availableMemoryBytes();
// The CPUs this process may run on (at least 1).
int usableCpus();

// An anonymous block of zero pages that grows without ever holding two copies (Unix: mremap;
// Windows: address space reserved for limitBytes, committed as it grows). Only the pages that are
// written take memory. Huge pages are advised for large blocks.
void *blockOpen(std::size_t bytes, std::size_t limitBytes);
// Grows a block from oldBytes to newBytes (<= its limit); the contents stay, the address may move.
// Null when it cannot grow; the block is then unchanged.
void *blockGrow(void *block, std::size_t oldBytes, std::size_t newBytes, std::size_t limitBytes);
void blockClose(void *block, std::size_t bytes);

// ---- Texts and the user -------------------------------------------------------------------------

// Writes the text of error number `err` (as stored by the functions above) into out (always
// terminated, cut to fit).
void errorText(int err, char *out, std::size_t size);

// Shows text to the user: one line on standard error off Windows, a message box on Windows.
void alert(const char *text);

// ---- Programs -----------------------------------------------------------------------------------

// What findProgram reports.
constexpr int programFound = 0;
constexpr int programNoFile = 1;         // a name with a slash: no such file
constexpr int programNotExecutable = 2;  // a name with a slash: it exists but is no executable file
constexpr int programNotOnPath = 3;      // a bare name: no executable file of that name on PATH
// The file that launch runs for `name`. Unix: the name itself when it holds a slash, else the first
// regular executable file of that name on PATH. Windows, as the command shell finds programs: a name
// with a folder (a backslash, a slash or a drive) relative to the current folder, a bare name in the
// calling program's own folder, the current folder (unless the user turned that search off), then
// PATH; ".exe" may be left out; the path found is a full one. path gets the file found (or the name
// as given) and the result says which case holds.
int findProgram(const char *name, std::string &path);

// ---- Processes ----------------------------------------------------------------------------------

// How MLLaunch reaches a launched program. Unix hands it one end of a socket pair (launch). Windows
// has no inheritable socket that every system takes, so there the host listens on loopback and the
// program connects (launchConnecting), and only the launched process's connection is accepted.
#ifdef _WIN32
constexpr bool launchesOverTcp = true;
#else
constexpr bool launchesOverTcp = false;
#endif

// Unix: starts argv[0] (searched on PATH when it has no slash) with its arguments argv[1 ...] (argv is
// null-terminated) followed by "-linkmode inherit -linkprotocol fd -linkname N", where N is the
// descriptor number under which the child finds childEnd. No other descriptor of the caller reaches
// the child (standard input, output and error excepted). Returns the process id, or -1 with *err set
// (also when the program cannot be executed). Windows: fails with *err set.
long launch(char *const *argv, Socket childEnd, bool ownGroup, int *err);

// Windows: starts `program`, found as findProgram finds it, with the command-line text `arguments`
// (already quoted, as MLScanString and the C start-up code split it) after its quoted path, and with
// our environment except the link key variables, plus ML32I2_KEY=keyText when keyText is not null.
// It inherits no handle, and it ends when the caller ends. Returns the process id, or -1 with *err
// set. Unix: fails.
long launchConnecting(const char *program, const char *arguments, const char *keyText, int *err);

// Whether a process that launchConnecting started has ended, without collecting it: 1 (its exit value
// in *exitValue), 0 still running, -1 unknown (collected already, or not one of ours).
int processState(long pid, int *exitValue);

// The process id at the other end of a loopback connection, 0 when it cannot be told.
long peerProcess(Socket socket);

// Waits up to timeoutMs (negative: no limit) for process pid to end; on return 1, *exitValue is its
// exit status (Unix: 128 + the signal number when a signal ended it; Windows: the exit code as a
// 32-bit value). 0 on time-out or error. After 1 the process is collected: the id is no longer ours.
int waitProcess(long pid, int timeoutMs, int *exitValue);

// ---- Clock --------------------------------------------------------------------------------------

// Milliseconds from an arbitrary fixed point, never going back.
std::int64_t monotonicMs();

}  // namespace mlos

#endif  // ML32I2_OS_H

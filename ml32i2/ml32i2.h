// SPDX-License-Identifier: BSD-3-Clause
/* ml32i2.h: the link library's public interface.
 *
 * A link joins a program and its host: a stream of typed tokens grouped into packets, with messages
 * (a code and an argument) travelling beside the data. The first part of this header is what a link
 * program uses; the second part is what a host needs on top of that (launching a program, starting a
 * packet of any kind, reading any expression, sending a message, waiting for a program's exit).
 *
 * Plain C types only, so that a host in any language can load the library. Handles are opaque and
 * null means failure; every int result that reports success is non-zero on success and 0 on failure,
 * unless its comment says otherwise. The wire format is described in docs/wire-format.md.
 */
#ifndef ML32I2_H
#define ML32I2_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(ML32I2_BUILDING)
#define MLAPI __declspec(dllexport)
#else
#define MLAPI __declspec(dllimport)
#endif
#else
#define MLAPI __attribute__((visibility("default")))
#endif

typedef struct MLEnvironmentRecord *MLEnvironment;
typedef struct MLLinkRecord *MLLink;
typedef struct MLYielderRecord *MLYielder;
typedef struct MLHandlerRecord *MLHandler;

/* Called while an operation waits on the link; a non-zero result abandons the wait (a write only
 * once the peer stops taking bytes, see ML_STOPPED_WRITE_MS). The second argument is reserved and
 * always null. */
typedef int (*MLYieldProc)(MLLink link, void *reserved);
/* Called when a message arrives: the link, the message code and its argument. */
typedef void (*MLMessageProc)(MLLink link, int code, int argument);

/* Packet kinds. */
#define ML_PACKET_NONE 0       /* no packet: the read failed */
#define ML_PACKET_REPLY 1      /* a bare expression: the answer to a call or an evaluation */
#define ML_PACKET_EVALUATE 2   /* an evaluation request: EvaluatePacket[expr] */
#define ML_PACKET_CALL 7       /* a call: row position, then the argument list */
#define ML_PACKET_RESUME 17    /* ends the wait that follows a refusal */
#define ML_PACKET_FRONTEND 18  /* a request to act as a front end, which link programs refuse */
#define ML_PACKET_KIND_MAX 255 /* kinds travel in one byte */

/* Token types, as MLGetNext reports them and MLPutNext takes them. 34 is fixed by the programs'
 * use of MLPutNext for a string; the others are ours. */
#define ML_TYPE_ERROR 0
#define ML_TYPE_FUNCTION 1 /* a head and its elements; a packed real list reads as List[...] */
#define ML_TYPE_INTEGER 2
#define ML_TYPE_REAL 3
#define ML_TYPE_SYMBOL 4
#define ML_TYPE_REAL_LIST 5  /* MLGetNext only: a packed list of reals, also readable as List[...] */
#define ML_TYPE_END_PACKET 6 /* MLGetNext only: the end of the current packet (no expression) */
#define ML_TYPE_PACKET 7     /* MLGetNext only: the head of a new packet; read it with MLNextPacket */
#define ML_TYPE_STRING 34

/* Message codes that a host sends. */
#define ML_MESSAGE_TERMINATE 1

/* Limits of a link, the same on both of its ends. A put beyond one fails with nothing written; a
 * peer that claims more is refused before the claim drives any allocation. */
#define ML_MAX_LIST_LENGTH 2147483647 /* reals in one list (2^31 - 1, the largest int; 16 GiB) */
#define ML_MAX_STRING_BYTES 67108864  /* bytes of one string (2^26, 64 MiB) */
#define ML_MAX_NAME_BYTES 1024        /* bytes of a head or a symbol */
#define ML_MAX_ARGUMENTS 67108864     /* elements of one function (2^26) */
#define ML_MAX_DEPTH 1024             /* nesting of an expression that MLTransferExpression copies */
#define ML_MAX_FRAME_BYTES 1048576    /* payload of one frame; a packet travels in as many as it needs */

/* Time limits of a link, in milliseconds. */
#define ML_CONNECT_TIMEOUT_MS 30000 /* a TCP connect made by MLOpenArgv, and each wait of its handshake */
/* The environment variable that sets another connect limit for the links that MLOpenArgv opens, in
 * milliseconds from 1 to ML_MAX_CONNECT_TIMEOUT_MS (a test sets a short one). */
#define ML_CONNECT_TIMEOUT_VARIABLE "ML32I2_CONNECT_TIMEOUT_MS"
#define ML_MAX_CONNECT_TIMEOUT_MS 3600000
#define ML_YIELD_STEP_MS 5 /* a wait calls the yield function at least this often */
/* A wait for input ends as soon as the yield function returns non-zero. A write does not: it goes
 * on while the peer takes bytes, so that a packet under way arrives whole, and fails only once the
 * peer has taken nothing for this long (ML_E_ABANDONED; clearable when nothing of it went out). */
#define ML_STOPPED_WRITE_MS 3000
#define ML_KEY_PROOF_TIMEOUT_MS 5000 /* a keyed listener's wait for one peer's proof of the key */
#define ML_MAX_PENDING_PROOFS 32     /* connections a keyed listener serves at once (its listen backlog) */

/* Bounds of MLScanString: argument slots and text bytes that callers provide. */
#define ML_SCAN_MAX_ARGUMENTS 32
#define ML_SCAN_BUFFER_BYTES 512

/* Error codes kept on a link (MLError) or returned by MLOpenArgv; MLErrorString gives the text. */
#define ML_OK 0
#define ML_E_WRONG_TYPE 1       /* the next expression is not of the type asked for (clearable) */
#define ML_E_ABANDONED 2        /* the yield function abandoned a wait (clearable unless mid-token) */
#define ML_E_CLOSED 3           /* the peer closed the link */
#define ML_E_PROTOCOL 4         /* the peer sent a malformed frame or token */
#define ML_E_HANDSHAKE 5        /* the peer did not greet as a link of this library */
#define ML_E_VERSION 6          /* the peer speaks another version of the wire format */
#define ML_E_LIMIT_DEPTH 7      /* an expression nested deeper than the library's limit */
#define ML_E_LIMIT_STRING 8     /* a string longer than the library's limit */
#define ML_E_LIMIT_LIST 9       /* a list longer than the library's limit */
#define ML_E_LIMIT_NAME 10      /* a head or symbol longer than the library's limit */
#define ML_E_LIMIT_ARGUMENTS 11 /* a function with more elements than the library's limit */
#define ML_E_MEMORY 12          /* out of memory */
#define ML_E_SYSTEM 13          /* a system call on the link failed */
#define ML_E_BAD_ARGUMENT 14    /* an operation was given an invalid argument (clearable) */
#define ML_E_SEQUENCE 15        /* an operation out of order, e.g. string pieces that do not add up */
#define ML_E_LINK_ARGUMENTS 16  /* open: link arguments missing, unknown or malformed */
#define ML_E_CONNECT 17         /* open: the TCP connection could not be made */
#define ML_E_LISTEN 18          /* open: the TCP port could not be bound */
#define ML_E_DESCRIPTOR 19      /* open: the inherited descriptor is no connected socket */
#define ML_E_LAUNCH 20          /* MLLaunch: the program could not be started */
#define ML_E_UNSUPPORTED 21     /* not available on this platform */
#define ML_E_KEY 22             /* open: the TCP link's key is malformed, unreadable or not private */
#define ML_E_AUTHENTICATION 23  /* the two ends do not share a key: missing on one side, or different */

/* ---- Operations that link programs use --------------------------------------------------------- */

/* Splits *commandLine into arguments. Slots run from argv up to the past-last pointer *pastLast
 * (at most ML_SCAN_MAX_ARGUMENTS); texts go into the buffer *buffer of ML_SCAN_BUFFER_BYTES bytes.
 * On return *pastLast points just past the last argument stored. Returns the number of arguments
 * stored. Blanks separate arguments; double quotes group; see docs/wire-format.md for the rules. */
MLAPI int MLScanString(char **argv, char ***pastLast, char **commandLine, char **buffer);

MLAPI MLEnvironment MLInitialize(void *reserved);
MLAPI void MLDeinitialize(MLEnvironment environment);

/* The handles live in the environment until MLDeinitialize; creating one allocates nothing. Each
 * environment holds up to ML_MAX_CALLBACKS of each kind; past that the result is null. */
#define ML_MAX_CALLBACKS 256
MLAPI MLYielder MLCreateYieldFunction(MLEnvironment environment, MLYieldProc proc, void *reserved);
MLAPI MLHandler MLCreateMessageHandler(MLEnvironment environment, MLMessageProc proc, void *reserved);

/* Opens a link from -linkname NAME -linkmode MODE -linkprotocol PROTOCOL among the arguments
 * [first, pastLast). On failure returns null and stores the error code in *error (when error is not
 * null). Modes and protocols: "-linkmode inherit -linkprotocol fd -linkname N" (a connected socket
 * inherited as descriptor N), "-linkmode listen|connect -linkprotocol tcp -linkname PORT|HOST:PORT".
 * A TCP link takes its key from the environment: ML_KEY_VARIABLE holds it, or ML_KEY_FILE_VARIABLE
 * names a file that only its owner may read. With a key, both ends prove it before any other byte;
 * without one the link is limited to loopback addresses (see docs/wire-format.md). */
MLAPI MLLink MLOpenArgv(MLEnvironment environment, char **first, char **pastLast, int *error);
MLAPI const char *MLErrorString(MLEnvironment environment, int error);
MLAPI void MLAlert(MLEnvironment environment, const char *text);
MLAPI const char *MLName(MLLink link);

MLAPI int MLSetYieldFunction(MLLink link, MLYielder yielder);
MLAPI int MLSetMessageHandler(MLLink link, MLHandler handler);

/* Completes the connection: accepts or connects where needed, then the handshake. */
MLAPI int MLConnect(MLLink link);
MLAPI int MLFlush(MLLink link);
MLAPI void MLClose(MLLink link); /* output not yet flushed is dropped */

/* Kind of the next incoming packet, its content left to be read; the rest of a packet that an earlier
 * MLNextPacket opened is skipped first. ML_PACKET_NONE on failure. */
MLAPI int MLNextPacket(MLLink link);
/* Skips to just past the end of the current packet, from any position inside it; does nothing when
 * the link is already just past the end of a packet. */
MLAPI int MLNewPacket(MLLink link);
MLAPI int MLEndPacket(MLLink link);  /* ends the outgoing packet and sends it */
MLAPI int MLError(MLLink link);      /* the link's error code, ML_OK when none */
MLAPI int MLClearError(MLLink link); /* non-zero when the link is usable afterwards */

MLAPI int MLGetInteger(MLLink link, int *value);
MLAPI int MLGetDouble(MLLink link, double *value); /* takes an integer too, converted */
/* Reads a list of reals (packed, or List[...] element by element, integers converted). The data
 * belong to the link until MLDisownRealList. */
MLAPI int MLGetRealList(MLLink link, double **data, int *count);
MLAPI void MLDisownRealList(MLLink link, double *data, int count);
/* Reads the head of the next expression; succeeds only when it is a function with that head. */
MLAPI int MLCheckFunction(MLLink link, const char *head, int *count);

MLAPI int MLPutFunction(MLLink link, const char *head, int count);
MLAPI int MLPutSymbol(MLLink link, const char *name);
MLAPI int MLPutString(MLLink link, const char *text);
MLAPI int MLPutInteger(MLLink link, int value);
MLAPI int MLPutDouble(MLLink link, double value);
MLAPI int MLPutRealList(MLLink link, const double *data, int count);
/* Storage for a list of count reals that MLPutRealList can send without copying: on a local link
 * (a launched program's inherited socket) whose peer takes shared lists, a large list lies in a memory
 * file whose descriptor goes out instead of its bytes. Zero-filled; null when count < 0 or memory
 * runs out (no error is recorded on the link). Once MLPutRealList has returned the peer's copy can
 * no longer change, in every form that the list may take: later writes stay in this process (a
 * reusable block is then seen through a private view; a list that the peer reads from this
 * process's memory is taken before the put returns, unless the peer takes nothing for
 * ML_STOPPED_WRITE_MS). Release it with MLReleaseRealList, after the put; MLClose releases what is
 * left. */
MLAPI double *MLAllocateRealList(MLLink link, int count);
/* The same for a caller that writes every element before the put: the content is unspecified, and
 * a block that an earlier list used may be handed out again, its pages already in memory (on a
 * launched program's link whose host hands shared blocks back). */
MLAPI double *MLAllocateRealListUninitialized(MLLink link, int count);
MLAPI void MLReleaseRealList(MLLink link, double *list);
/* Bytes of list storage that the link keeps for reuse after MLReleaseRealList, and that its peer
 * no longer holds: the next MLAllocateRealList or MLAllocateRealListUninitialized takes it or gives
 * it back to the system first, so a caller may count it as available for its next list. */
MLAPI long long MLKeptListBytes(MLLink link);
/* Announces the type of the next token; ML_TYPE_STRING then takes MLPut8BitCharacters pieces. */
MLAPI int MLPutNext(MLLink link, int type);
/* One piece of a string: `remaining` is the number of bytes that will follow after this piece. */
MLAPI int MLPut8BitCharacters(MLLink link, int remaining, const unsigned char *bytes, int length);
/* Copies the next incoming expression of `source` to the outgoing side of `target`. */
MLAPI int MLTransferExpression(MLLink target, MLLink source);

/* ---- Operations for hosts ---------------------------------------------------------------------- */

/* Starts a packet of any kind (1 ... ML_PACKET_KIND_MAX); its content follows, MLEndPacket ends it. */
MLAPI int MLPutPacket(MLLink link, int kind);
/* Sends a message at once, ahead of any buffered data. Messages travel beside the tokens, so an error
 * that MLClearError could lift (a wrong type, an abandoned wait) does not stop them. */
MLAPI int MLPutMessage(MLLink link, int code, int argument);

MLAPI int MLGetNext(MLLink link); /* type of the next token, not consumed; ML_TYPE_ERROR on failure */
/* Strings, symbols and heads are owned by the link until released. `length` may be null. */
MLAPI int MLGetString(MLLink link, const char **text, int *length);
MLAPI void MLReleaseString(MLLink link, const char *text);
MLAPI int MLGetSymbol(MLLink link, const char **name);
MLAPI void MLReleaseSymbol(MLLink link, const char *name);
MLAPI int MLGetFunction(MLLink link, const char **head, int *count);
MLAPI void MLReleaseFunction(MLLink link, const char *head);

/* Launches argv[0] with argv[1 ...] (null-terminated) and link arguments, and returns the host's end
 * of the link and the child's process id in *pid. Unix: the child inherits one end of a socket pair
 * and no other descriptor of the caller; the link is connected (MLConnect still performs the
 * handshake). Windows: the child inherits no handle and is told to connect to a loopback port on
 * which the link listens; MLConnect accepts only the child's own connection (others are closed) and
 * fails once the child has ended, or, without a yield function, after 30 s. The child is found as
 * MLFindProgram finds it, started minimised without the focus, and ended when the caller ends. */
MLAPI MLLink MLLaunch(MLEnvironment environment, char *const *argv, long *pid, int *error);
/* Unix: with own != 0, the programs that MLLaunch starts from this environment from now on run in a
 * process group of their own, so that a terminal's Ctrl-C reaches the host alone (which then decides
 * what becomes of the program: an interactive host ends the call, not itself). Off by default. A
 * no-op on Windows. Returns 1, or 0 for a null environment. */
MLAPI int MLSetLaunchProcessGroup(MLEnvironment environment, int own);
/* Waits up to timeoutMs (negative: forever) for process pid to end. Returns 1 with its exit value
 * (Unix: 128 + signal number when a signal ended it; Windows: its exit code) in *exitValue, 0 on
 * time-out or error. Once it has returned 1 the process is collected. On Windows it knows only the
 * processes that MLLaunch started. */
MLAPI int MLWaitProcess(long pid, int timeoutMs, int *exitValue);
/* Finds the file that MLLaunch runs for `program`: the name itself when it holds a slash, else the
 * first regular executable file of that name on PATH. On Windows as the command shell does: a name
 * with a backslash, a slash or a drive relative to the current folder; a bare name in the calling
 * program's folder, the current folder, then PATH; ".exe" may be left out. Returns ML_PROGRAM_FOUND with the file's path
 * in path (size bytes, always terminated), or why there is none. */
#define ML_PROGRAM_FOUND 0
#define ML_PROGRAM_NO_FILE 1        /* a name with a slash: no such file */
#define ML_PROGRAM_NOT_EXECUTABLE 2 /* a name with a slash: it exists but is no executable file */
#define ML_PROGRAM_NOT_ON_PATH 3    /* a bare name: no executable file of that name on PATH */
#define ML_PROGRAM_PATH_TOO_LONG 4  /* found, but its path does not fit in size bytes */
MLAPI int MLFindProgram(const char *program, char *path, int size);
/* The local TCP port of a link opened in listen mode (useful with -linkname 0); 0 otherwise. */
MLAPI int MLLinkPort(MLLink link);
/* Keys of TCP links: 32 bytes, written as 64 hexadecimal digits. */
#define ML_KEY_VARIABLE "ML32I2_KEY"           /* environment variable holding a key */
#define ML_KEY_FILE_VARIABLE "ML32I2_KEY_FILE" /* environment variable naming a key file */
#define ML_KEY_TEXT_BYTES 65                   /* a key's text with its terminating NUL */
/* Draws a new key from the operating system's random source and writes its text into text (at
 * least ML_KEY_TEXT_BYTES). A launcher hands it to the program in the program's environment
 * (ML_KEY_VARIABLE), never on its command line, and gives the same text to its own link. */
MLAPI int MLNewKey(char *text, int size);
/* Sets the key of a TCP link that has not connected yet, replacing the one from the environment.
 * A null text removes the key (only on a loopback address). 0 when the text is not a key. */
MLAPI int MLSetKey(MLLink link, const char *text);
/* The same with the key read from a file that only its owner may read or write (not on Windows). */
MLAPI int MLSetKeyFile(MLLink link, const char *path);
/* Non-zero when the link is a TCP link with a key. */
MLAPI int MLLinkKeyed(MLLink link);
/* The text of the link's current error with its details (for instance the system's reason), or
 * "no error"; owned by the link, valid until its next operation. */
MLAPI const char *MLErrorMessage(MLLink link);

#ifdef __cplusplus
}
#endif

#endif /* ML32I2_H */

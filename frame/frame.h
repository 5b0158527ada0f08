// SPDX-License-Identifier: BSD-3-Clause
// frame.h: the link server frame shared by both programs: serving one link (the answer loop, the
// refusal to act as a front end, the yield function and the message handler), installing the
// program's function and dispatching its calls, and the desktop shell with its icon window.
// Each program supplies the definition data declared at the end: its table, pattern, argument
// template and evaluable strings, and its name and help text.
#pragma once

#include <cstdint>

#include "frame/desktop_calls.h"
#include "ml32i2.h"

// ---- Serving a link ------------------------------------------------------------------------------

// Process-wide state: zero or none when the program starts. linkDone is only ever set to 1.
extern MLEnvironment linkEnvironment;
extern MLYielder linkYielder;
extern MLHandler linkHandler;
extern int linkDone;
extern HWND iconWindow;  // none until the shell makes the icon window

constexpr int titleBytes = 64;  // the icon window's title: at most 63 characters and a NUL
constexpr int exitDone = 0;     // serving ended by the done flag
constexpr int exitFailed = 1;   // every other ending

// argv: argc pointers to NUL-terminated texts, the link arguments among them.
int linkMain(int argc, char **argv);
// Opens the link named in [first, pastLast), installs, answers until done; returns the exit value.
int serveLink(char **first, char **pastLast);
// title: in/out, titleBytes bytes, holding the current title of at most 61 characters; appends "(",
// as much of name as fits, and ")", so that the title stays within 63 characters.
void composeTitle(char *title, const char *name);
// Answers call packets; returns the kind that stopped it (see the loop for the cases).
int answerCalls(MLLink link);
// Answers a packet of kind 18 and skips to past the packet of kind 17; non-zero when the link is
// still without error.
int refuseFrontEnd(MLLink link);
// The link library's yield function: handles at most one desktop message, returns linkDone.
int yieldToDesktop(MLLink link, void *reserved);
// The link library's message handler: code 1 sets linkDone, every other code is ignored.
void handleLinkMessage(MLLink link, int code, int argument);

// ---- Installation and dispatch -------------------------------------------------------------------

// One row of a function table; the row's position is the number by which the host calls it.
struct FunctionEntry {
    std::int32_t argCount;      // elements the argument list must have; negative: not examined
    std::int32_t atLeast;       // 0: exactly argCount; non-zero: at least argCount
    int (*trampoline)(MLLink);  // reads the arguments, runs the call, puts one result; 0 on failure
    const char *name;           // the function's name in the program, never read at run time
};

// The link on which the call now being served arrived; set just before a trampoline runs.
extern MLLink currentLink;

// Connects, sends the definition, evaluable string 0 and the symbol End, and flushes.
int installFunctions(MLLink link);
// Puts DefineExternal[pattern, argumentTemplate, index]; non-zero when the link shows no error.
int sendDefinition(MLLink link, const char *pattern, const char *argumentTemplate, int index);
// Puts evaluable string n as one string; 0 when there is no string n.
int sendEvaluableString(MLLink link, int n);
// Dispatches one call packet against the program's table.
int doCallPacket(MLLink link);
// table: in, count rows. Non-zero when a reply was ended and the call packet skipped.
int dispatchCall(MLLink link, const FunctionEntry *table, int count);

// ---- Desktop shell -------------------------------------------------------------------------------

constexpr int pathBytes = 260;  // the program file's full path
extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
// The minimised icon window titled with the program's base name, or none.
HWND initIconWindow(HINSTANCE instance, int showCommand);
// base: out, pathBytes bytes: the text after the last backslash or slash of path, cut at its first ".".
void baseName(const char *path, char *base);
LRESULT CALLBACK iconWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Supplied by each program --------------------------------------------------------------------

constexpr int functionCount = 1;  // rows of functionTable
extern const FunctionEntry functionTable[functionCount];
extern const char functionPattern[];   // the host-side call pattern
extern const char functionTemplate[];  // the argument template
// Pieces of string 0, a null, pieces of string 1, a null, ...; a null in place of a first piece ends.
extern const char *const evaluableStrings[];
extern const char programName[];  // what --version names
extern const char programHelp[];  // what --help prints; the program's manual page is made from it

// In a program's help text, the text of status k (0 .. 9) from the core's one table
// (toeplitzStatusString): the frame puts it in when it prints the help.
#define LINK_STATUS_MARKER "\x01status"
#define LINK_STATUS(k) LINK_STATUS_MARKER #k

// The parts of the --help text that both programs share, as literals to join with their own.
#define LINK_PROGRAM_INTRO                                                                                             \
    "A link program: a host starts it with link arguments, it installs one function over the link,\n"                  \
    "answers the host's calls of it and ends when the host sends message code 1 or the link closes.\n"                 \
    "It is not started by hand; linkhost(1) plays the host from the command line.\n"                                   \
    "\n"
#define LINK_ARGUMENTS_AND_ENVIRONMENT                                                                                 \
    "Link arguments:\n"                                                                                                \
    "  -linkmode inherit -linkprotocol fd -linkname N\n"                                                               \
    "                      serve the connected socket inherited as descriptor N (how linkhost and\n"                   \
    "                      the host library launch a program)\n"                                                       \
    "  -linkmode listen -linkprotocol tcp -linkname [HOST:]PORT\n"                                                     \
    "                      wait for one host on PORT of HOST (default 127.0.0.1), as for\n"                            \
    "                      linkhost --connect PORT\n"                                                                  \
    "  -linkmode connect -linkprotocol tcp -linkname [HOST:]PORT\n"                                                    \
    "                      connect to a host listening on PORT of HOST (default 127.0.0.1), as\n"                      \
    "                      linkhost --tcp starts a program\n"                                                          \
    "  --help              print this text and exit\n"                                                                 \
    "  --version           print the version and exit\n"                                                               \
    "\n"                                                                                                               \
    "A missing or wrong link argument ends the program with a one-line error (a message box on\n"                      \
    "Windows) and exit value 1.\n"                                                                                     \
    "\n"                                                                                                               \
    "Environment:\n"                                                                                                   \
    "  TOEPLITZ_THREADS    the number of threads of the computation, 1 to 1024; by default the CPUs\n"                 \
    "                      that the program may run on (fewer while the machine is busy). The\n"                       \
    "                      answers are the same to the bit for every number\n"                                         \
    "  ML32I2_KEY          the key of a TCP link (64 hexadecimal digits): both ends prove it before\n"                 \
    "                      anything else travels; linkhost --tcp sets a fresh one for each launch\n"                   \
    "  ML32I2_KEY_FILE     a file that holds the key, readable and writable by its owner only\n"                       \
    "                      (linkhost --new-key FILE makes one); without either the link is unkeyed\n"
#define LINK_PROGRAM_EXIT "Exit value: 0 when the host ended it with message code 1, 1 otherwise.\n"

// SPDX-License-Identifier: BSD-3-Clause
// linkhost.cpp: the command that plays the host for one link program: it launches the program (or
// attaches to one that listens), installs it, evaluates expressions from -e, files or standard input
// with symbols bound to data files, prints one line for each expression (or writes list answers to
// files), and stops the program, reporting every failure in one line on standard error.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "host/datafile.h"
#include "host/host.h"
#include "host/terminal.h"

namespace {

// Exit values of linkhost (a request to end gives 128 + its signal: 129, 130, 143).
constexpr int exitOk = 0;
constexpr int exitProgramFailed = 1;  // launch, connection, installation, a death, a time-out, its exit value
constexpr int exitUsage = 2;          // linkhost's own command line, a data file that cannot be read
constexpr int exitInputErrors = 3;    // an expression not answered as asked: input, output, memory, --strict
constexpr int signalExitBase = 128;

constexpr std::size_t maxExpressionBytes = linkhost::maxLineBytes;  // the text of one expression
constexpr double maxLimitSeconds = 1e6;
constexpr long maxPort = 65535;

const char usageText[] =
    "Usage: linkhost [OPTION]... PROGRAM [PROGRAM-ARGS]...\n"
    "  or:  linkhost [OPTION]... --connect NAME\n"
    "  or:  linkhost [OPTION]... --listen NAME\n"
    "Play the host for one link program: launch PROGRAM (PROGRAM-ARGS come first on its command line,\n"
    "then the link arguments), install it, evaluate expressions, print one line for each, then end\n"
    "the program with message code 1 and report its exit value. A PROGRAM without a slash is looked\n"
    "for in linkhost's own folder first, then on PATH.\n"
    "\n"
    "Input:\n"
    "  -e EXPR               evaluate EXPR; repeatable, in order with -f. Without -e, -f, --list,\n"
    "                        --raw-call, --front-end or --message, expressions come from standard input,\n"
    "                        each evaluated as soon as its last line arrives (a pipe or a FIFO can\n"
    "                        drive linkhost line by line). At a terminal: a prompt, line editing and a\n"
    "                        history. ?Name prints the usage message of Name and its patterns.\n"
    "  -f FILE               evaluate the expressions in FILE ('-' for standard input); repeatable.\n"
    "                        An expression may go on over lines while a bracket, brace, string or\n"
    "                        comment is open; an empty line ends it. Comments are (* like this *).\n"
    "  --let NAME=FILE       bind the symbol NAME to the list of reals in FILE, read straight into one\n"
    "                        block: a NumPy .npy file (float64, little-endian, one dimension) or text\n"
    "                        (numbers separated by blanks or commas; # starts a comment); repeatable\n"
    "\n"
    "Output:\n"
    "  --output FILE         write each result that is a list of reals to a file instead of standard\n"
    "                        output: FILE.npy as NumPy float64, any other name as raw little-endian\n"
    "                        float64. '{}' in FILE stands for the expression's number; without it,\n"
    "                        expression k > 1 writes FILE with -k before its extension. A file is\n"
    "                        written beside its target and renamed over it once complete; a device or\n"
    "                        a FIFO is written in place. Standard output says what was written:\n"
    "                        Written[\"FILE\", COUNT].\n"
    "  --json                print results as JSON, one value a line (see docs/linkhost.md)\n"
    "  --strict              an expression is answered as asked only when its calls match installed\n"
    "                        definitions, no answer is $Failed and no status is other than 0; any other\n"
    "                        gives exit value 3\n"
    "  --list                print the installed definitions and usage messages\n"
    "  -v, --verbose         report each step on standard error\n"
    "\n"
    "The program:\n"
    "  --connect NAME        attach to a program listening on NAME = PORT or HOST:PORT instead of\n"
    "                        launching one; HOST must resolve to a loopback address (127.x.x.x). The\n"
    "                        key is taken from --key-file, else ML32I2_KEY (64 hexadecimal digits),\n"
    "                        else the file that ML32I2_KEY_FILE names; the program must have the same\n"
    "                        key. Without one the link is unkeyed: any local process may hold the port\n"
    "  --listen NAME         listen on NAME = PORT or HOST:PORT (loopback) for a program started with\n"
    "                        -linkmode connect; port 0 takes a free port. The address is said on\n"
    "                        standard error (linkhost: listening on 127.0.0.1:PORT) and, with --json,\n"
    "                        as the first line: {\"listening\":{\"address\":\"127.0.0.1\",\"port\":PORT}}.\n"
    "                        The key is found as for --connect\n"
    "  --key-file FILE       with --connect or --listen: the key's file, private to its owner\n"
    "  --tcp                 launch over TCP: linkhost listens on 127.0.0.1 (a free port) and starts the\n"
    "                        program with -linkmode connect -linkprotocol tcp -linkname 127.0.0.1:PORT;\n"
    "                        PROGRAM may be a wrapper, as in: linkhost --tcp wine prog.exe. linkhost\n"
    "                        draws a fresh key and gives it to the program in its environment\n"
    "                        (ML32I2_KEY), never on its command line; both ends prove it before any\n"
    "                        other traffic, so a local process that connects first is turned away\n"
    "  --unkeyed             with --tcp: no key (for a program whose link library has none); any local\n"
    "                        process that connects first then takes the link\n"
    "  --new-key FILE        write a fresh key into FILE (created, owner-only) for --connect and a\n"
    "                        program listening with ML32I2_KEY_FILE=FILE, and exit\n"
    "  --timeout SECONDS     limit for launching, connecting and installing (default 30)\n"
    "  --call-timeout SECONDS  limit for one call and its answer (default 600)\n"
    "  --stop-timeout SECONDS  limit for the program's end after message code 1 (default 10); a program\n"
    "                        that outlives it is killed\n"
    "\n"
    "Testing:\n"
    "  --raw-call ROW EXPR   send a call packet with row position ROW and argument expression EXPR as\n"
    "                        it stands, unchecked, and print the reply\n"
    "  --front-end EXPR      send a packet of kind 18 carrying EXPR, print the evaluation request that\n"
    "                        refuses it, and answer that with a packet of kind 17\n"
    "  --message CODE[,ARG]  send a message code with its argument (default 0)\n"
    "  -h, --help            print this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Every expression gives one line on standard output: its result, Written[...] for a result written\n"
    "to a file, or $Failed (under --json {\"error\": ...}) when it could not be read, sent or answered;\n"
    "the reason goes to standard error. Reasons for calls left unevaluated or answered $Failed go to\n"
    "standard error too, and so does every status other than 0 in an answer of TrenchM or TrenchQFM,\n"
    "whatever the options (linkhost: TrenchM: status 2: |r[0] - 1| > EPS).\n"
    "\n"
    "On SIGINT (Ctrl-C), SIGTERM or SIGHUP linkhost ends the program (message code 1, then a kill\n"
    "after one second) and exits with 128 + the signal's number; a second one ends at once, still\n"
    "killing the program. No program that linkhost launched outlives it. At a terminal's prompt\n"
    "Ctrl-C discards the line being typed, or ends the call that runs (the program is ended and\n"
    "launched again) and prompts again; quit, exit, Quit[] or Ctrl-D end linkhost.\n"
    "\n"
    "Exit status:\n"
    "  0    every expression was answered (and the program ended with exit value 0)\n"
    "  1    the program could not be launched, connected or installed, died, did not answer in\n"
    "       time, sent what no program may send, or ended with a non-zero exit value\n"
    "  2    a wrong linkhost command line, or a --let or -f file that cannot be read\n"
    "  3    an expression was not answered as asked: input that could not be read or sent, a\n"
    "       result that could not be written, memory that ran out, or (with --strict) a call left\n"
    "       unevaluated, an answer $Failed or a status other than 0\n"
    "  129, 130, 143\n"
    "       ended by SIGHUP, SIGINT or SIGTERM (128 + the signal's number)\n";

enum class ActionKind { evaluate, file, rawCall, frontEnd, message };

struct Action {
    ActionKind kind = ActionKind::evaluate;
    std::string text;  // the expression, or the file's name
    int row = 0;
    int code = 0;
    int argument = 0;
};

struct Options {
    host::SessionOptions session;
    std::vector<Action> actions;
    std::vector<std::string> command;
    std::string connectName;
    bool connect = false;
    std::string listenName;
    bool listen = false;
    std::map<std::string, host::Expr> symbols;
    std::string output;
    bool list = false;
    bool json = false;
    bool strict = false;
    bool verbose = false;
};

void say(const std::string &line) { std::fprintf(stderr, "linkhost: %s\n", line.c_str()); }

bool parseSeconds(const char *text, int &ms) {
    char *end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > maxLimitSeconds)
        return false;
    ms = static_cast<int>(std::ceil(seconds * 1000.0));
    return true;
}

bool parseInt(const char *text, int &value) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// Writes a fresh key into a new file that only its owner may read or write.
#ifdef _WIN32
// The link library takes keys from ML32I2_KEY only on Windows, where a file's privacy is no mode bit.
int writeNewKey(const char *) {
    say("--new-key: key files are not used on Windows; a program there takes its key from ML32I2_KEY");
    return exitUsage;
}
#else
int writeNewKey(const char *path) {
    char key[ML_KEY_TEXT_BYTES];
    if (!MLNewKey(key, sizeof key)) {
        say("cannot draw a key from the system's random source");
        return exitProgramFailed;
    }
    key[ML_KEY_TEXT_BYTES - 1] = '\n';
    constexpr mode_t ownerOnly = 0600;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ownerOnly);
    const bool ok = fd >= 0 && ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
    const int err = errno;
    explicit_bzero(key, sizeof key);
    if (fd >= 0 && ::close(fd) != 0 && ok) return exitProgramFailed;
    if (!ok) {
        say(std::string("cannot write the key file ") + path + ": " + std::strerror(err));
        if (fd >= 0) ::unlink(path);
        return exitProgramFailed;
    }
    return exitOk;
}
#endif

// PORT or HOST:PORT, the port a number from 1 (0 when listening) to 65535, the host not empty.
bool wellFormedLinkName(const std::string &name, long lowestPort = 1) {
    const std::size_t colon = name.rfind(':');
    const std::string port = colon == std::string::npos ? name : name.substr(colon + 1);
    if (colon == 0) return false;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    return number >= lowestPort && number <= maxPort;
}

bool isSymbolName(const std::string &name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '$')) return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '$')) return false;
    return true;
}

// --let NAME=FILE: the file is read now, so that a bad file stops linkhost before anything starts
// (exit value 2, or 3 when the memory for its values ran out).
int bind(const std::string &given, Options &o) {
    const std::size_t equals = given.find('=');
    const std::string name = given.substr(0, equals);
    if (equals == std::string::npos || !isSymbolName(name) || equals + 1 == given.size()) {
        say("--let wants NAME=FILE with NAME a symbol (letters, digits, $), found '" + given + "'");
        return exitUsage;
    }
    host::RealArray values;
    std::string error;
    host::ReadFailure failure = host::ReadFailure::none;
    if (!host::readRealFile(given.substr(equals + 1), values, error, &failure)) {
        say("--let " + name + ": " + error);
        return failure == host::ReadFailure::memory ? exitInputErrors : exitUsage;
    }
    o.symbols[name] = host::makeRealList(std::move(values));
    return exitOk;
}

// Options come before PROGRAM; everything from PROGRAM on belongs to the program.
int parseArguments(int argc, char **argv, Options &o) {
    int i = 1;
    auto value = [&](const char *option) -> const char * {
        if (i + 1 >= argc) {
            say(std::string(option) + " needs a value (see linkhost --help)");
            return nullptr;
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.empty() || a[0] != '-') break;
        const char *v = nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(usageText, stdout);
            std::exit(exitOk);
        } else if (a == "--version") {
            std::printf("linkhost %s\n", TOEPLITZ_LINK_VERSION);
            std::exit(exitOk);
        } else if (a == "-e" || a == "-f") {
            if ((v = value(a.c_str())) == nullptr) return exitUsage;
            o.actions.push_back({a == "-e" ? ActionKind::evaluate : ActionKind::file, v, 0, 0, 0});
        } else if (a == "--let") {
            if ((v = value("--let")) == nullptr) return exitUsage;
            if (const int rc = bind(v, o); rc != exitOk) return rc;
        } else if (a == "--output") {
            if ((v = value("--output")) == nullptr) return exitUsage;
            if (*v == '\0') {
                say("--output: the file name is empty");
                return exitUsage;
            }
            o.output = v;
        } else if (a == "--connect") {
            if ((v = value("--connect")) == nullptr) return exitUsage;
            o.connect = true;
            o.connectName = v;
            if (o.connectName.empty()) {
                say("--connect: the name is empty; it wants PORT or HOST:PORT");
                return exitUsage;
            }
            if (!wellFormedLinkName(o.connectName)) {
                say("--connect wants PORT or HOST:PORT with a port from 1 to 65535, found '" + o.connectName + "'");
                return exitUsage;
            }
        } else if (a == "--listen") {
            if ((v = value("--listen")) == nullptr) return exitUsage;
            o.listen = true;
            o.listenName = v;
            if (!wellFormedLinkName(o.listenName, 0)) {
                say("--listen wants PORT or HOST:PORT with a port from 0 to 65535, found '" + o.listenName + "'");
                return exitUsage;
            }
        } else if (a == "--tcp") {
            o.session.transport = host::Transport::tcp;
        } else if (a == "--unkeyed") {
            o.session.keyed = false;
        } else if (a == "--key-file") {
            if ((v = value("--key-file")) == nullptr) return exitUsage;
            o.session.keyFile = v;
        } else if (a == "--new-key") {
            if ((v = value("--new-key")) == nullptr) return exitUsage;
            std::exit(writeNewKey(v));
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--timeout" || a == "--call-timeout" || a == "--stop-timeout") {
            if ((v = value(a.c_str())) == nullptr) return exitUsage;
            int &limit = a == "--timeout"        ? o.session.connectLimitMs
                         : a == "--call-timeout" ? o.session.callLimitMs
                                                 : o.session.stopLimitMs;
            if (!parseSeconds(v, limit)) {
                say(a + " wants a number of seconds above 0, found '" + v + "'");
                return exitUsage;
            }
        } else if (a == "--raw-call") {
            Action act{ActionKind::rawCall, "", 0, 0, 0};
            if ((v = value("--raw-call")) == nullptr) return exitUsage;
            if (!parseInt(v, act.row)) {
                say(std::string("--raw-call wants an integer row position, found '") + v + "'");
                return exitUsage;
            }
            if ((v = value("--raw-call")) == nullptr) return exitUsage;
            act.text = v;
            o.actions.push_back(act);
        } else if (a == "--front-end") {
            if ((v = value("--front-end")) == nullptr) return exitUsage;
            o.actions.push_back({ActionKind::frontEnd, v, 0, 0, 0});
        } else if (a == "--message") {
            Action act{ActionKind::message, "", 0, 0, 0};
            if ((v = value("--message")) == nullptr) return exitUsage;
            std::string given = v;
            const std::size_t comma = given.find(',');
            const std::string argument = comma == std::string::npos ? "0" : given.substr(comma + 1);
            if (!parseInt(given.substr(0, comma).c_str(), act.code) || !parseInt(argument.c_str(), act.argument)) {
                say("--message wants CODE or CODE,ARGUMENT as integers, found '" + given + "'");
                return exitUsage;
            }
            o.actions.push_back(act);
        } else {
            say("unknown option " + a + " (see linkhost --help)");
            return exitUsage;
        }
    }
    for (; i < argc; ++i) o.command.emplace_back(argv[i]);
    if (static_cast<int>(o.connect) + static_cast<int>(o.listen) + static_cast<int>(!o.command.empty()) != 1) {
        say(o.command.empty() && !o.connect && !o.listen ? "no PROGRAM given (see linkhost --help)"
                                                         : "give one of PROGRAM, --connect NAME and --listen NAME");
        return exitUsage;
    }
    for (const Action &act : o.actions) {
        if (act.kind != ActionKind::file || act.text == "-") continue;
        if (::access(act.text.c_str(), R_OK) != 0) {
            say("-f " + act.text + ": " + std::strerror(errno));
            return exitUsage;
        }
    }
    for (const auto &[name, valueExpr] : o.symbols) {
        std::string why;
        if (!host::sendable(valueExpr, why)) {
            say("--let " + name + ": " + why);
            return exitUsage;
        }
    }
    return exitOk;
}

// Reads expressions from a line source: one a line, or more lines while a bracket, a brace, a
// string or a comment is open; an empty line ends an expression anyway, so that a bracket left open
// cannot take the rest of the input with it, and a syntax error before the end of what was read ends
// it at once (no line can mend it, and a driver that writes a line and waits gets its answer). Each expression is handed on as soon as its last line
// has arrived.
class ExpressionReader {
public:
    explicit ExpressionReader(linkhost::LineSource &lines) : source(lines) {}

    // The next expression's text and the number of its first line; false at the end of the input or
    // on a request to end. An expression longer than maxExpressionBytes comes back empty with tooLong.
    bool next(std::string &text, long &firstLine, bool &tooLong) {
        text.clear();
        tooLong = false;
        std::string line;
        for (;;) {
            bool lineTooLong = false;
            if (!source.next(line, lineTooLong, !text.empty())) return !text.empty() && host::stopRequest() == 0;
            ++lineNumber;
            if (text.empty()) firstLine = lineNumber;
            if (lineTooLong || text.size() + line.size() + 1 > maxExpressionBytes) {
                text.clear();
                tooLong = true;
                return true;
            }
            const bool empty = line.find_first_not_of(" \t\r") == std::string::npos;
            if (empty && !text.empty()) return true;
            if (text.empty()) {
                text.swap(line);  // a long line is not copied
            } else {
                text.push_back('\n');
                text += line;
            }
            if (!host::expressionComplete(text) && !host::expressionBroken(text)) continue;
            if (host::blankText(text)) {
                text.clear();
                continue;
            }
            source.remember(text);
            return true;
        }
    }

private:
    linkhost::LineSource &source;
    long lineNumber = 0;
};

// Where an input error stands: " on line 4 at column 4", or for text given whole, " at column 27".
std::string position(const std::string &where, long firstLine, const std::string &text, std::size_t offset) {
    const std::size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1);
    long line = firstLine;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    const std::size_t column = lineStart == std::string::npos || offset == 0 ? offset + 1 : offset - lineStart;
    if (firstLine > 0) return where + " on line " + std::to_string(line) + " at column " + std::to_string(column);
    if (line > 0) return where + ", line " + std::to_string(line + 1) + " at column " + std::to_string(column);
    return where + " at column " + std::to_string(column);
}

#ifdef _WIN32
int openForReading(const std::string &path) { return ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
void closeDescriptor(int fd) { ::_close(fd); }
#else
int openForReading(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
void closeDescriptor(int fd) { ::close(fd); }
#endif

class Runner {
public:
    Runner(std::unique_ptr<host::Session> &s, const Options &o) : owner(s), options(o), printer(stdout, o.json) {
        if (!o.output.empty()) printer.setOutput(o.output);
    }

    int inputErrors = 0;     // expressions that could not be read, sent, written or held
    int strictFindings = 0;  // with --strict: answers $Failed or with a status other than 0
    bool outOfMemory = false;
    bool relaunchFailed = false;  // the program could not be launched again after an interrupted call
    int outputError = 0;          // the system's reason why standard output could not be written

    // False when the program failed; the reason is already reported.
    bool run(const Action &a, const std::string &where) {
        switch (a.kind) {
        case ActionKind::evaluate: return evaluateText(a.text, where, 0);
        case ActionKind::file: return evaluateFile(a.text);
        case ActionKind::rawCall: return rawCall(a, where);
        case ActionKind::frontEnd: return frontEnd(a, where);
        case ActionKind::message:
            if (session().sendMessage(a.code, a.argument)) return true;
            say(session().error());
            return false;
        }
        return true;
    }

    // Every expression of a line source; where names it (" in FILE"), empty for standard input.
    // At a terminal's prompt (interactive) Ctrl-C discards what is being typed, or ends the call that
    // runs, and the prompt comes back; quit, exit and Quit[] end the input as Ctrl-D does.
    bool evaluateStream(linkhost::LineSource &lines, const std::string &where, bool interactive = false) {
        ExpressionReader reader(lines);
        std::string text;
        long firstLine = 0;
        bool tooLong = false;
        for (;;) {
            while (reader.next(text, firstLine, tooLong)) {
                if (tooLong) {
                    inputError(where + " on line " + std::to_string(firstLine),
                               "the expression is longer than " + std::to_string(maxExpressionBytes) + " bytes");
                    continue;
                }
                if (interactive && endsTheInput(text)) return true;
                if (!evaluateText(std::move(text), where, firstLine)) {
                    if (!interactive || host::stopRequest() != host::stopSignalInterrupt) return false;
                    if (!recoverFromInterruptedCall()) return false;
                }
                text.clear();
            }
            if (!interactive || host::stopRequest() != host::stopSignalInterrupt) return true;
            host::clearStopRequest();  // Ctrl-C at the prompt: the line (or lines) typed so far go
        }
    }

    static bool endsTheInput(const std::string &text) {
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const std::size_t last = text.find_last_not_of(" \t\r\n");
        if (first == std::string::npos) return false;
        const std::string word = text.substr(first, last - first + 1);
        return word == "quit" || word == "exit" || word == "Quit[]";
    }

    // A call that Ctrl-C interrupted at the prompt: the program, whose link is no longer in step, is
    // told to end (message code 1) and killed after a moment, then launched again for the next
    // expression. A second Ctrl-C meanwhile ends linkhost (the handler of requests to end). A
    // program that linkhost attached to cannot be launched again: linkhost ends then, as without a
    // terminal.
    bool recoverFromInterruptedCall() {
        say("the call was interrupted; " +
            std::string(options.connect || options.listen ? "ending" : "launching the program again"));
        if (options.connect || options.listen) return false;
        owner->stop(host::interruptStopLimitMs);
        host::guardProcess(0);
        host::clearStopRequest();
        std::string error;
        std::unique_ptr<host::Session> fresh = host::Session::launch(options.command, options.session, error);
        if (fresh) host::guardProcess(fresh->pid());
        if (!fresh || !fresh->install()) {
            say(fresh ? fresh->error() : error);
            relaunchFailed = true;
            if (fresh) owner = std::move(fresh);
            return false;
        }
        owner = std::move(fresh);
        return true;
    }

    void list() {
        for (const host::Definition &d : session().definitions())
            printer.definitionLine(d.patternText, d.templateText, d.row);
        for (const auto &[symbol, text] : session().usages()) printer.usageLine(symbol, text);
    }

private:
    // The line of an expression that failed, and its reason on standard error.
    bool inputError(const std::string &where, const std::string &message) {
        ++inputErrors;
        say("input error" + where + ": " + message);
        printer.failedLine(message);
        return true;
    }

    bool parse(const std::string &text, const std::string &where, long firstLine, host::Budget *budget, host::Expr &e) {
        host::ParseResult p = host::parseExpression(text, budget);
        if (!p.ok) {
            inputError(position(where, firstLine, text, p.offset), p.message);
            return false;
        }
        e = std::move(p.expr);
        return true;
    }

    std::string lineOf(const std::string &where, long firstLine) const {
        return firstLine > 0 ? where + " on line " + std::to_string(firstLine) : where;
    }

    bool evaluateFile(const std::string &path) {
        if (path == "-") {
            const auto lines = linkhost::descriptorLines(0, false);
            return evaluateStream(*lines, "");
        }
        const int fd = openForReading(path);
        if (fd < 0) {
            const int code = errno;
            ++inputErrors;
            say("cannot read " + path + ": " + std::strerror(code));
            return true;
        }
        const auto lines = linkhost::descriptorLines(fd, false);
        const bool ok = evaluateStream(*lines, " in " + path);
        closeDescriptor(fd);
        if (lines->readError() != 0) {
            ++inputErrors;
            say("cannot read " + path + ": " + std::strerror(lines->readError()));
        }
        return ok;
    }

    // One expression; an allocation that fails on the way ends the run with a clear error (the link
    // may be in the middle of an answer), never an abort.
    bool evaluateText(std::string text, const std::string &where, long firstLine) {
        try {
            return evaluateHeld(std::move(text), where, firstLine);
        } catch (const std::bad_alloc &) {
            printer.abandonLine();
            session().releaseRealLists();
            outOfMemory = true;
            ++inputErrors;
            say("error" + lineOf(where, firstLine) +
                ": out of memory: the expression and its answers needed more than this process could have (the "
                "budget of an expression is " +
                std::to_string(host::maxHeldBytes >> 20) + " MiB)");
            printer.failedLine("out of memory");
            return false;
        }
    }

    bool evaluateHeld(std::string text, const std::string &where, long firstLine) {
        const std::size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string::npos || host::blankText(text)) return true;  // no expression
        if (text[start] == '?') return information(text.substr(start + 1), lineOf(where, firstLine));
        host::Evaluation how;
        how.symbols = &options.symbols;
        how.strict = options.strict;
        host::Expr e;
        if (!parse(text, where, firstLine, &how.budget, e)) return true;
        std::string().swap(text);  // the parsed form is all that is kept
        const std::string here = lineOf(where, firstLine);
        std::string why;
        if (!host::sendable(e, why)) return inputError(here, why + "; nothing was sent");
        // The outermost call's answer is printed as it came, from the link's blocks, once whole.
        const bool whole = host::evaluate(session(), std::move(e), printer, how);
        for (const std::string &note : how.notes) say("note" + here + ": " + note);
        for (const std::string &status : how.statuses) say(status);
        if (whole) {
            const bool written = printer.endLine();
            session().releaseRealLists();
            if (!written) {
                ++inputErrors;
                say("error" + here + ": " + printer.why());
            }
            if (options.strict && how.findings > 0) ++strictFindings;
            return outputWritten();
        }
        printer.abandonLine();
        session().releaseRealLists();
        if (!how.error.empty()) return inputError(here, how.error);
        if (session().healthy()) return inputError(here, session().error());
        printer.failedLine(session().error());
        return programFailed();
    }

    // Whether standard output still takes the results; a reader that went away ends the run.
    bool outputWritten() {
        if (printer.writeError() == 0) return true;
        outputError = printer.writeError();
        return false;
    }

    bool rawCall(const Action &a, const std::string &where) {
        host::Expr e;
        if (!parse(a.text, where, 0, nullptr, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, why + "; nothing was sent");
        if (!session().sendRawCall(a.row, e)) return failed();
        return printReply();
    }

    bool frontEnd(const Action &a, const std::string &where) {
        host::Expr e;
        if (!parse(a.text, where, 0, nullptr, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, why + "; nothing was sent");
        host::Expr request;
        if (!session().sendFrontEndRequest(e) || !session().answerRefusal(request)) return failed(where);
        printer.expr(request);
        printer.endLine();
        if (options.verbose) say("refused as a front end; answered with a packet of kind 17");
        return true;
    }

    // The reply is recorded as it is read and printed only once it has arrived whole, its packed lists
    // straight from the link's blocks; a reply cut short leaves only the $Failed line.
    bool printReply() {
        const bool whole = session().receiveReply(printer);
        if (whole)
            printer.endLine();
        else
            printer.abandonLine();
        session().releaseRealLists();
        return whole || failed();
    }

    bool information(const std::string &rest, const std::string &where) {
        const std::size_t first = rest.find_first_not_of(" \t\r\n");
        const std::size_t last = rest.find_last_not_of(" \t\r\n");
        const std::string symbol = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
        if (symbol.empty()) return inputError(where, "? wants a name");
        std::vector<std::string> patterns;
        for (const host::Definition &d : session().definitions())
            if (d.pattern.head == symbol) patterns.push_back(d.patternText);
        const auto usage = session().usages().find(symbol);
        if (usage == session().usages().end() && patterns.empty())
            return inputError(where, "no usage message or definition for " + symbol);
        printer.informationLine(symbol, usage != session().usages().end() ? &usage->second : nullptr, patterns);
        return true;
    }

    // A session operation failed: an input error when the link is still in step, else the program's.
    bool failed(const std::string &where = "") {
        if (session().healthy()) return inputError(where, session().error());
        printer.failedLine(session().error());
        return programFailed();
    }

    bool programFailed() {
        if (!session().interrupted()) say(session().error());  // a request to end is reported once, by main
        return false;
    }

    host::Session &session() { return *owner; }

    std::unique_ptr<host::Session> &owner;  // replaced when an interrupted call ends the program
    const Options &options;
    host::StreamPrinter printer;
};

#ifdef _WIN32
bool standardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
// Input and output as bytes, the same as on other systems: no line ends rewritten, and a Ctrl-Z
// inside a string is data, not the end of the input.
void useBinaryStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}
#else
bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }
void useBinaryStreams() {}
#endif

// Every action in order, then standard input when there were none: typed at a terminal (edited,
// with a history, when linkhost has libedit), or from a pipe, a FIFO or a file as lines arrive.
bool runAll(Runner &runner, const Options &o) {
    for (std::size_t k = 0; k < o.actions.size(); ++k) {
        if (host::stopRequest() != 0) return false;
        const std::string where = o.actions.size() > 1 ? " in expression " + std::to_string(k + 1) : "";
        if (!runner.run(o.actions[k], where)) return false;
    }
    if (!o.actions.empty() || o.list) return true;
    std::unique_ptr<linkhost::LineSource> lines;
    const bool terminal = standardInputIsTerminal();
    if (terminal) lines = linkhost::editedLines();
    if (!lines) lines = linkhost::descriptorLines(0, terminal);
    return runner.evaluateStream(*lines, "", terminal);
}

const char *signalName(int number) {
    switch (number) {
    case host::stopSignalHangUp: return "SIGHUP";
    case host::stopSignalInterrupt: return "SIGINT";
    case host::stopSignalTerminate: return "SIGTERM";
    default: return "a signal";
    }
}

// A request to end: the program gets message code 1 and a moment, then it is killed and reaped.
int endOnRequest(host::Session *session) {
    const int number = host::stopRequest();
    say(std::string("ending on ") + signalName(number) + (session != nullptr ? "; stopping the program" : ""));
    if (session != nullptr) session->stop(host::interruptStopLimitMs);
    host::guardProcess(0);
    std::fflush(stdout);
    return signalExitBase + number;
}

// A listening link says where it listens, on standard error and, with --json, as the first line.
void announce(const host::Session &session, const Options &o) {
    const std::size_t colon = o.listenName.rfind(':');
    std::string address = colon == std::string::npos ? "127.0.0.1" : o.listenName.substr(0, colon);
    if (address == "localhost") address = "127.0.0.1";
    const std::string port = std::to_string(session.port());
    say("listening on " + address + ":" + port);
    if (o.json) {
        std::printf("{\"listening\":{\"address\":%s,\"port\":%s}}\n", host::formatJsonString(address).c_str(),
                    port.c_str());
        std::fflush(stdout);
    }
}

int run(int argc, char **argv) {
    useBinaryStreams();
    host::catchStopRequests();
#ifndef _WIN32
    // A write past a file-size limit, or to a reader that went away, is an error to report, not an
    // end. Caught rather than ignored, so that the programs we start get the default back.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    for (const int number : {SIGXFSZ, SIGPIPE}) ::sigaction(number, &quiet, nullptr);
#endif
    Options o;
    o.session.programFolder = host::executableFolder();
    o.session.interrupted = [] { return host::stopRequest() != 0; };
    if (const int rc = parseArguments(argc, argv, o); rc != exitOk) return rc;
    if (host::stopRequest() != 0) return endOnRequest(nullptr);

    // At an interactive prompt Ctrl-C is linkhost's to act on: the program does not get the terminal's.
    o.session.ownProcessGroup = o.actions.empty() && !o.list && standardInputIsTerminal();
    std::string error;
    std::unique_ptr<host::Session> session = o.listen    ? host::Session::listen(o.listenName, o.session, error)
                                             : o.connect ? host::Session::attach(o.connectName, o.session, error)
                                                         : host::Session::launch(o.command, o.session, error);
    if (!session) {
        if (host::stopRequest() != 0) return endOnRequest(nullptr);
        say(error);
        return exitProgramFailed;
    }
    host::guardProcess(session->pid());
    if (o.listen) announce(*session, o);
    if (o.verbose) {
        if (session->pid() != 0)
            say("launched " + session->programName() + " (process " + std::to_string(session->pid()) + ")" +
                (session->port() != 0 ? ", waiting on 127.0.0.1:" + std::to_string(session->port()) : ""));
        else if (o.connect)
            say("attaching to " + o.connectName);
    }
    if (!session->install()) {
        if (host::stopRequest() != 0) return endOnRequest(session.get());
        say(session->error());
        return exitProgramFailed;  // the session's end kills a program that is still there
    }
    for (const std::string &note : session->notes()) say("warning: " + session->programName() + ": " + note);
    if (o.verbose)
        say("installed " + std::to_string(session->definitions().size()) + " definition(s) and " +
            std::to_string(session->usages().size()) + " usage message(s)");

    Runner runner(session, o);
    if (o.list) runner.list();
    const bool ok = runAll(runner, o);
    if (host::stopRequest() != 0) return endOnRequest(session.get());
    if (runner.relaunchFailed) return exitProgramFailed;  // reported already
    const host::StopResult stopped = session->stop();
    host::guardProcess(0);
    if (runner.outOfMemory) return exitInputErrors;  // reported already
    if (runner.outputError != 0) {
        say("cannot write the results: " + std::string(std::strerror(runner.outputError)));
        return exitProgramFailed;
    }
    if (!ok) return exitProgramFailed;  // reported already; the stop only collects what is left
    if (!stopped.text.empty())
        say(stopped.text);
    else if (o.verbose)
        say(session->pid() != 0 ? session->programName() + " ended with exit value " + std::to_string(stopped.exitValue)
                                : session->programName() + " closed the link");
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int code = errno != 0 ? errno : EIO;
        say("cannot write the results: " + std::string(std::strerror(code)));
        return exitProgramFailed;
    }
    if (!stopped.text.empty()) return exitProgramFailed;
    if (o.strict && runner.strictFindings > 0)
        say("--strict: " + std::to_string(runner.strictFindings) + " answer(s) $Failed or with a status other than 0");
    return runner.inputErrors > 0 || runner.strictFindings > 0 ? exitInputErrors : exitOk;
}

}  // namespace

// Every allocation that fails outside an expression (an expression's own are caught where it is
// evaluated) ends linkhost with a clear error; the session's end still stops the program.
int main(int argc, char **argv) {
    int rc = exitInputErrors;
    try {
        rc = run(argc, argv);
    } catch (const std::bad_alloc &) {
        say("out of memory");
    } catch (const std::exception &e) {
        say(std::string("internal error: ") + e.what());
    }
    // A request to end that came after the last look (while the program was stopped, or the
    // results flushed) still gives its exit value: the work was done, but the caller asked to end.
    if (const int late = host::closeStopRequests(); late != 0 && rc < signalExitBase) {
        say(std::string("ending on ") + signalName(late));
        rc = signalExitBase + late;
    }
    return rc;
}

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
#include <map>
#include <string>
#include <vector>

#include "host/datafile.h"
#include "host/host.h"

namespace {

// Exit values of linkhost.
constexpr int exitOk = 0;
constexpr int exitProgramFailed = 1;  // launch, connection, installation, a death, a time-out, its exit value
constexpr int exitUsage = 2;          // linkhost's own command line, a data file that cannot be read
constexpr int exitInputErrors = 3;    // some input could not be read or sent, or --strict found a note

constexpr std::size_t maxExpressionBytes = std::size_t{1} << 28;  // the text of one expression
constexpr std::size_t readChunkBytes = std::size_t{1} << 16;
constexpr double maxLimitSeconds = 1e6;
constexpr long maxPort = 65535;
constexpr const char *prompt = "linkhost> ";

const char usageText[] =
    "Usage: linkhost [OPTION]... PROGRAM [PROGRAM-ARGS]...\n"
    "  or:  linkhost [OPTION]... --connect NAME\n"
    "Play the host for one link program: launch PROGRAM (PROGRAM-ARGS come first on its command line,\n"
    "then the link arguments), install it, evaluate expressions, print one line for each, then end\n"
    "the program with message code 1 and report its exit value.\n"
    "\n"
    "Input:\n"
    "  -e EXPR               evaluate EXPR; repeatable, in order with -f. Without -e, -f, --list,\n"
    "                        --raw-call, --front-end or --message, expressions come from standard input\n"
    "                        (with a prompt when it is a terminal). ?Name prints the usage message of\n"
    "                        Name and the patterns installed for it.\n"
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
    "                        expression k > 1 writes FILE with -k before its extension. Standard output\n"
    "                        says what was written: Written[\"FILE\", COUNT].\n"
    "  --json                print results as JSON, one value a line (see docs/linkhost.md)\n"
    "  --strict              a call that stays unevaluated (its head is installed but its arguments do\n"
    "                        not match, or the head is close to an installed one) is an error\n"
    "  --list                print the installed definitions and usage messages\n"
    "  -v, --verbose         report each step on standard error\n"
    "\n"
    "The program:\n"
    "  --connect NAME        attach to a program listening on NAME = PORT or HOST:PORT instead of\n"
    "                        launching one; HOST must resolve to a loopback address (127.x.x.x). The\n"
    "                        key is taken from --key-file, else ML32I2_KEY (64 hexadecimal digits),\n"
    "                        else the file that ML32I2_KEY_FILE names; the program must have the same\n"
    "                        key. Without one the link is unkeyed: any local process may hold the port\n"
    "  --key-file FILE       with --connect: the key's file, readable and writable by its owner only\n"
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
    "standard error too.\n"
    "\n"
    "Exit status:\n"
    "  0  everything went well\n"
    "  1  the program could not be launched, connected or installed, died, did not answer in time, or\n"
    "     ended with a non-zero exit value\n"
    "  2  a wrong linkhost command line, or a --let or -f file that cannot be read\n"
    "  3  some input could not be read or sent (nothing was sent for it), a result could not be\n"
    "     written to its file, or --strict found a call left unevaluated; the program was fine\n";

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

// PORT or HOST:PORT, the port a number from 1 to 65535, the host not empty.
bool wellFormedLinkName(const std::string &name) {
    const std::size_t colon = name.rfind(':');
    const std::string port = colon == std::string::npos ? name : name.substr(colon + 1);
    if (colon == 0) return false;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    return number >= 1 && number <= maxPort;
}

bool isSymbolName(const std::string &name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '$')) return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '$')) return false;
    return true;
}

// --let NAME=FILE: the file is read now, so that a bad file stops linkhost before anything starts.
bool bind(const std::string &given, Options &o) {
    const std::size_t equals = given.find('=');
    const std::string name = given.substr(0, equals);
    if (equals == std::string::npos || !isSymbolName(name) || equals + 1 == given.size()) {
        say("--let wants NAME=FILE with NAME a symbol (letters, digits, $), found '" + given + "'");
        return false;
    }
    host::RealArray values;
    std::string error;
    if (!host::readRealFile(given.substr(equals + 1), values, error)) {
        say("--let " + name + ": " + error);
        return false;
    }
    o.symbols[name] = host::makeRealList(std::move(values));
    return true;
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
            if (!bind(v, o)) return exitUsage;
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
    if (o.connect == !o.command.empty()) {
        say(o.command.empty() ? "no PROGRAM given (see linkhost --help)"
                              : "give either PROGRAM or --connect NAME, not both");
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

// Reads expressions from a stream: one a line, or more lines while a bracket, a brace, a string
// or a comment is open; an empty line ends an expression anyway, so that a bracket left open cannot
// take the rest of the input with it.
class ExpressionReader {
public:
    explicit ExpressionReader(std::FILE *stream) : in(stream), chunk(readChunkBytes, '\0') {}

    // The next expression's text and the number of its first line; false at the end of the input.
    // An expression longer than maxExpressionBytes comes back empty with tooLong set.
    bool next(std::string &text, long &firstLine, bool &tooLong) {
        text.clear();
        tooLong = false;
        std::string line;
        for (;;) {
            bool lineTooLong = false;
            if (!readLine(line, lineTooLong)) return !text.empty();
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
            if (!host::expressionComplete(text)) continue;
            if (host::blankText(text)) {
                text.clear();
                continue;
            }
            return true;
        }
    }

private:
    // One line without its newline, read in chunks; false at the end of the input. A line past the
    // limit is consumed and reported as too long.
    bool readLine(std::string &line, bool &tooLong) {
        line.clear();
        bool any = false;
        for (;;) {
            if (at == filled) {
                filled = std::fread(chunk.data(), 1, chunk.size(), in);
                at = 0;
                if (filled == 0) return any;
            }
            any = true;
            const char *start = chunk.data() + at;
            const void *newline = std::memchr(start, '\n', filled - at);
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(static_cast<const char *>(newline) - start) : filled - at;
            if (line.size() + take <= maxExpressionBytes)
                line.append(start, take);
            else
                tooLong = true;
            at += take;
            if (newline != nullptr) {
                ++at;
                return true;
            }
        }
    }

    std::FILE *in;
    std::string chunk;
    std::size_t at = 0;
    std::size_t filled = 0;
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

class Runner {
public:
    Runner(host::Session &s, const Options &o) : session(s), options(o), printer(stdout, o.json) {
        if (!o.output.empty()) printer.setOutput(o.output);
    }

    int inputErrors = 0;

    // False when the program failed; the reason is already reported.
    bool run(const Action &a, const std::string &where) {
        switch (a.kind) {
        case ActionKind::evaluate: return evaluateText(a.text, where, 0);
        case ActionKind::file: return evaluateFile(a.text);
        case ActionKind::rawCall: return rawCall(a, where);
        case ActionKind::frontEnd: return frontEnd(a, where);
        case ActionKind::message:
            if (session.sendMessage(a.code, a.argument)) return true;
            say(session.error());
            return false;
        }
        return true;
    }

    // Every expression of a stream; where names it (" in FILE"), empty for standard input.
    bool evaluateStream(std::FILE *in, const std::string &where, bool interactive) {
        ExpressionReader reader(in);
        std::string text;
        long firstLine = 0;
        bool tooLong = false;
        for (;;) {
            if (interactive) {
                std::fputs(prompt, stderr);
                std::fflush(stderr);
            }
            if (!reader.next(text, firstLine, tooLong)) break;
            if (tooLong) {
                inputError(where + " on line " + std::to_string(firstLine),
                           "the expression is longer than " + std::to_string(maxExpressionBytes) + " bytes");
                continue;
            }
            if (!evaluateText(std::move(text), where, firstLine)) return false;
            text.clear();
        }
        if (interactive) std::fputs("\n", stderr);
        return true;
    }

    void list() {
        for (const host::Definition &d : session.definitions())
            printer.definitionLine(d.patternText, d.templateText, d.row);
        for (const auto &[symbol, text] : session.usages()) printer.usageLine(symbol, text);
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
        if (path == "-") return evaluateStream(stdin, "", false);
        std::FILE *in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) {
            ++inputErrors;
            say("cannot read " + path + ": " + std::strerror(errno));
            return true;
        }
        const bool ok = evaluateStream(in, " in " + path, false);
        std::fclose(in);
        return ok;
    }

    bool evaluateText(std::string text, const std::string &where, long firstLine) {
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
        const bool whole = host::evaluate(session, std::move(e), printer, how);
        for (const std::string &note : how.notes) say("note" + here + ": " + note);
        if (whole) {
            const bool written = printer.endLine();
            session.releaseRealLists();
            if (!written) {
                ++inputErrors;
                say("error" + here + ": " + printer.why());
            }
            return true;
        }
        printer.abandonLine();
        session.releaseRealLists();
        if (!how.error.empty()) return inputError(here, how.error);
        if (session.healthy()) return inputError(here, session.error());
        printer.failedLine(session.error());
        return programFailed();
    }

    bool rawCall(const Action &a, const std::string &where) {
        host::Expr e;
        if (!parse(a.text, where, 0, nullptr, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, why + "; nothing was sent");
        if (!session.sendRawCall(a.row, e)) return failed();
        return printReply();
    }

    bool frontEnd(const Action &a, const std::string &where) {
        host::Expr e;
        if (!parse(a.text, where, 0, nullptr, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, why + "; nothing was sent");
        host::Expr request;
        if (!session.sendFrontEndRequest(e) || !session.answerRefusal(request)) return failed(where);
        printer.expr(request);
        printer.endLine();
        if (options.verbose) say("refused as a front end; answered with a packet of kind 17");
        return true;
    }

    // The reply is recorded as it is read and printed only once it has arrived whole, its packed lists
    // straight from the link's blocks; a reply cut short leaves only the $Failed line.
    bool printReply() {
        const bool whole = session.receiveReply(printer);
        if (whole)
            printer.endLine();
        else
            printer.abandonLine();
        session.releaseRealLists();
        return whole || failed();
    }

    bool information(const std::string &rest, const std::string &where) {
        const std::size_t first = rest.find_first_not_of(" \t\r\n");
        const std::size_t last = rest.find_last_not_of(" \t\r\n");
        const std::string symbol = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
        if (symbol.empty()) return inputError(where, "? wants a name");
        std::vector<std::string> patterns;
        for (const host::Definition &d : session.definitions())
            if (d.pattern.head == symbol) patterns.push_back(d.patternText);
        const auto usage = session.usages().find(symbol);
        if (usage == session.usages().end() && patterns.empty())
            return inputError(where, "no usage message or definition for " + symbol);
        printer.informationLine(symbol, usage != session.usages().end() ? &usage->second : nullptr, patterns);
        return true;
    }

    // A session operation failed: an input error when the link is still in step, else the program's.
    bool failed(const std::string &where = "") {
        if (session.healthy()) return inputError(where, session.error());
        printer.failedLine(session.error());
        return programFailed();
    }

    bool programFailed() {
        say(session.error());
        return false;
    }

    host::Session &session;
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

// Every action in order, then standard input when there were none.
bool runAll(Runner &runner, const Options &o) {
    for (std::size_t k = 0; k < o.actions.size(); ++k) {
        const std::string where = o.actions.size() > 1 ? " in expression " + std::to_string(k + 1) : "";
        if (!runner.run(o.actions[k], where)) return false;
    }
    if (!o.actions.empty() || o.list) return true;
    return runner.evaluateStream(stdin, "", standardInputIsTerminal());
}

}  // namespace

int main(int argc, char **argv) {
    useBinaryStreams();
    Options o;
    if (const int rc = parseArguments(argc, argv, o); rc != exitOk) return rc;

    std::string error;
    std::unique_ptr<host::Session> session = !o.connect ? host::Session::launch(o.command, o.session, error)
                                                        : host::Session::attach(o.connectName, o.session, error);
    if (!session) {
        say(error);
        return exitProgramFailed;
    }
    if (o.verbose) {
        if (session->pid() != 0)
            say("launched " + session->programName() + " (process " + std::to_string(session->pid()) + ")" +
                (session->port() != 0 ? ", waiting on 127.0.0.1:" + std::to_string(session->port()) : ""));
        else
            say("attaching to " + o.connectName);
    }
    if (!session->install()) {
        say(session->error());
        return exitProgramFailed;  // the session's end kills a program that is still there
    }
    for (const std::string &note : session->notes()) say("warning: " + session->programName() + ": " + note);
    if (o.verbose)
        say("installed " + std::to_string(session->definitions().size()) + " definition(s) and " +
            std::to_string(session->usages().size()) + " usage message(s)");

    Runner runner(*session, o);
    if (o.list) runner.list();
    const bool ok = runAll(runner, o);
    const host::StopResult stopped = session->stop();
    if (!ok) return exitProgramFailed;  // reported already; the stop only collects what is left
    if (!stopped.text.empty())
        say(stopped.text);
    else if (o.verbose)
        say(session->pid() != 0 ? session->programName() + " ended with exit value " + std::to_string(stopped.exitValue)
                                : session->programName() + " closed the link");
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say("cannot write the results: " + std::string(std::strerror(errno)));
        return exitProgramFailed;
    }
    if (!stopped.text.empty()) return exitProgramFailed;
    return runner.inputErrors > 0 ? exitInputErrors : exitOk;
}

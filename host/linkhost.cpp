// linkhost.cpp: the command that plays the host for one link program: it launches the program (or
// attaches to one that listens), installs it, evaluates expressions from -e or standard input, prints
// one result a line, and stops the program, reporting every failure in one line on standard error.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

// Exit values of linkhost.
constexpr int exitOk = 0;
constexpr int exitProgramFailed = 1;  // launch, connection, installation, a death, a time-out, its exit value
constexpr int exitUsage = 2;          // linkhost's own command line
constexpr int exitInputErrors = 3;    // some input could not be read or sent; the program was fine

constexpr std::size_t maxInputLineBytes = std::size_t{1} << 28;
constexpr double maxLimitSeconds = 1e6;
constexpr const char *prompt = "linkhost> ";

const char usageText[] =
    "usage: linkhost [options] PROGRAM [PROGRAM-ARGS...]\n"
    "       linkhost [options] --connect NAME\n"
    "\n"
    "Launches PROGRAM as a link program (PROGRAM-ARGS come first on its command line, then the link\n"
    "arguments), installs it, evaluates expressions, prints one result a line, then ends the program\n"
    "with message code 1 and reports its exit value.\n"
    "\n"
    "  -e EXPR               evaluate EXPR; repeatable, in order. Without -e, --list, --raw-call,\n"
    "                        --front-end or --message, expressions come from standard input, one a line\n"
    "                        (with a prompt when standard input is a terminal). ?Name prints the\n"
    "                        usage message of Name and the patterns installed for it.\n"
    "  --connect NAME        attach to a program listening on NAME = PORT or HOST:PORT (loopback only)\n"
    "                        instead of launching one\n"
    "  --tcp                 launch over TCP: linkhost listens on 127.0.0.1 (a free port) and starts the\n"
    "                        program with -linkmode connect -linkprotocol tcp -linkname 127.0.0.1:PORT;\n"
    "                        PROGRAM may be a wrapper, as in: linkhost --tcp wine prog.exe\n"
    "  --list                print the installed definitions and usage messages\n"
    "  --json                print results as JSON, one value a line (see docs/linkhost.md)\n"
    "  --timeout SECONDS     limit for launching, connecting and installing (default 30)\n"
    "  --call-timeout SECONDS  limit for one call and its answer (default 600)\n"
    "  --stop-timeout SECONDS  limit for the program's end after message code 1 (default 10); a program\n"
    "                        that outlives it is killed\n"
    "  --raw-call ROW EXPR   send a call packet with row position ROW and argument expression EXPR as\n"
    "                        it stands, unchecked, and print the reply (for testing)\n"
    "  --front-end EXPR      send a packet of kind 18 carrying EXPR, print the evaluation request that\n"
    "                        refuses it, and answer that with a packet of kind 17 (for testing)\n"
    "  --message CODE[,ARG]  send a message code with its argument (default 0) (for testing)\n"
    "  -v, --verbose         report each step on standard error\n"
    "  --help                print this text\n"
    "\n"
    "Exit value: 0 when everything went well; 1 when the program could not be launched, connected or\n"
    "installed, died, did not answer in time, or ended with a non-zero exit value; 2 for a wrong\n"
    "linkhost command line; 3 when some input could not be read or sent (nothing was sent for it).\n";

enum class ActionKind { evaluate, rawCall, frontEnd, message };

struct Action {
    ActionKind kind = ActionKind::evaluate;
    std::string text;  // the expression
    int row = 0;
    int code = 0;
    int argument = 0;
};

struct Options {
    host::SessionOptions session;
    std::vector<Action> actions;
    std::vector<std::string> command;
    std::string connectName;
    bool list = false;
    bool json = false;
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
        } else if (a == "-e") {
            if ((v = value("-e")) == nullptr) return exitUsage;
            o.actions.push_back({ActionKind::evaluate, v, 0, 0, 0});
        } else if (a == "--connect") {
            if ((v = value("--connect")) == nullptr) return exitUsage;
            o.connectName = v;
        } else if (a == "--tcp") {
            o.session.transport = host::Transport::tcp;
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--json") {
            o.json = true;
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
    if (o.connectName.empty() == o.command.empty()) {
        say(o.command.empty() ? "no PROGRAM given (see linkhost --help)"
                              : "give either PROGRAM or --connect NAME, not both");
        return exitUsage;
    }
    return exitOk;
}

// Reads one line without its newline; false at the end of the input. A line past the limit is
// consumed and reported as too long.
bool readLine(std::FILE *in, std::string &line, bool &tooLong) {
    line.clear();
    tooLong = false;
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < maxInputLineBytes)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    return any;
}

class Runner {
public:
    Runner(host::Session &s, const Options &o) : session(s), options(o), printer(stdout, o.json) {}

    int inputErrors = 0;

    // False when the program failed; the reason is already reported.
    bool run(const Action &a, const std::string &where) {
        switch (a.kind) {
        case ActionKind::evaluate: return evaluateLine(a.text, where);
        case ActionKind::rawCall: return rawCall(a, where);
        case ActionKind::frontEnd: return frontEnd(a, where);
        case ActionKind::message:
            if (session.sendMessage(a.code, a.argument)) return true;
            say(session.error());
            return false;
        }
        return true;
    }

    void list() {
        for (const host::Definition &d : session.definitions()) {
            if (options.json) {
                std::string line = "{\"definition\":{\"pattern\":" + host::formatJsonString(d.patternText) +
                                   ",\"template\":" + host::formatJsonString(d.templateText) +
                                   ",\"row\":" + std::to_string(d.row) + "}}";
                std::printf("%s\n", line.c_str());
            } else {
                std::printf("DefineExternal[%s, %s, %d]\n", host::formatString(d.patternText).c_str(),
                            host::formatString(d.templateText).c_str(), d.row);
            }
        }
        for (const auto &[symbol, text] : session.usages()) {
            if (options.json)
                std::printf("{\"usage\":{\"symbol\":%s,\"text\":%s}}\n", host::formatJsonString(symbol).c_str(),
                            host::formatJsonString(text).c_str());
            else
                std::printf("%s::usage = %s\n", symbol.c_str(), host::formatString(text).c_str());
        }
        std::fflush(stdout);
    }

private:
    bool inputError(const std::string &where, std::size_t column, const std::string &message) {
        ++inputErrors;
        say("input error" + where + (column > 0 ? " at column " + std::to_string(column) : "") + ": " + message);
        return true;
    }

    bool parse(const std::string &text, const std::string &where, host::Expr &e) {
        const host::ParseResult p = host::parseExpression(text);
        if (!p.ok) {
            inputError(where, p.column, p.message);
            return false;
        }
        e = p.expr;
        return true;
    }

    bool evaluateLine(const std::string &text, const std::string &where) {
        std::size_t start = text.find_first_not_of(" \t\r");
        if (start == std::string::npos) return true;  // a blank line
        if (text[start] == '?') return information(text.substr(start + 1), where);
        host::Expr e;
        if (!parse(text, where, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, 0, why);
        // The outermost call's answer is printed as it came, from the link's blocks, once whole.
        const bool whole = host::evaluate(session, std::move(e), printer);
        if (whole)
            printer.endLine();
        else
            printer.abandonLine();
        session.releaseRealLists();
        if (whole) return true;
        return session.healthy() ? inputError(where, 0, session.error()) : programFailed();
    }

    bool rawCall(const Action &a, const std::string &where) {
        host::Expr e;
        if (!parse(a.text, where, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, 0, why);
        if (!session.sendRawCall(a.row, e)) return programFailed();
        return printReply();
    }

    bool frontEnd(const Action &a, const std::string &where) {
        host::Expr e;
        if (!parse(a.text, where, e)) return true;
        std::string why;
        if (!host::sendable(e, why)) return inputError(where, 0, why);
        host::Expr request;
        if (!session.sendFrontEndRequest(e) || !session.answerRefusal(request)) return programFailed();
        printer.expr(request);
        printer.endLine();
        if (options.verbose) say("refused as a front end; answered with a packet of kind 17");
        return true;
    }

    // The reply is recorded as it is read and printed only once it has arrived whole, its packed lists
    // straight from the link's blocks; a reply cut short leaves nothing on standard output.
    bool printReply() {
        const bool whole = session.receiveReply(printer);
        if (whole)
            printer.endLine();
        else
            printer.abandonLine();
        session.releaseRealLists();
        return whole || programFailed();
    }

    bool information(const std::string &rest, const std::string &where) {
        const std::size_t first = rest.find_first_not_of(" \t");
        const std::size_t last = rest.find_last_not_of(" \t\r");
        const std::string symbol = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
        if (symbol.empty()) return inputError(where, 0, "? wants a name");
        std::vector<std::string> patterns;
        for (const host::Definition &d : session.definitions())
            if (d.pattern.head == symbol) patterns.push_back(d.patternText);
        const auto usage = session.usages().find(symbol);
        if (usage == session.usages().end() && patterns.empty()) {
            return inputError(where, 0, "no usage message or definition for " + symbol);
        }
        if (options.json) {
            std::string line = "{\"symbol\":" + host::formatJsonString(symbol);
            if (usage != session.usages().end()) line += ",\"usage\":" + host::formatJsonString(usage->second);
            line += ",\"patterns\":[";
            for (std::size_t i = 0; i < patterns.size(); ++i) {
                if (i > 0) line += ',';
                line += host::formatJsonString(patterns[i]);
            }
            std::printf("%s]}\n", line.c_str());
        } else {
            if (usage != session.usages().end()) std::printf("%s\n", usage->second.c_str());
            for (const std::string &p : patterns) std::printf("%s\n", p.c_str());
        }
        std::fflush(stdout);
        return true;
    }

    bool programFailed() {
        say(session.error());
        return false;
    }

    host::Session &session;
    const Options &options;
    host::StreamPrinter printer;
};

// Every action in order, then standard input when there were none.
bool runAll(Runner &runner, const Options &o) {
    for (std::size_t k = 0; k < o.actions.size(); ++k) {
        const std::string where = o.actions.size() > 1 ? " in expression " + std::to_string(k + 1) : "";
        if (!runner.run(o.actions[k], where)) return false;
    }
    if (!o.actions.empty() || o.list) return true;
    const bool interactive = ::isatty(STDIN_FILENO) != 0;
    std::string line;
    bool tooLong = false;
    for (long number = 1;; ++number) {
        if (interactive) {
            std::fputs(prompt, stderr);
            std::fflush(stderr);
        }
        if (!readLine(stdin, line, tooLong)) break;
        const std::string where = " on line " + std::to_string(number);
        if (tooLong) {
            ++runner.inputErrors;
            say("input error" + where + ": the line is longer than " + std::to_string(maxInputLineBytes) + " bytes");
            continue;
        }
        if (!runner.run({ActionKind::evaluate, line, 0, 0, 0}, where)) return false;
    }
    if (interactive) std::fputs("\n", stderr);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (const int rc = parseArguments(argc, argv, o); rc != exitOk) return rc;

    std::string error;
    std::unique_ptr<host::Session> session = o.connectName.empty()
                                                 ? host::Session::launch(o.command, o.session, error)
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

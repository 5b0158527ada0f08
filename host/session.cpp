// session.cpp: one link to one program, seen from the host: launch (inherited socket or loopback TCP)
// or attach, installation, call packets and their replies, the refusal, message codes and the stop.
// Every wait runs under a deadline that the link's yield function checks together with whether the
// launched program still lives, so that a program that dies or never answers is reported, not awaited.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "host/host.h"

extern char **environ;

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int killWaitMs = 5000;        // for a killed program to be reaped
constexpr std::size_t noteBytes = 160;  // of an ignored installation item, in a note

// The yield function has no room for user data: it finds the session of its link here.
std::mutex registryMutex;
std::unordered_map<MLLink, Session *> registry;

int hostYield(MLLink link, void *) {
    Session *session = nullptr;
    {
        const std::lock_guard<std::mutex> lock(registryMutex);
        const auto found = registry.find(link);
        if (found != registry.end()) session = found->second;
    }
    return session != nullptr && session->abandonWait() ? 1 : 0;
}

void enrol(MLLink link, Session *session) {
    const std::lock_guard<std::mutex> lock(registryMutex);
    registry[link] = session;
}

void withdraw(MLLink link) {
    const std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(link);
}

std::string baseName(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isExecutableFile(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file that PROGRAM names: itself when it has a slash, else the first match on PATH.
bool resolveProgram(const std::string &program, std::string &path, std::string &error) {
    if (program.empty()) {
        error = "no program given";
        return false;
    }
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program)) {
            path = program;
            return true;
        }
        error = "cannot launch " + program + ": " +
                (::access(program.c_str(), F_OK) == 0 ? "not an executable file" : "no such file");
        return false;
    }
    const char *searchPath = std::getenv("PATH");
    std::string_view rest = searchPath != nullptr ? searchPath : "/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + program;
        if (isExecutableFile(candidate)) {
            path = candidate;
            return true;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    error = "cannot launch " + program + ": no such program on PATH";
    return false;
}

std::string clip(std::string text) {
    if (text.size() > noteBytes) {
        text.resize(noteBytes);
        text += "...";
    }
    return text;
}

bool allReals(const Expr &list) {
    if (list.elements.empty()) return false;
    for (const Expr &item : list.elements)
        if (item.type != ExprType::real) return false;
    return true;
}

// A limit as people read it: "2 s", "0.5 s".
std::string secondsText(int ms) {
    constexpr int perSecond = 1000;
    if (ms % perSecond == 0) return std::to_string(ms / perSecond) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", ms / static_cast<double>(perSecond));
    return text;
}

// Loopback names that attach accepts: 127.x.x.x, localhost, or a bare port.
bool isLoopbackName(const std::string &name) {
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos) return true;
    const std::string hostPart = name.substr(0, colon);
    return hostPart == "localhost" || hostPart.rfind("127.", 0) == 0;
}

}  // namespace

// ---- The link's lifetime ----------------------------------------------------------------------

struct LinkHandle {
    MLEnvironment environment = nullptr;
    MLLink link = nullptr;
    LinkHandle() = default;
    LinkHandle(const LinkHandle &) = delete;
    LinkHandle &operator=(const LinkHandle &) = delete;
    ~LinkHandle() {
        if (link != nullptr) MLClose(link);
        if (environment != nullptr) MLDeinitialize(environment);
    }
};

RealList::RealList(std::shared_ptr<LinkHandle> linkHandle, double *block, int length)
    : handle(std::move(linkHandle)), values(block), count(length) {}

RealList::~RealList() { MLDisownRealList(handle->link, values, count); }

std::string describeExitValue(int value) {
    constexpr int signalBase = 128;
    constexpr int lastSignal = 64;
    if (value > signalBase && value <= signalBase + lastSignal) {
        const int number = value - signalBase;
        const char *text = ::strsignal(number);
        return "died of signal " + std::to_string(number) + (text != nullptr ? std::string(" (") + text + ")" : "");
    }
    return "ended with exit value " + std::to_string(value);
}

// ---- Opening ----------------------------------------------------------------------------------

bool Session::openEnvironment(std::string &error) {
    handle = std::make_shared<LinkHandle>();
    environment = handle->environment = MLInitialize(nullptr);
    if (environment == nullptr) {
        error = "the link library could not be initialised";
        return false;
    }
    yielder = MLCreateYieldFunction(environment, hostYield, nullptr);
    if (yielder == nullptr) {
        error = "the link library could not make a yield function";
        return false;
    }
    return true;
}

std::unique_ptr<Session> Session::launch(const std::vector<std::string> &command, const SessionOptions &options,
                                         std::string &error) {
    std::unique_ptr<Session> s(new Session());
    s->options = options;
    std::string path;
    if (command.empty() || command.size() > maxLinkArguments) {
        error = command.empty() ? "no program given" : "too many program arguments";
        return nullptr;
    }
    if (!resolveProgram(command[0], path, error)) return nullptr;
    s->name = baseName(command[0]);
    if (!s->openEnvironment(error)) return nullptr;

    std::vector<std::string> words = command;
    words[0] = path;
    int code = ML_OK;
    if (options.transport == Transport::inherit) {
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        s->link = s->handle->link = MLLaunch(s->environment, argv.data(), &s->childPid, &code);
        if (s->link == nullptr) {
            error = MLErrorString(s->environment, code);  // names the program and the reason
            return nullptr;
        }
    } else {
        // The host listens on loopback port 0 and tells the program where to connect.
        std::string listenArgs[] = {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "127.0.0.1:0"};
        char *listenArgv[std::size(listenArgs)];
        for (std::size_t i = 0; i < std::size(listenArgs); ++i) listenArgv[i] = listenArgs[i].data();
        s->link = s->handle->link = MLOpenArgv(s->environment, listenArgv, listenArgv + std::size(listenArgs), &code);
        if (s->link == nullptr) {
            error = "cannot listen on loopback: " + std::string(MLErrorString(s->environment, code));
            return nullptr;
        }
        const int port = MLLinkPort(s->link);
        s->listenPort = port;
        for (const char *w : {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname"}) words.emplace_back(w);
        words.push_back("127.0.0.1:" + std::to_string(port));
        if (!s->spawnChild(words, error)) {
            error = "cannot launch " + command[0] + ": " + error;
            return nullptr;
        }
    }
    enrol(s->link, s.get());
    MLSetYieldFunction(s->link, s->yielder);
    return s;
}

// posix_spawn of a program that connects back: standard input from /dev/null, and no descriptor of
// ours beyond standard output and error (the library's own are close-on-exec as well).
bool Session::spawnChild(std::vector<std::string> &words, std::string &error) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        error = "out of memory";
        return false;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::strerror(rc);
        return false;
    }
    childPid = pid;
    return true;
}

std::unique_ptr<Session> Session::attach(const std::string &linkName, const SessionOptions &options,
                                         std::string &error) {
    if (!isLoopbackName(linkName)) {
        error = "cannot attach to " + linkName + ": linkhost talks over loopback only (127.0.0.1 or localhost)";
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session());
    s->options = options;
    s->name = "the program at " + linkName;
    if (!s->openEnvironment(error)) return nullptr;
    std::string args[] = {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", linkName};
    char *argv[std::size(args)];
    for (std::size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
    int code = ML_OK;
    s->link = s->handle->link = MLOpenArgv(s->environment, argv, argv + std::size(args), &code);
    if (s->link == nullptr) {
        error = "cannot attach to " + linkName + ": " + MLErrorString(s->environment, code);
        return nullptr;
    }
    enrol(s->link, s.get());
    MLSetYieldFunction(s->link, s->yielder);
    return s;
}

Session::~Session() {
    if (childPid != 0 && !ended) killChild();
    closeLink();
}

// The link closes here unless real lists taken out of it still hold it; then it closes with the last.
void Session::closeLink() {
    if (link != nullptr) {
        releaseRealLists();
        withdraw(link);
        MLSetYieldFunction(link, nullptr);
    }
    link = nullptr;
    environment = nullptr;
    handle.reset();
}

void Session::killChild() {
    ::kill(static_cast<pid_t>(childPid), SIGKILL);
    int value = -1;
    if (MLWaitProcess(childPid, killWaitMs, &value) != 0) {
        ended = true;
        exitValue = value;
    }
}

// ---- Waiting ----------------------------------------------------------------------------------

void Session::arm(int limitMs, const char *what) {
    deadline = limitMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(limitMs);
    armedLimitMs = limitMs;
    armedWhat = what;
    timedOut = false;
    childGone = false;
    interruptedWait = false;
}

void Session::disarm() { deadline = Clock::time_point::max(); }

bool Session::pollChild() {
    if (childPid == 0 || ended) return ended;
    int value = -1;
    if (MLWaitProcess(childPid, 0, &value) != 0) {
        ended = true;
        exitValue = value;
        endedAt = Clock::now();
    }
    return ended;
}

bool Session::abandonWait() {
    const Clock::time_point now = Clock::now();
    // A program that ended may have left its last bytes on the way: give them a moment to arrive.
    if (pollChild() && now - endedAt >= std::chrono::milliseconds(childGraceMs)) {
        childGone = true;
        return true;
    }
    if (now >= deadline) {
        timedOut = true;
        return true;
    }
    if (options.interrupted && options.interrupted()) {
        interruptedWait = true;
        return true;
    }
    return false;
}

std::string Session::describeEnd() const { return describeExitValue(exitValue); }

// A program's end closes its link a moment before the process can be reaped: after a failed link
// operation, give a launched program that moment, so that its end is reported rather than the link's.
void Session::settleChild() {
    if (childPid == 0 || ended) return;
    int value = -1;
    if (MLWaitProcess(childPid, childGraceMs, &value) != 0) {
        ended = true;
        exitValue = value;
        endedAt = Clock::now();
    }
}

bool Session::fail(const std::string &what) {
    settleChild();
    const std::string seconds = secondsText(armedLimitMs);
    if (interruptedWait)
        lastError = name + ": interrupted while " + what;
    else if (timedOut)
        lastError = name + ": did not " + armedWhat + " within " + seconds;
    else if (ended)
        lastError = name + ": " + describeEnd() + " while " + what;
    else if (link != nullptr && MLError(link) != ML_OK)
        lastError = name + ": link failed while " + what + ": " + MLErrorString(environment, MLError(link));
    else
        lastError = name + ": failed while " + what;
    disarm();
    return false;
}

// ---- Installation -----------------------------------------------------------------------------

bool Session::install() {
    arm(options.connectLimitMs, "connect and install");
    if (!MLConnect(link)) {
        settleChild();
        if (!timedOut && !ended && !interruptedWait) {
            lastError = name + ": the link handshake failed (is it a link program?): " +
                        MLErrorString(environment, MLError(link));
            disarm();
            return false;
        }
        return fail("connecting");
    }
    for (int items = 0; items < maxInstallItems; ++items) {
        bool done = false;
        if (!readInstallItem(done)) return false;
        if (done) {
            disarm();
            return true;
        }
    }
    lastError = name + ": more than " + std::to_string(maxInstallItems) + " installation items without End";
    disarm();
    return false;
}

bool Session::readInstallItem(bool &done) {
    TreeBuilder builder;
    if (!readExpr(builder, 0)) return lastError.empty() ? fail("reading its installation") : false;
    if (builder.full()) {
        lastError = name + ": an installation item is too large";
        return false;
    }
    const Expr item = builder.take();
    if (item.type == ExprType::symbol && item.text == "End") {
        done = true;
        return true;
    }
    if (item.type == ExprType::string) {
        std::string symbol, usage;
        if (parseUsageAssignment(item.text, symbol, usage))
            usageTexts[symbol] = usage;
        else
            installNotes.push_back("not evaluated: " + clip(formatString(item.text)));
        return true;
    }
    const bool isDefinition = item.type == ExprType::normal && item.text == "DefineExternal" &&
                              item.elements.size() == 3 && item.elements[0].type == ExprType::string &&
                              item.elements[1].type == ExprType::string && item.elements[2].type == ExprType::integer;
    if (!isDefinition) {
        installNotes.push_back("ignored: " + clip(toText(item)));
        return true;
    }
    Definition d =
        makeDefinition(item.elements[0].text, item.elements[1].text, static_cast<int>(item.elements[2].integer));
    if (!d.usable) installNotes.push_back("definition not understood: " + d.problem);
    installed.push_back(std::move(d));
    return true;
}

// ---- Expressions on the link ------------------------------------------------------------------

bool Session::readExpr(ReplyVisitor &visitor, int depth) {
    if (depth >= maxExprDepth) {
        lastError = name + ": an expression from the program is nested too deeply";
        return false;
    }
    switch (MLGetNext(link)) {
    case ML_TYPE_INTEGER: {
        int value = 0;
        if (!MLGetInteger(link, &value)) return false;
        visitor.integer(value);
        return true;
    }
    case ML_TYPE_REAL: {
        double value = 0.0;
        if (!MLGetDouble(link, &value)) return false;
        visitor.real(value);
        return true;
    }
    case ML_TYPE_REAL_LIST: {
        double *data = nullptr;
        int count = 0;
        if (!MLGetRealList(link, &data, &count)) return false;
        if (visitor.keepsRealLists()) {
            keptLists.emplace_back(data, count);
            visitor.realList(data, count);
        } else {
            visitor.realList(data, count);
            MLDisownRealList(link, data, count);
        }
        return true;
    }
    case ML_TYPE_STRING: {
        const char *text = nullptr;
        int length = 0;
        if (!MLGetString(link, &text, &length)) return false;
        visitor.string(std::string_view(text, static_cast<std::size_t>(length)));
        MLReleaseString(link, text);
        return true;
    }
    case ML_TYPE_SYMBOL: {
        const char *text = nullptr;
        if (!MLGetSymbol(link, &text)) return false;
        visitor.symbol(text);
        MLReleaseSymbol(link, text);
        return true;
    }
    case ML_TYPE_FUNCTION: {
        const char *head = nullptr;
        int count = 0;
        if (!MLGetFunction(link, &head, &count)) return false;
        const std::string headText = head;
        MLReleaseFunction(link, head);
        if (count < 0) return false;
        visitor.beginNormal(headText, count);
        for (int i = 0; i < count; ++i)
            if (!readExpr(visitor, depth + 1)) return false;
        visitor.endNormal();
        return true;
    }
    default: return false;
    }
}

bool Session::putExpr(const Expr &e, int depth) {
    if (depth >= maxExprDepth) return false;
    switch (e.type) {
    case ExprType::integer: return MLPutInteger(link, static_cast<int>(e.integer)) != 0;
    case ExprType::real: return MLPutDouble(link, e.real) != 0;
    case ExprType::symbol: return MLPutSymbol(link, e.text.c_str()) != 0;
    case ExprType::string:
        // Announced and sent as bytes, so that a string may hold any byte, NUL included.
        return MLPutNext(link, ML_TYPE_STRING) != 0 &&
               MLPut8BitCharacters(link, 0, reinterpret_cast<const unsigned char *>(e.text.data()),
                                   static_cast<int>(e.text.size())) != 0;
    case ExprType::normal: break;
    }
    if (isList(e) && allReals(e)) {
        std::vector<double> values;
        values.reserve(e.elements.size());
        for (const Expr &item : e.elements) values.push_back(item.real);
        return MLPutRealList(link, values.data(), static_cast<int>(values.size())) != 0;
    }
    if (!MLPutFunction(link, e.text.c_str(), static_cast<int>(e.elements.size()))) return false;
    for (const Expr &item : e.elements)
        if (!putExpr(item, depth + 1)) return false;
    return true;
}

// ---- Calls ------------------------------------------------------------------------------------

bool Session::sendCall(int row, const std::vector<Expr> &arguments) { return sendRawCall(row, makeList(arguments)); }

bool Session::sendRawCall(int row, const Expr &argumentExpression) {
    lastError.clear();
    std::string why;
    if (!sendable(argumentExpression, why)) {
        lastError = why;
        return false;
    }
    arm(options.callLimitMs, "take the call");
    // Heads go out as functions even for a List of reals, so the row and the list shape stay visible.
    bool ok = MLPutPacket(link, ML_PACKET_CALL) && MLPutInteger(link, row);
    if (ok && argumentExpression.type == ExprType::normal) {
        ok = MLPutFunction(link, argumentExpression.text.c_str(), static_cast<int>(argumentExpression.elements.size()));
        for (std::size_t i = 0; ok && i < argumentExpression.elements.size(); ++i)
            ok = putExpr(argumentExpression.elements[i], 1);
    } else if (ok) {
        ok = putExpr(argumentExpression, 0);
    }
    if (!ok || !MLEndPacket(link) || MLError(link) != ML_OK) return fail("sending a call");
    disarm();
    return true;
}

bool Session::receiveReply(ReplyVisitor &visitor) {
    lastError.clear();
    arm(options.callLimitMs, "answer");
    for (;;) {
        const int kind = MLNextPacket(link);
        if (kind == ML_PACKET_NONE) return fail("answering");
        if (kind != ML_PACKET_REPLY) {
            // Nothing else is expected here; whatever it is, it is not the answer.
            if (!MLNewPacket(link)) return fail("answering");
            continue;
        }
        if (!readExpr(visitor, 0)) return lastError.empty() ? fail("answering") : false;
        if (!MLNewPacket(link)) return fail("answering");
        disarm();
        return true;
    }
}

std::vector<std::shared_ptr<RealList>> Session::takeRealLists() {
    std::vector<std::shared_ptr<RealList>> taken;
    taken.reserve(keptLists.size());
    for (const auto &[data, count] : keptLists) taken.push_back(std::make_shared<RealList>(handle, data, count));
    keptLists.clear();
    return taken;
}

void Session::releaseRealLists() {
    if (link != nullptr)
        for (const auto &[data, count] : keptLists) MLDisownRealList(link, data, count);
    keptLists.clear();
}

bool Session::call(int row, const std::vector<Expr> &arguments, Expr &reply) {
    TreeBuilder builder;
    if (!sendCall(row, arguments) || !receiveReply(builder)) return false;
    if (builder.full()) {
        lastError = name + ": the answer is too large to hold as an expression";
        return false;
    }
    reply = builder.take();
    return true;
}

// ---- The refusal and messages -----------------------------------------------------------------

bool Session::sendFrontEndRequest(const Expr &e) {
    lastError.clear();
    std::string why;
    if (!sendable(e, why)) {
        lastError = why;
        return false;
    }
    arm(options.callLimitMs, "take the request");
    if (!MLPutPacket(link, ML_PACKET_FRONTEND) || !putExpr(e, 0) || !MLEndPacket(link))
        return fail("sending a front-end request");
    disarm();
    return true;
}

bool Session::answerRefusal(Expr &request) {
    lastError.clear();
    arm(options.callLimitMs, "answer the request");
    for (;;) {
        const int kind = MLNextPacket(link);
        if (kind == ML_PACKET_NONE) return fail("refusing");
        if (kind != ML_PACKET_EVALUATE && kind != ML_PACKET_REPLY) {
            if (!MLNewPacket(link)) return fail("refusing");
            continue;
        }
        TreeBuilder builder;
        if (!readExpr(builder, 0)) return lastError.empty() ? fail("refusing") : false;
        if (!MLNewPacket(link)) return fail("refusing");
        Expr content = builder.take();
        if (kind == ML_PACKET_EVALUATE) {
            request = makeNormal("EvaluatePacket", {std::move(content)});
            break;
        }
        // A request written as a bare EvaluatePacket[...] expression is the same request.
        if (content.type == ExprType::normal && content.text == "EvaluatePacket" && content.elements.size() == 1) {
            request = std::move(content);
            break;
        }
    }
    // The program waits for a packet of kind 17 before it serves again.
    if (!MLPutPacket(link, ML_PACKET_RESUME) || !MLPutSymbol(link, "Null") || !MLEndPacket(link))
        return fail("ending the refusal");
    disarm();
    return true;
}

bool Session::healthy() const {
    return link != nullptr && MLError(link) == ML_OK && !ended && !timedOut && !interruptedWait;
}

bool Session::sendMessage(int code, int argument) {
    lastError.clear();
    if (MLPutMessage(link, code, argument)) return true;
    return fail("sending a message");
}

StopResult Session::stop() { return stop(options.stopLimitMs); }

StopResult Session::stop(int limitMs) {
    StopResult result;
    if (link != nullptr) MLPutMessage(link, ML_MESSAGE_TERMINATE, 0);
    const std::string seconds = secondsText(limitMs);
    if (childPid != 0) {
        if (!ended) {
            int value = -1;
            if (MLWaitProcess(childPid, limitMs, &value) != 0) {
                ended = true;
                exitValue = value;
            } else {
                killChild();
                result.text = name + ": did not end within " + seconds + " of message code 1; killed";
                closeLink();
                return result;
            }
        }
        result.ended = true;
        result.exitValue = exitValue;
        if (exitValue != 0) result.text = name + ": " + describeEnd();
    } else if (link != nullptr) {
        // Attached: the program's end shows as the link closing.
        arm(limitMs, "close the link");
        while (MLNextPacket(link) != ML_PACKET_NONE && MLNewPacket(link)) {}
        result.ended = !timedOut;
        if (timedOut) result.text = name + ": did not close the link within " + seconds + " of message code 1";
        disarm();
    }
    closeLink();
    return result;
}

// ---- Evaluation -------------------------------------------------------------------------------

bool evaluate(Session &session, const Expr &e, Expr &result, int depth) {
    if (e.type != ExprType::normal || depth >= maxExprDepth) {
        result = e;
        return true;
    }
    std::vector<Expr> items;
    items.reserve(e.elements.size());
    for (const Expr &item : e.elements) {
        Expr value;
        if (!evaluate(session, item, value, depth + 1)) return false;
        items.push_back(std::move(value));
    }
    Expr evaluated = makeNormal(e.text, std::move(items));
    std::vector<Expr> arguments;
    const Definition *d = findDefinition(session.definitions(), evaluated, arguments);
    if (d == nullptr) {
        result = std::move(evaluated);
        return true;
    }
    return session.call(d->row, arguments, result);
}

}  // namespace host

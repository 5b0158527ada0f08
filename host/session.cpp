// SPDX-License-Identifier: BSD-3-Clause
// session.cpp: one link to one program, seen from the host: launch (inherited socket or loopback TCP)
// or attach, installation, call packets and their replies, the refusal, message codes and the stop.
// Every wait runs under a deadline that the link's yield function checks together with whether the
// launched program still lives, so that a program that dies or never answers is reported, not awaited.
#include "host/session.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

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

// The dotted loopback address of PORT or HOST:PORT, resolved once here, so that the address
// checked is the one connected to (a name that merely starts with "127." is no address).
bool loopbackAddress(const std::string &name, std::string &address, std::string &error) {
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos) {
        address = name;
        return true;
    }
    const std::string hostPart = name.substr(0, colon);
    std::string text;
    bool loopback = false;
    if (!resolveIPv4(hostPart, text, loopback, error)) {
        error = "cannot resolve " + hostPart + ": " + error;
        return false;
    }
    if (!loopback) {
        error = hostPart + (hostPart == text ? std::string() : " is " + text + ", and") +
                " is not a loopback address: linkhost talks over loopback only";
        return false;
    }
    address = text + name.substr(colon);
    return true;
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

// The host listens on loopback port 0 and tells the program where to connect.
bool Session::openListening(std::string &error) {
    std::string listenArgs[] = {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "127.0.0.1:0"};
    char *listenArgv[std::size(listenArgs)];
    for (std::size_t i = 0; i < std::size(listenArgs); ++i) listenArgv[i] = listenArgs[i].data();
    int code = ML_OK;
    link = handle->link = MLOpenArgv(environment, listenArgv, listenArgv + std::size(listenArgs), &code);
    if (link == nullptr) {
        error = "cannot listen on loopback: " + std::string(MLErrorString(environment, code));
        return false;
    }
    listenPort = MLLinkPort(link);
    return true;
}

std::unique_ptr<Session> Session::launch(const std::vector<std::string> &command, const SessionOptions &options,
                                         std::string &error) {
    if (command.empty() || command.size() > maxLinkArguments) {
        error = command.empty() ? "no program given" : "too many program arguments";
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session());
    s->options = options;
    std::string path;
    if (!findProgram(command[0], path, error, options.programFolder)) return nullptr;
    s->name = baseName(command[0]);
    if (!s->openEnvironment(error)) return nullptr;

    std::vector<std::string> words = command;
    words[0] = path;
    if (options.transport == Transport::inherit) {
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int code = ML_OK;
        long pid = 0;
        MLSetLaunchProcessGroup(s->environment, options.ownProcessGroup ? 1 : 0);
        s->link = s->handle->link = MLLaunch(s->environment, argv.data(), &pid, &code);
        if (s->link == nullptr) {
            error = MLErrorString(s->environment, code);  // names the program and the reason
            return nullptr;
        }
        s->child = Process(pid);
    } else {
        if (!s->openListening(error)) return nullptr;
        for (const char *w : {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname"}) words.emplace_back(w);
        words.push_back("127.0.0.1:" + std::to_string(s->listenPort));
        // A fresh key for this link only: the program finds it in its environment, not on its
        // command line, which every local user can read.
        std::string keyText(ML_KEY_TEXT_BYTES, '\0');
        const bool keyed =
            options.keyed && MLNewKey(keyText.data(), ML_KEY_TEXT_BYTES) && MLSetKey(s->link, keyText.c_str());
        if (options.keyed ? !keyed : !MLSetKey(s->link, nullptr)) {
            error = "cannot make a key for the link";
            return nullptr;
        }
        keyText.resize(keyed ? ML_KEY_TEXT_BYTES - 1 : 0);
        const bool spawned = Process::spawn(words, s->child, error, keyText, options.ownProcessGroup);
        wipe(keyText.data(), keyText.size());
        if (!spawned) {
            error = "cannot launch " + command[0] + ": " + error;
            return nullptr;
        }
    }
    enrol(s->link, s.get());
    MLSetYieldFunction(s->link, s->yielder);
    return s;
}

std::unique_ptr<Session> Session::attach(const std::string &linkName, const SessionOptions &options,
                                         std::string &error) {
    std::string address;
    if (!loopbackAddress(linkName, address, error)) {
        error = "cannot attach to " + linkName + ": " + error;
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session());
    s->options = options;
    s->name = "the program at " + linkName;
    if (!s->openEnvironment(error)) return nullptr;
    std::string args[] = {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname", address};
    char *argv[std::size(args)];
    for (std::size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
    int code = ML_OK;
    s->link = s->handle->link = MLOpenArgv(s->environment, argv, argv + std::size(args), &code);
    if (s->link == nullptr) {
        error = "cannot attach to " + linkName + ": " + MLErrorString(s->environment, code);
        return nullptr;
    }
    if (!options.keyFile.empty() && !MLSetKeyFile(s->link, options.keyFile.c_str())) {
        error = "cannot attach to " + linkName + ": " + MLErrorMessage(s->link);
        return nullptr;
    }
    enrol(s->link, s.get());
    MLSetYieldFunction(s->link, s->yielder);
    return s;
}

std::unique_ptr<Session> Session::listen(const std::string &linkName, const SessionOptions &options,
                                         std::string &error) {
    std::string address;
    if (!loopbackAddress(linkName, address, error)) {
        error = "cannot listen on " + linkName + ": " + error;
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session());
    s->options = options;
    if (!s->openEnvironment(error)) return nullptr;
    std::string args[] = {"-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", address};
    char *argv[std::size(args)];
    for (std::size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
    int code = ML_OK;
    s->link = s->handle->link = MLOpenArgv(s->environment, argv, argv + std::size(args), &code);
    if (s->link == nullptr) {
        error = "cannot listen on " + linkName + ": " + MLErrorString(s->environment, code);
        return nullptr;
    }
    if (!options.keyFile.empty() && !MLSetKeyFile(s->link, options.keyFile.c_str())) {
        error = "cannot listen on " + linkName + ": " + MLErrorMessage(s->link);
        return nullptr;
    }
    s->listenPort = MLLinkPort(s->link);
    s->name = "the program on port " + std::to_string(s->listenPort);
    enrol(s->link, s.get());
    MLSetYieldFunction(s->link, s->yielder);
    return s;
}

Session::~Session() {
    child.kill();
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

// ---- Waiting and failing ----------------------------------------------------------------------

void Session::arm(int limitMs, const char *what) {
    deadline = limitMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(limitMs);
    armedLimitMs = limitMs;
    armedWhat = what;
    timedOut = false;
    interruptedWait = false;
}

void Session::disarm() { deadline = Clock::time_point::max(); }

bool Session::abandonWait() {
    const Clock::time_point now = Clock::now();
    // A program that ended may have left its last bytes on the way: give them a moment to arrive.
    if (child.poll() && now - child.endedAt() >= std::chrono::milliseconds(childGraceMs)) return true;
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

// A program's end closes its link a moment before the process can be reaped: after a failed link
// operation, give a launched program that moment, so that its end is reported rather than the link's.
void Session::settleChild() { child.wait(childGraceMs); }

bool Session::fail(const std::string &text) {
    disarm();
    if (lastError.empty()) lastError = text;
    return false;
}

bool Session::linkFailed(const char *what) {
    if (!lastError.empty()) return fail(lastError);  // a failure found on the way says more
    settleChild();
    if (interruptedWait) return fail(name + ": interrupted while " + what);
    if (timedOut) return fail(name + ": did not " + armedWhat + " within " + secondsText(armedLimitMs));
    if (child.ended()) return fail(name + ": " + describeExitValue(child.exitValue()) + " while " + what);
    // The link's own text with its details (a refused shared block names its reason).
    if (link != nullptr && MLError(link) != ML_OK)
        return fail(name + ": link failed while " + what + ": " + MLErrorMessage(link));
    return fail(name + ": failed while " + what);
}

// ---- Installation -----------------------------------------------------------------------------

bool Session::install() {
    begin();
    arm(options.connectLimitMs, "connect and install");
    if (!MLConnect(link)) {
        settleChild();
        if (!timedOut && !interruptedWait && !child.ended() && MLError(link) == ML_E_AUTHENTICATION)
            return fail(name + ": " + MLErrorMessage(link));
        if (!timedOut && !interruptedWait && !child.ended())
            return fail(name + ": the link handshake failed (is it a link program?): " + MLErrorMessage(link));
        // A keyed listener says what became of the connections that came and did not prove the key.
        const std::string detail = link != nullptr && MLError(link) == ML_E_ABANDONED ? MLErrorMessage(link) : "";
        const std::size_t crowd = detail.find("no peer proved the key");
        if (timedOut && crowd != std::string::npos && lastError.empty())
            return fail(name + ": did not " + armedWhat + " within " + secondsText(armedLimitMs) + " (" +
                        detail.substr(crowd) + ")");
        return linkFailed("connecting");
    }
    for (int items = 0; items < maxInstallItems; ++items) {
        bool done = false;
        if (!readInstallItem(done)) return false;
        if (done) {
            disarm();
            return true;
        }
    }
    return fail(name + ": more than " + std::to_string(maxInstallItems) + " installation items without End");
}

bool Session::readInstallItem(bool &done) {
    TreeBuilder builder;
    if (!readExpr(builder, 0)) return linkFailed("reading its installation");
    if (builder.full()) return fail(name + ": an installation item is too large");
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
    if (depth >= maxExprDepth) return fail(name + ": an expression from the program is nested too deeply");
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
        const bool named = isName(text);
        if (named) visitor.symbol(text);
        const std::string shown = named ? std::string() : clip(formatString(text));
        MLReleaseSymbol(link, text);
        return named || forged("symbol", shown);
    }
    case ML_TYPE_FUNCTION: {
        const char *head = nullptr;
        int count = 0;
        if (!MLGetFunction(link, &head, &count)) return false;
        const std::string headText = head;
        MLReleaseFunction(link, head);
        if (count < 0) return false;
        if (!isName(headText)) return forged("head", clip(formatString(headText)));
        visitor.beginNormal(headText, count);
        for (int i = 0; i < count; ++i)
            if (!readExpr(visitor, depth + 1)) return false;
        visitor.endNormal();
        return true;
    }
    default: return false;
    }
}

// A symbol or head that is no name could print as anything (a forged result line, a terminal's
// escape): the program broke the link's contract, and the link is not used further.
bool Session::forged(const char *what, const std::string &shown) {
    peerFault = true;
    return fail(name + ": link error: the program sent a " + what + " that is no name: " + shown);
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
    case ExprType::realList: return MLPutRealList(link, e.reals->data(), static_cast<int>(e.reals->size())) != 0;
    case ExprType::integerList:
        if (!MLPutFunction(link, "List", static_cast<int>(e.integers->size()))) return false;
        for (const std::int64_t v : *e.integers)
            if (!MLPutInteger(link, static_cast<int>(v))) return false;
        return true;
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

bool Session::sendCall(int row, const std::vector<Expr> &arguments) {
    begin();
    // Every limit of the link is checked before the first byte goes out.
    std::string why;
    if (arguments.size() > linkMaxArguments)
        return fail("a call of " + std::to_string(arguments.size()) + " arguments is more than the link takes");
    for (const Expr &a : arguments)
        if (!sendable(a, why)) return fail(why);
    return putCallPacket(row, "List", arguments, nullptr);
}

bool Session::sendRawCall(int row, const Expr &given) {
    begin();
    std::string why;
    if (!sendable(given, why)) return fail(why);
    // The argument expression goes out as a function even when it is a list of numbers, so that the
    // row and the list's shape stay visible to the program.
    if (given.type == ExprType::realList || given.type == ExprType::integerList)
        return putCallPacket(row, "List", unpacked(given).elements, nullptr);
    if (given.type == ExprType::normal) return putCallPacket(row, given.text.c_str(), given.elements, nullptr);
    return putCallPacket(row, nullptr, {}, &given);
}

// A call packet: the row, then head[elements...], or the atom alone when head is null; the
// expressions are sent from where they are, never copied.
bool Session::putCallPacket(int row, const char *head, const std::vector<Expr> &elements, const Expr *atom) {
    arm(options.callLimitMs, "take the call");
    bool ok = MLPutPacket(link, ML_PACKET_CALL) && MLPutInteger(link, row);
    if (ok && head != nullptr) {
        ok = MLPutFunction(link, head, static_cast<int>(elements.size()));
        for (std::size_t i = 0; ok && i < elements.size(); ++i) ok = putExpr(elements[i], 1);
    } else if (ok && atom != nullptr) {
        ok = putExpr(*atom, 0);
    }
    if (!ok || !MLEndPacket(link) || MLError(link) != ML_OK) return linkFailed("sending a call");
    disarm();
    return true;
}

bool Session::receiveReply(ReplyVisitor &visitor) {
    begin();
    arm(options.callLimitMs, "answer");
    for (;;) {
        const int kind = MLNextPacket(link);
        if (kind == ML_PACKET_NONE) return linkFailed("answering");
        if (kind != ML_PACKET_REPLY) {
            // Nothing else is expected here; whatever it is, it is not the answer.
            if (!MLNewPacket(link)) return linkFailed("answering");
            continue;
        }
        if (!readExpr(visitor, 0)) return linkFailed("answering");
        if (!MLNewPacket(link)) return linkFailed("answering");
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

bool Session::call(int row, const std::vector<Expr> &arguments, Expr &reply, Budget *budget) {
    TreeBuilder builder(budget);
    if (!sendCall(row, arguments) || !receiveReply(builder)) return false;
    if (builder.overBudget()) return fail(budget->exceededText());
    if (builder.full()) return fail(name + ": the answer is too large to hold as an expression");
    reply = builder.take();
    return true;
}

// ---- The refusal and messages -----------------------------------------------------------------

bool Session::sendFrontEndRequest(const Expr &e) {
    begin();
    std::string why;
    if (!sendable(e, why)) return fail(why);
    arm(options.callLimitMs, "take the request");
    if (!MLPutPacket(link, ML_PACKET_FRONTEND) || !putExpr(e, 0) || !MLEndPacket(link))
        return linkFailed("sending a front-end request");
    disarm();
    return true;
}

bool Session::answerRefusal(Expr &request) {
    begin();
    arm(options.callLimitMs, "answer the request");
    bool tooLarge = false;
    for (;;) {
        const int kind = MLNextPacket(link);
        if (kind == ML_PACKET_NONE) return linkFailed("refusing");
        if (kind != ML_PACKET_EVALUATE && kind != ML_PACKET_REPLY) {
            if (!MLNewPacket(link)) return linkFailed("refusing");
            continue;
        }
        TreeBuilder builder;
        if (!readExpr(builder, 0)) return linkFailed("refusing");
        if (!MLNewPacket(link)) return linkFailed("refusing");
        if (builder.full()) {
            tooLarge = true;  // still answered below, so that the program goes on serving
            break;
        }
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
        return linkFailed("ending the refusal");
    if (tooLarge) return fail(name + ": the evaluation request that refuses the packet is too large to hold");
    disarm();
    return true;
}

bool Session::healthy() const {
    return link != nullptr && MLError(link) == ML_OK && !child.ended() && !timedOut && !interruptedWait && !peerFault;
}

bool Session::sendMessage(int code, int argument) {
    begin();
    if (MLPutMessage(link, code, argument)) return true;
    return linkFailed("sending a message");
}

StopResult Session::stop() { return stop(options.stopLimitMs); }

StopResult Session::stop(int limitMs) {
    StopResult result;
    if (link != nullptr) MLPutMessage(link, ML_MESSAGE_TERMINATE, 0);
    const std::string seconds = secondsText(limitMs);
    if (child.exists()) {
        if (!child.wait(limitMs)) {
            child.kill();
            result.text = name + ": did not end within " + seconds + " of message code 1; killed";
            closeLink();
            return result;
        }
        result.ended = true;
        result.exitValue = child.exitValue();
        if (child.exitValue() != 0) result.text = name + ": " + describeExitValue(child.exitValue());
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

}  // namespace host

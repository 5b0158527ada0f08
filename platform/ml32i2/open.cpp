// open.cpp: opening and closing links: the link arguments of MLOpenArgv and their transports
// (an inherited socket, TCP listen and connect), MLConnect, MLLaunch for hosts, and the small
// accessors of a link.
#include "link.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using mlink::setOpenError;

constexpr long maxPort = 65535;
constexpr long maxDescriptor = 0x7fffffffL;
constexpr int msPerSecond = 1000;

// The pointers refer to the caller's argument strings without copying them; null means that the
// argument was not given.
struct LinkArguments {
    const char *name = nullptr;
    const char *mode = nullptr;
    const char *protocol = nullptr;
};

// Compares without regard to case. The loop stops at the end of the shorter text, and the final
// test is true only if both ended there: "tc" against "tcp" compares '\0' with 'p' and fails. The
// casts matter because tolower is undefined for negative char values.
bool sameText(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// Records the failure and yields the null link, so that a caller can report and return in one
// statement. The environment may itself be null: MLOpenArgv and MLLaunch come here to report just
// that.
MLLink openFailed(MLEnvironment env, int code, const std::string &text, int *error) {
    setOpenError(env, code, text, error);
    return nullptr;
}

// Collects -linkname, -linkmode and -linkprotocol; other arguments belong to the program. Returns
// an empty text, or what is wrong.
std::string collect(char **first, char **pastLast, LinkArguments *a) {
    // Two null pointers make an empty range: the loop does not run and the result is the text
    // about the missing -linkmode. If an argument is repeated, the last value wins.
    for (char **p = first; p < pastLast; ++p) {
        const char *arg = *p;
        if (arg == nullptr) continue;
        const char **slot = nullptr;
        if (sameText(arg, "-linkname"))
            slot = &a->name;
        else if (sameText(arg, "-linkmode"))
            slot = &a->mode;
        else if (sameText(arg, "-linkprotocol"))
            slot = &a->protocol;
        else if (std::strncmp(arg, "-link", 5) == 0)
            return std::string("unknown link argument ") + arg;
        else
            continue;
        // Whatever follows is taken as the value, even if it looks like an argument itself:
        // "-linkname -linkmode" sets the name to "-linkmode". The end of the range and a null
        // entry both count as a missing value.
        if (p + 1 >= pastLast || p[1] == nullptr) return std::string(arg) + " needs a value";
        *slot = *++p;
    }
    if (a->mode == nullptr) return "missing -linkmode (inherit, listen or connect)";
    if (a->protocol == nullptr) return "missing -linkprotocol (fd or tcp)";
    if (a->name == nullptr) return "missing -linkname";
    return std::string();
}

// A whole decimal number in [0, max], or -1.
long parseNumber(const char *text, long max) {
    if (text == nullptr || *text == '\0') return -1;
    long v = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        // Signs, blanks and trailing letters are refused here, so "+80" and "80 " both give -1,
        // while leading zeros pass and "0080" is 80.
        if (*c < '0' || *c > '9') return -1;
        v = v * 10 + (*c - '0');
        // The limit is tested after each digit, not once at the end. With maxPort, "70000" grows
        // through 7, 70, 700 and 7000 and is refused at 70000.
        if (v > max) return -1;
    }
    return v;
}

// PORT or HOST:PORT. host is empty when not given.
bool parseAddress(const char *name, std::string *host, long *port) {
    // The last colon separates the port: "localhost:5000" gives host "localhost" and port 5000,
    // and "5000" gives an empty host. The results are written even when the function returns
    // false, so use them only after true.
    const char *colon = std::strrchr(name, ':');
    *host = colon != nullptr ? std::string(name, static_cast<std::size_t>(colon - name)) : std::string();
    *port = parseNumber(colon != nullptr ? colon + 1 : name, maxPort);
    // A colon with nothing before it, as in ":5000", is refused; leaving out the host means
    // leaving out the colon too.
    return *port >= 0 && (colon == nullptr || !host->empty());
}

// Makes the record only. The caller stores the socket or listener in it afterwards, so on null the
// caller still holds the socket. Both ways of running out of memory, the record and the copy of
// the name, end in null.
MLLink newLink(MLEnvironment env, const char *name, LinkMode mode) {
    auto *link = new (std::nothrow) MLLinkRecord;
    if (link == nullptr) return nullptr;
    link->environment = env;
    link->mode = mode;
    try {
        link->name = name;
    } catch (...) {
        delete link;
        return nullptr;
    }
    return link;
}

MLLink openInherited(MLEnvironment env, const char *name, int *error) {
    // For an inherited link the name is the descriptor number itself, in decimal, such as "5".
    const long number = parseNumber(name, maxDescriptor);
    if (number < 0)
        return openFailed(env, ML_E_LINK_ARGUMENTS, std::string("-linkname '") + name + "' is not a descriptor number",
                          error);
    int err = 0;
    // adoptSocket checks the number before a record exists, so a wrong number is reported with the
    // system's reason and there is nothing to undo.
    const mlos::Socket s = mlos::adoptSocket(number, &err);
    if (s == mlos::invalidSocket)
        return openFailed(env, ML_E_DESCRIPTOR,
                          std::string("descriptor ") + name + " is not a connected socket: " + mlink::osErrorText(err),
                          error);
    MLLink link = newLink(env, name, LinkMode::inherit);
    if (link == nullptr) return openFailed(env, ML_E_MEMORY, "out of memory", error);
    link->socket = s;
    return link;
}

// Port 0 is accepted here, unlike in openConnect: the system then picks a free port and tcpListen
// reports it through bound.
MLLink openListen(MLEnvironment env, const char *name, int *error) {
    std::string host;
    long port = 0;
    if (!parseAddress(name, &host, &port))
        return openFailed(env, ML_E_LINK_ARGUMENTS, std::string("-linkname '") + name + "' is not PORT or HOST:PORT",
                          error);
    int err = 0, bound = 0;
    const mlos::Socket s = mlos::tcpListen(host.c_str(), static_cast<int>(port), &bound, &err);
    const std::string where = (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
    if (s == mlos::invalidSocket)
        return openFailed(env, ML_E_LISTEN, "cannot listen on " + where + ": " + mlink::osErrorText(err), error);
    MLLink link = newLink(env, name, LinkMode::listen);
    if (link == nullptr) {
        mlos::closeSocket(s);
        return openFailed(env, ML_E_MEMORY, "out of memory", error);
    }
    // No peer has been accepted yet, so only the listener is filled in. The port is the bound one:
    // with -linkname 0 it is the number that the other side must be told, and MLLinkPort returns
    // it.
    link->listener = s;
    link->port = bound;
    return link;
}

// Starts the connection without blocking, waits a limited time for it to finish, and only then
// makes the record, so a link returned from here is already connected.
MLLink openConnect(MLEnvironment env, const char *name, int *error) {
    std::string host;
    long port = 0;
    // Port 0 asks the system to choose when listening; as a destination it names nobody, so it is
    // refused along with malformed names.
    if (!parseAddress(name, &host, &port) || port == 0)
        return openFailed(env, ML_E_LINK_ARGUMENTS, std::string("-linkname '") + name + "' is not PORT or HOST:PORT",
                          error);
    const std::string where = (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
    int err = 0, inProgress = 0;
    mlos::Socket s = mlos::tcpConnectStart(host.c_str(), static_cast<int>(port), &inProgress, &err);
    // A connection may be complete at once; then there is nothing to wait for and inProgress stays
    // 0.
    if (s != mlos::invalidSocket && inProgress) {
        const int ready = mlos::waitSocket(s, false, true, mlwire::connectTimeoutMs, &err);
        if (ready == 0) {
            mlos::closeSocket(s);
            return openFailed(env, ML_E_CONNECT,
                              "cannot connect to " + where + ": no answer within " +
                                  std::to_string(mlwire::connectTimeoutMs / msPerSecond) + " s",
                              error);
        }
        // Being writable means only that the attempt has ended, not that it succeeded, so the
        // outcome is asked for. If the wait itself failed, err already holds its reason.
        err = ready > 0 ? mlos::connectResult(s) : err;
        if (err != 0) {
            mlos::closeSocket(s);
            // The socket is closed by now; marking it invalid sends this case through the common
            // error exit below without closing it twice.
            s = mlos::invalidSocket;
        }
    }
    if (s == mlos::invalidSocket)
        return openFailed(env, ML_E_CONNECT, "cannot connect to " + where + ": " + mlink::osErrorText(err), error);
    MLLink link = newLink(env, name, LinkMode::connect);
    if (link == nullptr) {
        mlos::closeSocket(s);
        return openFailed(env, ML_E_MEMORY, "out of memory", error);
    }
    link->socket = s;
    return link;
}

}  // namespace

extern "C" {

// Checks go from the range to the arguments, then the protocol, then the mode, and the first
// mistake is the one reported. The pairs that lead to a link are inherit with fd, and listen or
// connect with tcp.
MLAPI MLLink MLOpenArgv(MLEnvironment environment, char **first, char **pastLast, int *error) {
    if (error != nullptr) *error = ML_OK;
    if (environment == nullptr) return openFailed(environment, ML_E_BAD_ARGUMENT, "no environment", error);
    // Both pointers null is a valid empty range; one null alone is not.
    if ((first == nullptr) != (pastLast == nullptr) || pastLast < first)
        return openFailed(environment, ML_E_BAD_ARGUMENT, "the argument range is invalid", error);
    LinkArguments a;
    const std::string wrong = collect(first, pastLast, &a);
    if (!wrong.empty()) return openFailed(environment, ML_E_LINK_ARGUMENTS, wrong, error);
    const bool tcp = sameText(a.protocol, "tcp");
    if (!tcp && !sameText(a.protocol, "fd"))
        return openFailed(environment, ML_E_LINK_ARGUMENTS,
                          std::string("unknown -linkprotocol '") + a.protocol + "' (expected fd or tcp)", error);
    if (sameText(a.mode, "inherit")) {
        if (tcp) return openFailed(environment, ML_E_LINK_ARGUMENTS, "-linkmode inherit needs -linkprotocol fd", error);
        return openInherited(environment, a.name, error);
    }
    const bool listen = sameText(a.mode, "listen");
    if (!listen && !sameText(a.mode, "connect"))
        return openFailed(environment, ML_E_LINK_ARGUMENTS,
                          std::string("unknown -linkmode '") + a.mode + "' (expected inherit, listen or connect)",
                          error);
    if (!tcp)
        return openFailed(environment, ML_E_LINK_ARGUMENTS,
                          std::string("-linkmode ") + a.mode + " needs -linkprotocol tcp", error);
    return listen ? openListen(environment, a.name, error) : openConnect(environment, a.name, error);
}

// usable is tested first, so ensureConnected is reached only with a link that passed it. For a
// listening link this is a step of its own, since opening it accepts no peer.
MLAPI int MLConnect(MLLink link) { return mlink::usable(link) && mlink::ensureConnected(link) ? 1 : 0; }

MLAPI void MLClose(MLLink link) {
    if (link != nullptr) mlink::destroyLink(link);
}

// The text is the -linkname value, or the program for a launched link. It points into the link's
// own string, so copy it if it must outlast MLClose.
MLAPI const char *MLName(MLLink link) { return link != nullptr ? link->name.c_str() : ""; }

MLAPI int MLSetYieldFunction(MLLink link, MLYielder yielder) {
    if (link == nullptr) return 0;
    // Only the function pointer is taken out of the yielder, so the link keeps no reference to the
    // yielder object. Null removes the function.
    link->yield = yielder != nullptr ? yielder->proc : nullptr;
    return 1;
}

MLAPI int MLSetMessageHandler(MLLink link, MLHandler handler) {
    if (link == nullptr) return 0;
    // As with the yield function, only proc is kept, and null removes the handler.
    link->handler = handler != nullptr ? handler->proc : nullptr;
    return 1;
}

// Returns 0 for a null link and for links that do not listen, so 0 can be read as "no port".
MLAPI int MLLinkPort(MLLink link) { return link != nullptr && link->mode == LinkMode::listen ? link->port : 0; }

// Creates a connected pair, hands pair[1] to the new program and keeps pair[0] as the link's
// socket. The name of the link is argv[0].
MLAPI MLLink MLLaunch(MLEnvironment environment, char *const *argv, long *pid, int *error) {
    if (error != nullptr) *error = ML_OK;
    if (environment == nullptr || argv == nullptr || argv[0] == nullptr)
        return openFailed(environment, ML_E_BAD_ARGUMENT, "MLLaunch needs an environment and a program", error);
    mlos::Socket pair[2];
    int err = 0;
    if (mlos::socketPair(pair, &err) < 0)
        return openFailed(environment, ML_E_LAUNCH,
                          std::string("cannot launch ") + argv[0] + ": " + mlink::osErrorText(err), error);
    const long child = mlos::launch(argv, pair[1], &err);
    // The parent drops its copy of the child's end whether or not the launch worked. If it stayed
    // open, the parent would not see the end of the connection when the child exits.
    mlos::closeSocket(pair[1]);
    if (child < 0) {
        mlos::closeSocket(pair[0]);
        return openFailed(environment, ML_E_LAUNCH,
                          std::string("cannot launch ") + argv[0] + ": " + mlink::osErrorText(err), error);
    }
    MLLink link = newLink(environment, argv[0], LinkMode::launched);
    if (link == nullptr) {
        // Closing our end lets a child that is already running see that its peer is gone.
        mlos::closeSocket(pair[0]);
        return openFailed(environment, ML_E_MEMORY, "out of memory", error);
    }
    link->socket = pair[0];
    // The process number is written only on success; after a failure *pid keeps its old value.
    if (pid != nullptr) *pid = child;
    return link;
}

MLAPI int MLFindProgram(const char *program, char *path, int size) {
    // The result of findProgram is returned unchanged below, so the two sets of numbers must
    // agree; a change in one of them alone stops the build.
    static_assert(mlos::programFound == ML_PROGRAM_FOUND && mlos::programNoFile == ML_PROGRAM_NO_FILE &&
                  mlos::programNotExecutable == ML_PROGRAM_NOT_EXECUTABLE &&
                  mlos::programNotOnPath == ML_PROGRAM_NOT_ON_PATH);
    // Emptied first, so that every failure leaves an empty text and not an old path.
    if (path != nullptr && size > 0) path[0] = '\0';
    std::string found;
    const int result = mlos::findProgram(program, found);
    if (result != mlos::programFound) return result;
    // The terminating zero needs room too: a path of 10 characters needs a size of at least 11.
    // The program was found in this case, hence a result of its own.
    if (path == nullptr || size <= 0 || found.size() >= static_cast<std::size_t>(size)) return ML_PROGRAM_PATH_TOO_LONG;
    std::memcpy(path, found.c_str(), found.size() + 1);
    return ML_PROGRAM_FOUND;
}

MLAPI int MLWaitProcess(long pid, int timeoutMs, int *exitValue) {
    // On Unix, waitpid reads 0 and negative numbers as process groups or any child, so only a
    // positive number is passed on.
    return pid > 0 && mlos::waitProcess(pid, timeoutMs, exitValue) ? 1 : 0;
}

}  // extern "C"

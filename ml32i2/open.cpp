// SPDX-License-Identifier: BSD-3-Clause
// open.cpp: opening and closing links: the link arguments of MLOpenArgv and their transports
// (an inherited socket, TCP listen and connect), MLConnect, MLLaunch for hosts (a socket pair, or on
// Windows a loopback connection back from the program), and the small accessors of a link.
#include "key.h"
#include "link.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ml32i2_cmdline.h"

namespace {

using mlink::setOpenError;

constexpr long maxPort = 65535;
// Largest value of a 32-bit signed long, so the limit can be held wherever long has only 32 bits.
constexpr long maxDescriptor = 0x7fffffffL;
constexpr int msPerSecond = 1000;
// Bytes of the quoted arguments of a program launched over loopback (the system's command line holds
// at most 32767 characters).
constexpr std::size_t maxLaunchArgumentBytes = 32767;
constexpr std::size_t maxHostBytes = 256;  // a host name or address, its NUL included

// The members borrow the caller's argument strings, and null means that the option was not given.
// Nothing is copied here; newLink makes the copy of the name that a link keeps.
struct LinkArguments {
    const char *name = nullptr;
    const char *mode = nullptr;
    const char *protocol = nullptr;
};

// Equality without regard to case. The cast to unsigned char is needed because tolower is
// undefined for negative char values other than EOF.
bool sameText(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // The loop stops at the first NUL in either text, so this is true only when both ended
    // together: "tcp" against "tcpx" compares NUL with 'x' and gives false.
    return *a == *b;
}

// The text goes through "%s" because it may quote a user's argument, as collect's message does,
// and a percent sign in it must not be read as a format. The null result lets callers report and
// return in one statement.
MLLink openFailed(MLEnvironment env, int code, const char *text, int *error) {
    setOpenError(env, code, error, "%s", text);
    return nullptr;
}

// Collects -linkname, -linkmode and -linkprotocol; other arguments belong to the program. Returns
// true, or false with what is wrong in wrong (wrongSize bytes).
bool collect(char **first, char **pastLast, LinkArguments *a, char *wrong, std::size_t wrongSize) {
    // An empty range, two null pointers included, skips the loop and ends with the message about a
    // missing -linkmode.
    for (char **p = first; p < pastLast; ++p) {
        const char *arg = *p;
        // Null entries are skipped, so a range may include the terminating null of an argv.
        if (arg == nullptr) continue;
        const char **slot = nullptr;
        if (sameText(arg, "-linkname"))
            slot = &a->name;
        else if (sameText(arg, "-linkmode"))
            slot = &a->mode;
        else if (sameText(arg, "-linkprotocol"))
            slot = &a->protocol;
        else if (std::strncmp(arg, "-link", 5) == 0)
            return std::snprintf(wrong, wrongSize, "unknown link argument %s", arg), false;
        else
            continue;
        // The next entry is taken as the value whatever it looks like: "-linkname -linkmode" makes
        // "-linkmode" the name. When an option is repeated, the last value wins, which
        // launchConnecting relies on by putting its own link arguments last.
        if (p + 1 >= pastLast || p[1] == nullptr)
            return std::snprintf(wrong, wrongSize, "%s needs a value", arg), false;
        *slot = *++p;
    }
    // Just the first gap is reported, in the order mode, protocol, name. After a true result all
    // three pointers are non-null, and MLOpenArgvUnguarded uses them without testing again.
    const char *missing = a->mode == nullptr       ? "missing -linkmode (inherit, listen or connect)"
                          : a->protocol == nullptr ? "missing -linkprotocol (fd or tcp)"
                          : a->name == nullptr     ? "missing -linkname"
                                                   : nullptr;
    if (missing == nullptr) return true;
    std::snprintf(wrong, wrongSize, "%s", missing);
    return false;
}

// A whole decimal number in [0, max], or -1.
long parseNumber(const char *text, long max) {
    // Empty text is no number, so an address such as "box:" ends up with port -1 and is refused.
    if (text == nullptr || *text == '\0') return -1;
    long v = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        v = v * 10 + (*c - '0');
        // Tested after each digit: with max 65535, "65536" passes 6, 65, 655 and 6553 and is
        // refused at 65536. Signs and blanks already failed the digit test above.
        if (v > max) return -1;
    }
    return v;
}

// PORT or HOST:PORT into host (maxHostBytes) and port; host is empty when not given.
bool parseAddress(const char *name, char *host, long *port) {
    // The last colon separates host and port. "7000" has none and gives an empty host with port
    // 7000; "box:7000" gives hostLength 3 and port 7000.
    const char *colon = std::strrchr(name, ':');
    const std::size_t hostLength = colon != nullptr ? static_cast<std::size_t>(colon - name) : 0;
    // Equality is refused too, as the host needs one more byte for its NUL: 255 characters is the
    // longest that fits.
    if (hostLength >= maxHostBytes) return false;
    std::memcpy(host, name, hostLength);
    host[hostLength] = '\0';
    *port = parseNumber(colon != nullptr ? colon + 1 : name, maxPort);
    // A colon with nothing before it, as in ":7000", is refused. Port 0 passes, since it is
    // meaningful for listening; openConnect rules it out itself.
    return *port >= 0 && (colon == nullptr || hostLength > 0);
}

// Makes a link with its own copy of the name and no socket yet. Null means out of memory; no open
// error is set then, so each caller reports it.
MLLink newLink(MLEnvironment env, const char *name, LinkMode mode) {
    const std::size_t nameBytes = std::strlen(name) + 1;
    auto *copy = static_cast<char *>(mlink::allocate(nameBytes));
    if (copy == nullptr) return nullptr;
    auto *link = new (std::nothrow) MLLinkRecord;
    if (link == nullptr) {
        // The copy has no owner until the record exists, so it is released by hand here.
        std::free(copy);
        return nullptr;
    }
    std::memcpy(copy, name, nameBytes);
    link->name = copy;
    link->environment = env;
    link->mode = mode;
    return link;
}

MLLink openInherited(MLEnvironment env, const char *name, int *error) {
    const long number = parseNumber(name, maxDescriptor);
    if (number < 0)
        return setOpenError(env, ML_E_LINK_ARGUMENTS, error, "-linkname '%s' is not a descriptor number", name),
               nullptr;
    int err = 0;
    // The number is only text from the command line, so adoptSocket has to confirm that it names a
    // connected stream socket before a link is built on it.
    const mlos::Socket s = mlos::adoptSocket(number, &err);
    if (s == mlos::invalidSocket)
        return setOpenError(env, ML_E_DESCRIPTOR, error, "descriptor %s is not a connected socket: %s", name,
                            mlink::osErrorText(err).text),
               nullptr;
    MLLink link = newLink(env, name, LinkMode::inherit);
    if (link == nullptr) return openFailed(env, ML_E_MEMORY, "out of memory", error);
    link->socket = s;
    return link;
}

// The connect limit of a TCP link: ML_CONNECT_TIMEOUT_MS, or the milliseconds that
// ML_CONNECT_TIMEOUT_VARIABLE gives. False with the open error set when that is no such number.
bool connectLimit(MLEnvironment env, int *limitMs, int *error) {
    *limitMs = mlwire::connectTimeoutMs;
    const char *text = std::getenv(ML_CONNECT_TIMEOUT_VARIABLE);
    // A variable that is set but empty counts as unset and leaves the default limit in place.
    if (text == nullptr || *text == '\0') return true;
    const long ms = parseNumber(text, ML_MAX_CONNECT_TIMEOUT_MS);
    // Catches both the -1 of parseNumber and a plain 0, which parseNumber accepts but which would
    // leave no time to connect.
    if (ms < 1) {
        // The precision in %.32s cuts a long value to 32 characters in the message.
        setOpenError(env, ML_E_LINK_ARGUMENTS, error, "%s=%.32s is not a time in milliseconds from 1 to %d",
                     ML_CONNECT_TIMEOUT_VARIABLE, text, ML_MAX_CONNECT_TIMEOUT_MS);
        return false;
    }
    *limitMs = static_cast<int>(ms);
    return true;
}

// The key (from the environment) and the resolved address of a TCP link. An unkeyed link stays on
// loopback addresses: anyone who can reach its port could take it. False with the open error set.
bool prepareTcp(MLEnvironment env, const char *host, const char *verb, mlkey::Key *key, bool *keyed, char *address,
                bool *loopback, int *error) {
    char problem[mlkey::problemBytes];
    // The key is read before the host is resolved, so a bad key setting is reported without any
    // name lookup.
    if (!mlkey::fromEnvironment(key, keyed, problem)) {
        setOpenError(env, ML_E_KEY, error, "%s", problem);
        return false;
    }
    int err = 0;
    if (mlos::resolveAddress(host, address, loopback, &err) < 0) {
        // The verb does double duty: it completes the message and selects the error code, so
        // callers must pass exactly "listen" or "connect".
        setOpenError(env, std::strcmp(verb, "listen") == 0 ? ML_E_LISTEN : ML_E_CONNECT, error, "cannot %s on %s: %s",
                     verb, host, mlink::osErrorText(err).text);
        return false;
    }
    if (!*keyed && !*loopback) {
        // The address is added in parentheses only when it differs from what the user typed, so a
        // dotted host is not printed twice.
        const bool named = std::strcmp(host, address) != 0;
        setOpenError(env, ML_E_KEY, error,
                     "cannot %s on %s%s%s%s: a link without a key stays on loopback (127.x.x.x); set %s or %s on both "
                     "sides",
                     verb, host, named ? " (" : "", named ? address : "", named ? ")" : "", mlkey::keyVariable,
                     mlkey::keyFileVariable);
        return false;
    }
    return true;
}

// Opens the listening socket and returns without waiting for a peer: the link has a listener but
// no connected socket yet. The time limit is stored for later use, not spent here.
MLLink openListen(MLEnvironment env, const char *name, int *error) {
    char host[maxHostBytes];
    long port = 0;
    if (!parseAddress(name, host, &port))
        return setOpenError(env, ML_E_LINK_ARGUMENTS, error, "-linkname '%s' is not PORT or HOST:PORT", name), nullptr;
    mlkey::Key key;
    bool keyed = false, loopback = true;
    char address[mlos::addressTextBytes] = {};
    int limitMs = 0;
    // These two checks come before any socket is opened, so their early returns have nothing to
    // close.
    if (!connectLimit(env, &limitMs, error)) return nullptr;
    if (!prepareTcp(env, host, "listen", &key, &keyed, address, &loopback, error)) return nullptr;
    // Wipes the local key on each return below, failures included. It holds a reference, so it
    // must be declared after the key and in the same scope.
    struct Wiper {
        mlkey::Key &k;
        ~Wiper() { mlkey::wipe(&k, sizeof k); }
    } wiper{key};
    int err = 0, bound = 0;
    // Listens on the checked address instead of the host name, which a second lookup could resolve
    // differently. With port 0 the system picks a port and bound receives it.
    const mlos::Socket s = mlos::tcpListen(address, static_cast<int>(port), &bound, &err);
    if (s == mlos::invalidSocket)
        return setOpenError(env, ML_E_LISTEN, error, "cannot listen on %s:%ld: %s",
                            host[0] == '\0' ? "127.0.0.1" : host, port, mlink::osErrorText(err).text),
               nullptr;
    MLLink link = newLink(env, name, LinkMode::listen);
    if (link == nullptr) {
        // The link would have taken over the socket, but there is no link, so it is closed here.
        mlos::closeSocket(s);
        return openFailed(env, ML_E_MEMORY, "out of memory", error);
    }
    link->listener = s;
    // The port really bound, which MLLinkPort reports. For a -linkname of "0" the name stays "0"
    // and only this field tells where a peer can connect.
    link->port = bound;
    // Kept because MLSetKey consults it later: a key may not be removed from a link whose address
    // is outside loopback.
    link->loopback = loopback;
    link->connectLimitMs = limitMs;
    if (keyed) mlkey::setKey(link, key);
    return link;
}

// Connects before it returns, waiting up to the connect limit. Only the TCP connection is made
// here, so MLSetKey can still change the key until the link's exchange starts.
MLLink openConnect(MLEnvironment env, const char *name, int *error) {
    char host[maxHostBytes];
    long port = 0;
    if (!parseAddress(name, host, &port) || port == 0)
        return setOpenError(env, ML_E_LINK_ARGUMENTS, error, "-linkname '%s' is not PORT or HOST:PORT", name), nullptr;
    // For messages only; the connection itself uses the resolved address.
    const char *where = host[0] == '\0' ? "127.0.0.1" : host;
    mlkey::Key key;
    bool keyed = false, loopback = true;
    char address[mlos::addressTextBytes] = {};
    int limitMs = 0;
    if (!connectLimit(env, &limitMs, error)) return nullptr;
    if (!prepareTcp(env, host, "connect", &key, &keyed, address, &loopback, error)) return nullptr;
    struct Wiper {
        mlkey::Key &k;
        ~Wiper() { mlkey::wipe(&k, sizeof k); }
    } wiper{key};
    int err = 0, inProgress = 0;
    mlos::Socket s = mlos::tcpConnectStart(address, static_cast<int>(port), &inProgress, &err);
    // A connection that was made at once has inProgress 0 and skips the wait.
    if (s != mlos::invalidSocket && inProgress) {
        const int ready = mlos::waitSocket(s, false, true, limitMs, &err);
        if (ready == 0) {
            mlos::closeSocket(s);
            // Whole seconds are printed as such: a limit of 5000 reads "5 s", one of 1500 reads
            // "1500 ms".
            if (limitMs % msPerSecond == 0)
                return setOpenError(env, ML_E_CONNECT, error, "cannot connect to %s:%ld: no answer within %d s", where,
                                    port, limitMs / msPerSecond),
                       nullptr;
            return setOpenError(env, ML_E_CONNECT, error, "cannot connect to %s:%ld: no answer within %d ms", where,
                                port, limitMs),
                   nullptr;
        }
        // Writable only means that the attempt is over, as a refused connection counts as writable
        // too; connectResult tells which it was. After a failed wait, err already holds the
        // reason.
        err = ready > 0 ? mlos::connectResult(s) : err;
        if (err != 0) {
            mlos::closeSocket(s);
            // Marks the attempt as failed, so that the check below reports it together with
            // failures of tcpConnectStart, using the err set above.
            s = mlos::invalidSocket;
        }
    }
    if (s == mlos::invalidSocket)
        return setOpenError(env, ML_E_CONNECT, error, "cannot connect to %s:%ld: %s", where, port,
                            mlink::osErrorText(err).text),
               nullptr;
    MLLink link = newLink(env, name, LinkMode::connect);
    if (link == nullptr) {
        mlos::closeSocket(s);
        return openFailed(env, ML_E_MEMORY, "out of memory", error);
    }
    link->socket = s;
    link->loopback = loopback;
    link->connectLimitMs = limitMs;
    if (keyed) mlkey::setKey(link, key);
    return link;
}

// The launch where a program connects back: listen on a free loopback port, start the program with
// the link arguments that name it and a fresh key in its environment, and leave the accepting to
// MLConnect, which takes only the launched process's connection, once it has proved the key.
MLLink launchConnecting(MLEnvironment env, char *const *argv, long *pid, int *error) {
    int err = 0, port = 0;
    const mlos::Socket listener = mlos::tcpListen(nullptr, 0, &port, &err);
    if (listener == mlos::invalidSocket)
        return setOpenError(env, ML_E_LAUNCH, error, "cannot launch %s: %s", argv[0], mlink::osErrorText(err).text),
               nullptr;
    // The link exists before the program does, so that nothing can fail once it runs.
    MLLink link = newLink(env, argv[0], LinkMode::launched);
    if (link == nullptr) {
        mlos::closeSocket(listener);
        return openFailed(env, ML_E_MEMORY, "out of memory", error);
    }
    // From here the link holds the listener, so later failures destroy the link instead of closing
    // the socket separately.
    link->listener = listener;
    link->port = port;
    std::string where = "127.0.0.1:" + std::to_string(port);
    // Writable arrays, because the argument list takes char pointers. Sixteen bytes hold the
    // longest entry, "-linkprotocol", which needs 14 with its NUL.
    char linkArgs[][16] = {"-linkmode", "connect", "-linkprotocol", "tcp", "-linkname"};
    // Holds pointers only, into argv, linkArgs and where, so these must stay unchanged until
    // MLQuoteArguments has run. argv[0] is left out because mlos::launchConnecting puts the quoted
    // program path in front itself.
    std::vector<char *> args;
    for (char *const *a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
    for (char *a : linkArgs) args.push_back(a);
    args.push_back(where.data());
    std::vector<char> text(maxLaunchArgumentBytes);
    // The count is checked before it is narrowed to int for MLQuoteArguments.
    if (args.size() > static_cast<std::size_t>(INT_MAX) ||
        MLQuoteArguments(args.data(), static_cast<int>(args.size()), text.data(), static_cast<int>(text.size())) < 0) {
        mlink::destroyLink(link);
        return setOpenError(env, ML_E_LAUNCH, error, "cannot launch %s: the arguments are too long", argv[0]), nullptr;
    }
    // A fresh key for this launch: the listener demands it, the program finds it in its environment.
    mlkey::Key key;
    char problem[mlkey::problemBytes];
    if (!mlkey::draw(&key, problem)) {
        mlink::destroyLink(link);
        return setOpenError(env, ML_E_LAUNCH, error, "cannot launch %s: no key for the link: %s", argv[0], problem),
               nullptr;
    }
    // The link gets its key before the program starts, so there is no moment at which the program
    // could connect to a listener without one.
    mlkey::setKey(link, key);
    char keyText[mlkey::keyTextBytes + 1];
    mlkey::toText(key, keyText);
    // The binary key is wiped once its text exists, and the text right after the launch call,
    // before the result is examined, so the failure path leaves neither behind.
    mlkey::wipe(&key, sizeof key);
    const long child = mlos::launchConnecting(argv[0], text.data(), keyText, &err);
    mlkey::wipe(keyText, sizeof keyText);
    if (child < 0) {
        mlink::destroyLink(link);
        return setOpenError(env, ML_E_LAUNCH, error, "cannot launch %s: %s", argv[0], mlink::osErrorText(err).text),
               nullptr;
    }
    // This path records the process in childPid, where the socket-pair launch uses launchedPid.
    // The two fields are not interchangeable.
    link->childPid = child;
    if (pid != nullptr) *pid = child;
    return link;
}

// A key may be set or removed on a TCP link until its exchange has started.
bool keyChangeAllowed(MLLink link) {
    // Inherited and launched links are refused whatever their state.
    if (link == nullptr || (link->mode != LinkMode::listen && link->mode != LinkMode::connect)) return false;
    // A listening link also must not have accepted a peer yet. That test is left out for a
    // connecting link, which has its socket from the moment it is opened.
    return !link->helloSent && !link->connected && link->error == ML_OK &&
           (link->mode == LinkMode::connect || link->socket == mlos::invalidSocket);
}

}  // namespace

extern "C" {

static MLLink MLOpenArgvUnguarded(MLEnvironment environment, char **first, char **pastLast, int *error) {
    // Cleared first, so a successful open leaves ML_OK rather than an old value of the caller's
    // variable.
    if (error != nullptr) *error = ML_OK;
    if (environment == nullptr) return openFailed(environment, ML_E_BAD_ARGUMENT, "no environment", error);
    // Both pointers may be null, which is an empty range; one null alone or a reversed range is an
    // error.
    if ((first == nullptr) != (pastLast == nullptr) || pastLast < first)
        return openFailed(environment, ML_E_BAD_ARGUMENT, "the argument range is invalid", error);
    LinkArguments a;
    char wrong[mlink::errorTextBytes];
    if (!collect(first, pastLast, &a, wrong, sizeof wrong))
        return openFailed(environment, ML_E_LINK_ARGUMENTS, wrong, error);
    // The protocol is validated before the mode, so when both are unknown the message names the
    // protocol. The accepted pairs are inherit with fd, and listen or connect with tcp.
    const bool tcp = sameText(a.protocol, "tcp");
    if (!tcp && !sameText(a.protocol, "fd"))
        return setOpenError(environment, ML_E_LINK_ARGUMENTS, error, "unknown -linkprotocol '%s' (expected fd or tcp)",
                            a.protocol),
               nullptr;
    if (sameText(a.mode, "inherit")) {
        if (tcp) return openFailed(environment, ML_E_LINK_ARGUMENTS, "-linkmode inherit needs -linkprotocol fd", error);
        return openInherited(environment, a.name, error);
    }
    const bool listen = sameText(a.mode, "listen");
    if (!listen && !sameText(a.mode, "connect"))
        return setOpenError(environment, ML_E_LINK_ARGUMENTS, error,
                            "unknown -linkmode '%s' (expected inherit, listen or connect)", a.mode),
               nullptr;
    // Only listen and connect get this far, and neither can work on a bare descriptor.
    if (!tcp)
        return setOpenError(environment, ML_E_LINK_ARGUMENTS, error, "-linkmode %s needs -linkprotocol tcp", a.mode),
               nullptr;
    return listen ? openListen(environment, a.name, error) : openConnect(environment, a.name, error);
}

MLAPI MLLink MLOpenArgv(MLEnvironment environment, char **first, char **pastLast, int *error) {
    return mlink::guardedOpen(environment, error,
                              [&] { return MLOpenArgvUnguarded(environment, first, pastLast, error); });
}

// The order matters: ensureConnected runs only on a link that usable has accepted.
static int MLConnectUnguarded(MLLink link) { return mlink::usable(link) && mlink::ensureConnected(link) ? 1 : 0; }

MLAPI int MLConnect(MLLink link) {
    return mlink::guarded(link, 0, [&] { return MLConnectUnguarded(link); });
}

MLAPI void MLClose(MLLink link) {
    if (link != nullptr) mlink::destroyLink(link);
}

// Gives an empty text instead of null, so the result can be printed directly. Otherwise it points
// at the link's own copy, which the caller must not free.
MLAPI const char *MLName(MLLink link) { return link != nullptr && link->name != nullptr ? link->name : ""; }

// Takes only the function out of the yielder, so the link keeps no pointer to the yielder itself.
// A null yielder removes the function.
MLAPI int MLSetYieldFunction(MLLink link, MLYielder yielder) {
    if (link == nullptr) return 0;
    link->yield = yielder != nullptr ? yielder->proc : nullptr;
    return 1;
}

MLAPI int MLSetMessageHandler(MLLink link, MLHandler handler) {
    if (link == nullptr) return 0;
    link->handler = handler != nullptr ? handler->proc : nullptr;
    return 1;
}

// A connecting or inherited link gives 0, as does a null link.
MLAPI int MLLinkPort(MLLink link) {
    return link != nullptr && (link->mode == LinkMode::listen || link->mode == LinkMode::launched) ? link->port : 0;
}

static MLLink MLLaunchUnguarded(MLEnvironment environment, char *const *argv, long *pid, int *error) {
    if (error != nullptr) *error = ML_OK;
    if (environment == nullptr || argv == nullptr || argv[0] == nullptr)
        return openFailed(environment, ML_E_BAD_ARGUMENT, "MLLaunch needs an environment and a program", error);
    // Where this constant is true, the function ends here and the socket-pair code below is not
    // used.
    if constexpr (mlos::launchesOverTcp) return launchConnecting(environment, argv, pid, error);
    mlos::Socket pair[2];
    int err = 0;
    if (mlos::socketPair(pair, &err) < 0)
        return setOpenError(environment, ML_E_LAUNCH, error, "cannot launch %s: %s", argv[0],
                            mlink::osErrorText(err).text),
               nullptr;
    const long child = mlos::launch(argv, pair[1], environment->launchInOwnGroup, &err);
    // Closed whether or not the launch worked. If this process kept the child's end open, it would
    // never read end of stream after the child has gone. The error number is already in err, so
    // closing cannot disturb it.
    mlos::closeSocket(pair[1]);
    if (child < 0) {
        mlos::closeSocket(pair[0]);
        return setOpenError(environment, ML_E_LAUNCH, error, "cannot launch %s: %s", argv[0],
                            mlink::osErrorText(err).text),
               nullptr;
    }
    MLLink link = newLink(environment, argv[0], LinkMode::launched);
    if (link == nullptr) {
        mlos::closeSocket(pair[0]);
        return openFailed(environment, ML_E_MEMORY, "out of memory", error);
    }
    link->socket = pair[0];
    link->launchedPid = child;  // the process whose memory a shared list may be read from
    // Written only on success; after a failure the caller's variable keeps its old value.
    if (pid != nullptr) *pid = child;
    return link;
}

MLAPI int MLFindProgram(const char *program, char *path, int size) {
    // The result of findProgram is returned without translation, so the two sets of constants have
    // to agree; a mismatch stops the build.
    static_assert(mlos::programFound == ML_PROGRAM_FOUND && mlos::programNoFile == ML_PROGRAM_NO_FILE &&
                  mlos::programNotExecutable == ML_PROGRAM_NOT_EXECUTABLE &&
                  mlos::programNotOnPath == ML_PROGRAM_NOT_ON_PATH);
    // Emptied up front, so each failing return leaves a valid empty text.
    if (path != nullptr && size > 0) path[0] = '\0';
    std::string found;
    const int result = mlos::findProgram(program, found);
    if (result != mlos::programFound) return result;
    // Equality is too long as well, because of the NUL: a size of 8 takes a path of at most 7
    // characters. A null path or a size of 0 gives this result too, even though the program was
    // found.
    if (path == nullptr || size <= 0 || found.size() >= static_cast<std::size_t>(size)) return ML_PROGRAM_PATH_TOO_LONG;
    std::memcpy(path, found.c_str(), found.size() + 1);
    return ML_PROGRAM_FOUND;
}

// launchConnecting builds strings and vectors that can throw, so the body has to stay inside the
// guard: a C caller cannot handle an exception.
MLAPI MLLink MLLaunch(MLEnvironment environment, char *const *argv, long *pid, int *error) {
    return mlink::guardedOpen(environment, error, [&] { return MLLaunchUnguarded(environment, argv, pid, error); });
}

// The setting belongs to the environment and is read at each socket-pair launch, so it affects
// later launches and not programs already running. launchConnecting does not use it.
MLAPI int MLSetLaunchProcessGroup(MLEnvironment environment, int own) {
    if (environment == nullptr) return 0;
    environment->launchInOwnGroup = own != 0;
    return 1;
}

MLAPI int MLNewKey(char *text, int size) {
    // A buffer that is too small is refused before a key is drawn, and is left untouched.
    if (text == nullptr || size < ML_KEY_TEXT_BYTES) return 0;
    mlkey::Key key;
    char problem[mlkey::problemBytes];
    if (!mlkey::draw(&key, problem)) return 0;
    mlkey::toText(key, text);
    // Only the binary form is wiped. The text now holds the same secret, and looking after it is
    // up to the caller.
    mlkey::wipe(&key, sizeof key);
    return 1;
}

MLAPI int MLSetKey(MLLink link, const char *text) {
    if (!keyChangeAllowed(link)) return 0;
    if (text == nullptr) {
        // The rule of prepareTcp again: without a key a link must be on loopback, so removing the
        // key is refused elsewhere.
        if (!link->loopback) return 0;
        mlkey::clearKey(link);
        return 1;
    }
    mlkey::Key key;
    // Text that is no key returns before setKey, so the link keeps the key it had.
    if (!mlkey::fromText(text, std::strlen(text), &key)) return 0;
    mlkey::setKey(link, key);
    mlkey::wipe(&key, sizeof key);
    return 1;
}

MLAPI int MLSetKeyFile(MLLink link, const char *path) {
    if (!keyChangeAllowed(link) || path == nullptr) return 0;
    mlkey::Key key;
    char problem[mlkey::problemBytes];
    if (!mlkey::fromFile(path, &key, problem)) {
        // MLSetKey merely returns 0 for a bad key; here the reason, such as an unreadable file, is
        // also reported on the link.
        mlink::fail(link, ML_E_KEY, true, problem);
        return 0;
    }
    mlkey::setKey(link, key);
    mlkey::wipe(&key, sizeof key);
    return 1;
}

MLAPI int MLLinkKeyed(MLLink link) { return link != nullptr && link->keyed ? 1 : 0; }

MLAPI int MLWaitProcess(long pid, int timeoutMs, int *exitValue) {
    // Only a positive id is passed on, since the Unix wait calls read 0 and negative numbers as
    // process groups or any child. The result 0 covers a bad id, a time-out and an error alike.
    return pid > 0 && mlos::waitProcess(pid, timeoutMs, exitValue) ? 1 : 0;
}

}  // extern "C"

// SPDX-License-Identifier: BSD-3-Clause
// session.h: one link to one program, seen from the host: launch (inherited socket or loopback TCP)
// or attach, installation, call packets and their replies, the refusal, message codes and the stop,
// every wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/definition.h"
#include "host/expr.h"
#include "host/process.h"
#include "ml32i2.h"

namespace host {

// ---- Sessions ---------------------------------------------------------------------------------

// Time limits, in milliseconds.
constexpr int defaultConnectLimitMs = 30000;    // launch, handshake and installation
constexpr int defaultCallLimitMs = 600000;      // one call, from the send to the end of its reply
constexpr int defaultStopLimitMs = 10000;       // from message code 1 to the program's exit
constexpr int childGraceMs = 500;               // a program that ended may still have data on its way
constexpr int interruptStopLimitMs = 1000;      // after an interrupt: from message code 1 to a kill
constexpr int maxInstallItems = 4096;           // expressions before End
constexpr std::size_t maxLinkArguments = 1024;  // a command line we launch

enum class Transport { inherit, tcp };

struct SessionOptions {
    Transport transport = Transport::inherit;
    bool keyed = true;    // a TCP launch draws a key and hands it to the program in its environment
    std::string keyFile;  // attach: the key's file; empty: ML32I2_KEY or ML32I2_KEY_FILE, if set
    int connectLimitMs = defaultConnectLimitMs;
    int callLimitMs = defaultCallLimitMs;
    int stopLimitMs = defaultStopLimitMs;
    std::string programFolder;  // a bare program name is looked for here first (then on PATH)
    // A launched program runs in a process group of its own (POSIX), so that the terminal's Ctrl-C
    // reaches the host alone: for an interactive prompt, which ends the call rather than itself.
    bool ownProcessGroup = false;
    // Asked while an operation waits (every few milliseconds); true abandons the wait, and the operation
    // fails with "NAME: interrupted while ..." (a host's user pressed Ctrl-C, for instance).
    std::function<bool()> interrupted;
};

// The link and its library environment, shared by a session and the real lists taken out of it
// (RealList): closed when the last of them lets go.
struct LinkHandle;

// A packed list of reals taken out of a reply (Session::takeRealLists), in the link library's block.
// It keeps that block, and the link it belongs to, until it is dropped, even past the session's stop and
// end, so that a caller can hand the values on without a copy. Drop it while no operation of its
// session runs on another thread.
class RealList {
public:
    RealList(std::shared_ptr<LinkHandle> handle, double *block, int count);
    ~RealList();
    RealList(const RealList &) = delete;
    RealList &operator=(const RealList &) = delete;
    const double *data() const { return values; }
    int size() const { return count; }

private:
    std::shared_ptr<LinkHandle> handle;
    double *values;
    int count;
};

// The outcome of a stop: how the program ended.
struct StopResult {
    bool ended = false;  // the program ended (or, attached, closed the link) within the limit
    int exitValue = -1;  // its exit value (128 + signal for a signal), -1 when unknown
    std::string text;    // a one-line description when something went wrong
};

// One link to one program. Every operation that waits runs under a deadline, and a launched program
// that ends is noticed while waiting; a failure leaves a one-line text in error().
class Session {
public:
    // Launches command (program and its own arguments) with link arguments; null and a text on failure.
    static std::unique_ptr<Session> launch(const std::vector<std::string> &command, const SessionOptions &options,
                                           std::string &error);
    // Attaches to a program listening on PORT or HOST:PORT (HOST resolving to a loopback address).
    static std::unique_ptr<Session> attach(const std::string &name, const SessionOptions &options, std::string &error);
    // Listens on PORT or HOST:PORT (loopback; port 0 takes a free port, which port() then gives) for
    // a program started elsewhere with -linkmode connect; install() accepts it.
    static std::unique_ptr<Session> listen(const std::string &name, const SessionOptions &options, std::string &error);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Completes the connection and reads the installation up to the symbol End.
    bool install();
    const std::vector<Definition> &definitions() const { return installed; }
    const std::map<std::string, std::string> &usages() const { return usageTexts; }
    const std::vector<std::string> &notes() const { return installNotes; }  // what was not understood

    // Call packets: a matched call's arguments, or any row and argument expression (for testing).
    bool sendCall(int row, const std::vector<Expr> &arguments);
    bool sendRawCall(int row, const Expr &argumentExpression);
    // Waits for the reply to a call and hands it to the visitor. The packed lists of a visitor that
    // keeps them stay with the link, whether the reply arrived whole or not, until releaseRealLists.
    bool receiveReply(ReplyVisitor &visitor);
    void releaseRealLists();
    // The packed lists kept by the last reply, in the order of the reply, handed over to the caller.
    std::vector<std::shared_ptr<RealList>> takeRealLists();
    // A call and its reply, held as an expression (within the budget, when one is given).
    bool call(int row, const std::vector<Expr> &arguments, Expr &reply, Budget *budget = nullptr);

    // A packet of kind 18 carrying e; then the refusal: the evaluation request read and answered
    // with a packet of kind 17. request receives EvaluatePacket[...] as it came.
    bool sendFrontEndRequest(const Expr &e);
    bool answerRefusal(Expr &request);

    bool sendMessage(int code, int argument);
    // Message code 1, then a bounded wait for the program's end; a program that outlives the limit is
    // killed. The link is closed afterwards.
    StopResult stop();
    StopResult stop(int limitMs);  // the same with another limit than the session's

    // The first failure of the last operation, one line; empty when it succeeded.
    const std::string &error() const { return lastError; }
    // Whether the link is still in step after a failure (an answer too large to keep, for instance).
    bool healthy() const;
    bool interrupted() const { return interruptedWait; }  // the last wait was abandoned on request
    long pid() const { return child.id(); }
    bool childEnded() const { return child.ended(); }
    int childExitValue() const { return child.exitValue(); }
    const std::string &programName() const { return name; }
    int port() const { return listenPort; }  // the loopback port of a TCP launch or a listen, else 0

    // For the yield function: whether the wait now running must be abandoned.
    bool abandonWait();

private:
    Session() = default;
    bool openEnvironment(std::string &error);
    bool openListening(std::string &error);
    void arm(int limitMs, const char *what);
    void disarm();
    // The one error path: begin() starts an operation with no error; fail records its text unless
    // the operation failed already (the first failure wins) and returns false; linkFailed says why
    // a link operation failed: the time limit, the program's end, or the link's own error.
    void begin() { lastError.clear(); }
    bool fail(const std::string &text);
    bool linkFailed(const char *what);
    void settleChild();
    bool putExpr(const Expr &e, int depth);
    bool putCallPacket(int row, const char *head, const std::vector<Expr> &elements, const Expr *atom);
    bool readExpr(ReplyVisitor &visitor, int depth);
    bool forged(const char *what, const std::string &shown);
    bool readInstallItem(bool &done);
    void closeLink();

    MLEnvironment environment = nullptr;
    MLLink link = nullptr;
    MLYielder yielder = nullptr;
    Process child;
    int listenPort = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    int armedLimitMs = 0;
    const char *armedWhat = "";
    bool timedOut = false;
    bool interruptedWait = false;
    bool peerFault = false;  // the program sent what no program may send
    SessionOptions options;
    std::shared_ptr<LinkHandle> handle;  // owns environment and link
    std::string name;
    std::string lastError;
    std::vector<Definition> installed;
    std::map<std::string, std::string> usageTexts;
    std::vector<std::string> installNotes;
    std::vector<std::pair<double *, int>> keptLists;  // blocks that a visitor still refers to
};

}  // namespace host

// host.h: the host side of a link: expressions with their parser and printer, the definitions that a
// program installs (pattern check and argument template), and a session that launches or attaches to a
// link program, reads its installation, calls it, answers its refusal and stops it, every wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml32i2.h"

namespace host {

// ---- Expressions ------------------------------------------------------------------------------

enum class ExprType { integer, real, string, symbol, normal };

// An integer, a real, a string, a symbol, or a normal expression head[elements...] whose head is a
// symbol name. Lists are normal expressions with the head List.
struct Expr {
    ExprType type = ExprType::symbol;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;            // the string's bytes, the symbol's name, or the head
    std::vector<Expr> elements;  // a normal expression's elements
};

Expr makeInteger(std::int64_t value);
Expr makeReal(double value);
Expr makeString(std::string text);
Expr makeSymbol(std::string name);
Expr makeNormal(std::string head, std::vector<Expr> elements);
Expr makeList(std::vector<Expr> elements);
bool isList(const Expr &e);
// Structural equality; reals compare by their bit patterns, so NaN equals the same NaN.
bool sameExpr(const Expr &a, const Expr &b);

// Bounds of the parser and of expressions read from a peer.
constexpr int maxExprDepth = 256;                           // nesting of lists and calls
constexpr std::size_t maxTreeNodes = std::size_t{1} << 20;  // nodes of one expression held as a tree

// ---- Parser -----------------------------------------------------------------------------------

// Input syntax: integers (-12), reals (1.0, 1., .5, -0.5, 1e-9, 1.*^-9; a point or an exponent makes
// a real; Infinity, -Infinity and Indeterminate read as the IEEE values), strings ("a\"b", escapes
// \" \\ \n \t \r \ooo), symbols ($Failed, x1, ctx`name), lists {a, b} and calls f[a, b].
struct ParseResult {
    bool ok = false;
    Expr expr;
    std::size_t column = 0;  // 1-based position of the error in the text
    std::string message;     // what is wrong there
};
ParseResult parseExpression(std::string_view text);

// ---- Printer ----------------------------------------------------------------------------------

// Reals print in the shortest form that reads back to the same double: plain decimal notation with a
// point when the decimal exponent lies in [realPlainMinExponent, realPlainMaxExponent] (0., 1.5,
// 0.0001, 1.3333333333333333), otherwise mantissa*^exponent (1.*^-9, 2.5*^20). Non-finite reals print
// as Infinity, -Infinity and Indeterminate.
constexpr int realPlainMinExponent = -5;
constexpr int realPlainMaxExponent = 15;
std::string formatReal(double value);
// JSON numbers: shortest round-trip digits, always with a point or an exponent (1.0, 1e-09).
std::string formatJsonReal(double value);
std::string formatString(std::string_view bytes);      // quoted, escaped so that it reads back
std::string formatJsonString(std::string_view bytes);  // a JSON string

void printExpr(const Expr &e, std::string &out);      // appends e in input syntax
void printJsonExpr(const Expr &e, std::string &out);  // appends e as JSON (see docs/linkhost.md)
std::string toText(const Expr &e);
std::string toJson(const Expr &e);

// ---- Definitions: pattern check and argument template -----------------------------------------

// One argument of a pattern: name_ matches anything, name_Type matches an atom of that type
// (Integer, Real, String, Symbol) or a normal expression with that head (List).
struct ArgumentPattern {
    std::string name;
    std::string type;  // empty: anything
};
struct Pattern {
    std::string head;
    std::vector<ArgumentPattern> arguments;
};
// Parses "Head[a_List,b_Real,c_]"; false with a message when the text is not such a pattern.
bool parsePattern(std::string_view text, Pattern &out, std::string &message);

// A definition that a program installs: DefineExternal[pattern, template, row].
struct Definition {
    std::string patternText;
    std::string templateText;
    int row = 0;
    Pattern pattern;
    Expr argumentTemplate;  // a List over the pattern's names
    bool usable = false;    // both texts understood; an unusable definition matches nothing
    std::string problem;    // why it is unusable
};
Definition makeDefinition(std::string patternText, std::string templateText, int row);

// Values of the pattern's names for one call, in the pattern's order.
using Bindings = std::vector<std::pair<std::string, const Expr *>>;
bool matchPattern(const Pattern &pattern, const Expr &call, Bindings &bindings);
// The arguments of the call packet: the template's elements with each name replaced by its value.
std::vector<Expr> applyTemplate(const Expr &argumentTemplate, const Bindings &bindings);
// The first usable definition that the call matches, and its arguments; null when none matches.
const Definition *findDefinition(const std::vector<Definition> &definitions, const Expr &call,
                                 std::vector<Expr> &arguments);

// An evaluable string that the host understands: Name::usage = "text". False for anything else.
bool parseUsageAssignment(std::string_view text, std::string &name, std::string &usage);

// ---- Reading replies --------------------------------------------------------------------------

// Receives an expression as it is read from a link, token by token, so that a long answer is never
// held twice. A packed list of reals arrives whole, in the library's own block; that block is released
// as soon as realList returns, unless the visitor keeps it (keepsRealLists): the session then leaves
// it with the link until Session::releaseRealLists.
class ReplyVisitor {
public:
    virtual ~ReplyVisitor() = default;
    virtual bool keepsRealLists() const { return false; }
    virtual void integer(int value) = 0;
    virtual void real(double value) = 0;
    virtual void realList(const double *values, int count) = 0;
    virtual void string(std::string_view bytes) = 0;
    virtual void symbol(std::string_view name) = 0;
    virtual void beginNormal(std::string_view head, int count) = 0;
    virtual void endNormal() = 0;
};

// Builds an Expr; refuses (full() turns true) beyond maxTreeNodes nodes.
class TreeBuilder : public ReplyVisitor {
public:
    void integer(int value) override;
    void real(double value) override;
    void realList(const double *values, int count) override;
    void string(std::string_view bytes) override;
    void symbol(std::string_view name) override;
    void beginNormal(std::string_view head, int count) override;
    void endNormal() override;
    bool full() const { return overflow; }
    Expr take();

private:
    void add(Expr e);
    std::vector<Expr> stack;
    Expr result;
    std::size_t nodes = 0;
    bool overflow = false;
};

// Prints a reply in input syntax or JSON, one line for each, but only once the reply is whole: while
// it is read, the line is recorded as its text and references to the packed lists it holds (kept in
// the link's blocks, never formatted ahead); endLine prints the line through a fixed buffer, the lists
// formatted straight from their blocks, and abandonLine drops a line whose reply failed half-way, so
// that nothing of it is printed. The blocks must stay valid until either is called; release them after.
class StreamPrinter : public ReplyVisitor {
public:
    StreamPrinter(std::FILE *stream, bool asJson) : out(stream), json(asJson) {}
    bool keepsRealLists() const override { return true; }
    void integer(int value) override;
    void real(double value) override;
    void realList(const double *values, int count) override;
    void string(std::string_view bytes) override;
    void symbol(std::string_view name) override;
    void beginNormal(std::string_view head, int count) override;
    void endNormal() override;
    void expr(const Expr &e);  // a whole expression already held
    void endLine();            // prints the recorded line and a newline, and flushes the stream
    void abandonLine();        // drops the recorded line: nothing of it is printed

private:
    static constexpr std::size_t bufferBytes = 1 << 16;
    // A packed list that belongs in the line's text at byte `at`.
    struct ListReference {
        std::size_t at = 0;
        const double *values = nullptr;
        int count = 0;
    };
    void separate();
    void record(std::string_view text) { line.append(text); }
    void emit(std::string_view text);
    void drain();
    void reset();
    std::FILE *out;
    bool json;
    std::string line;                  // the recorded line, apart from its packed lists
    std::vector<ListReference> lists;  // the packed lists, in the order of the line
    std::string buffer;                // output on its way to the stream
    std::vector<bool> listLevels;      // per open normal expression: printed as a list (braces) or not
    std::vector<int> counts;           // elements seen per open normal expression
};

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
    int connectLimitMs = defaultConnectLimitMs;
    int callLimitMs = defaultCallLimitMs;
    int stopLimitMs = defaultStopLimitMs;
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
    // Attaches to a program listening on PORT or HOST:PORT (loopback only).
    static std::unique_ptr<Session> attach(const std::string &name, const SessionOptions &options, std::string &error);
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
    // A call and its reply, held as an expression.
    bool call(int row, const std::vector<Expr> &arguments, Expr &reply);

    // A packet of kind 18 carrying e; then the refusal: the evaluation request read and answered
    // with a packet of kind 17. request receives EvaluatePacket[...] as it came.
    bool sendFrontEndRequest(const Expr &e);
    bool answerRefusal(Expr &request);

    bool sendMessage(int code, int argument);
    // Message code 1, then a bounded wait for the program's end; a program that outlives the limit is
    // killed. The link is closed afterwards.
    StopResult stop();
    StopResult stop(int limitMs);  // the same with another limit than the session's

    const std::string &error() const { return lastError; }
    bool interrupted() const { return interruptedWait; }  // the last wait was abandoned on request
    // Whether the link is still in step after a failure (an answer too large to keep, for instance).
    bool healthy() const;
    long pid() const { return childPid; }
    bool childEnded() const { return ended; }
    int childExitValue() const { return exitValue; }
    const std::string &programName() const { return name; }
    int port() const { return listenPort; }  // the loopback port of a TCP launch, else 0

    // For the yield function: whether the wait now running must be abandoned.
    bool abandonWait();

private:
    Session() = default;
    bool openEnvironment(std::string &error);
    bool spawnChild(std::vector<std::string> &words, std::string &error);
    void arm(int limitMs, const char *what);
    void disarm();
    bool fail(const std::string &what);
    bool pollChild();
    void settleChild();
    std::string describeEnd() const;
    bool putExpr(const Expr &e, int depth);
    bool readExpr(ReplyVisitor &visitor, int depth);
    bool readInstallItem(bool &done);
    void killChild();
    void closeLink();

    MLEnvironment environment = nullptr;
    MLLink link = nullptr;
    MLYielder yielder = nullptr;
    long childPid = 0;
    int listenPort = 0;
    bool ended = false;
    int exitValue = -1;
    std::chrono::steady_clock::time_point endedAt{};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    int armedLimitMs = 0;
    const char *armedWhat = "";
    bool timedOut = false;
    bool childGone = false;
    bool interruptedWait = false;
    SessionOptions options;
    std::shared_ptr<LinkHandle> handle;  // owns environment and link
    std::string name;
    std::string lastError;
    std::vector<Definition> installed;
    std::map<std::string, std::string> usageTexts;
    std::vector<std::string> installNotes;
    std::vector<std::pair<double *, int>> keptLists;  // blocks that a visitor still refers to
};

// Whether an expression can go on the link as it stands (32-bit integers, sizes within int); why not.
bool sendable(const Expr &e, std::string &why);

// Describes an exit value as linkhost reports it: "ended with exit value 3", "died of signal 11
// (Segmentation fault)".
std::string describeExitValue(int exitValue);

// ---- Evaluation -------------------------------------------------------------------------------

// Evaluates an expression against a session's definitions: elements first, then the expression
// itself when it matches a definition. Anything else stays as it is (unevaluated).
bool evaluate(Session &session, const Expr &e, Expr &result, int depth = 0);

}  // namespace host

// SPDX-License-Identifier: BSD-3-Clause
// evaluate.cpp: evaluation as a host does it: the elements of an expression first, then the
// expression itself when it matches an installed definition; anything else stays as it is, with a
// note when it looks like a call that was meant to match.
#include "host/evaluate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/toeplitz.h"

namespace host {
namespace {

constexpr std::size_t briefElements = 3;       // of a long list, in a message
constexpr std::size_t briefBytes = 120;        // of an expression, in a message
constexpr std::size_t maxSuggestDistance = 2;  // edits from an installed head that suggest it
constexpr std::size_t inverseWorkVectors = 6;  // vectors of n reals beside a TrenchM answer, as the program counts
constexpr std::size_t bytesPerMiB = std::size_t{1} << 20;

void brief(const Expr &e, std::string &out) {
    if (out.size() > briefBytes) return;
    const std::size_t n = length(e);
    if (!isList(e) && e.type != ExprType::normal) {
        std::string text;
        printExpr(e, text);
        if (text.size() > briefBytes) text = text.substr(0, briefBytes) + "...";
        out += text;
        return;
    }
    const bool list = isList(e);
    out += list ? "{" : e.text + "[";
    for (std::size_t i = 0; i < n && i < briefElements + (n == briefElements + 1 ? 1 : 0); ++i) {
        if (i > 0) out += ", ";
        brief(elementAt(e, i), out);
    }
    if (n > briefElements + 1) out += ", ... (" + std::to_string(n) + " elements)";
    out += list ? "}" : "]";
}

std::string wanted(const std::string &type) {
    if (type == "Real") return "a real";
    if (type == "Integer") return "an integer";
    if (type == "String") return "a string";
    if (type == "Symbol") return "a symbol";
    if (type == "List") return "a list";
    return "an expression with head " + type;
}

std::string found(const Expr &e) {
    switch (e.type) {
    case ExprType::integer: return "the integer " + std::to_string(e.integer);
    case ExprType::real: return "the real " + formatReal(e.real);
    case ExprType::string: return "the string " + briefText(e);
    case ExprType::symbol: return "the symbol " + e.text;
    case ExprType::realList:
    case ExprType::integerList: return "a list";
    case ExprType::normal: return isList(e) ? "a list" : "the expression " + briefText(e);
    }
    return "an expression";
}

// Why the call does not match one pattern of its head.
std::string mismatch(const Pattern &p, const Expr &call) {
    const std::size_t given = length(call);
    if (given != p.arguments.size())
        return std::to_string(p.arguments.size()) + " argument" + (p.arguments.size() == 1 ? "" : "s") + " expected (" +
               p.head + "[" +
               [&] {
                   std::string names;
                   for (std::size_t i = 0; i < p.arguments.size(); ++i)
                       names += (i > 0 ? "," : "") + p.arguments[i].name + "_" + p.arguments[i].type;
                   return names;
               }() +
               "]), " + std::to_string(given) + " given";
    Bindings bindings;
    for (std::size_t i = 0; i < given; ++i) {
        const ArgumentPattern &a = p.arguments[i];
        Pattern one{p.head, {a}};
        const Expr single = makeNormal(p.head, {call.elements[i]});
        if (!matchPattern(one, single, bindings))
            return "argument " + std::to_string(i + 1) + " must be " + wanted(a.type) + ", got " +
                   found(call.elements[i]);
    }
    return "arguments that share a name must be the same";
}

std::size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

bool isDollarFailed(const Expr &e) { return e.type == ExprType::symbol && e.text == "$Failed"; }

// Passes a reply on and sees what it is: the bare symbol $Failed, or a list of reals (its last value).
class AnswerWatch : public ReplyVisitor {
public:
    explicit AnswerWatch(ReplyVisitor &to) : out(to) {}
    bool keepsRealLists() const override { return out.keepsRealLists(); }
    void integer(int value) override { see(false), out.integer(value); }
    void real(double value) override { see(false), out.real(value); }
    void realList(const double *values, int count) override {
        if (depth == 0 && !seen && count > 0) {
            isRealList = true;
            last = values[count - 1];
        }
        see(false), out.realList(values, count);
    }
    void string(std::string_view bytes) override { see(false), out.string(bytes); }
    void symbol(std::string_view name) override { see(name == "$Failed"), out.symbol(name); }
    void beginNormal(std::string_view head, int count) override { see(false), ++depth, out.beginNormal(head, count); }
    void endNormal() override { --depth, out.endNormal(); }
    void expr(const Expr &e) override {
        if (depth == 0 && !seen && e.type == ExprType::realList && !e.reals->empty()) {
            isRealList = true;
            last = e.reals->back();
        }
        see(isDollarFailed(e)), out.expr(e);
    }
    bool failed = false;
    bool isRealList = false;
    double last = 0.0;

private:
    void see(bool isFailed) {
        if (depth == 0 && !seen) failed = isFailed;
        if (depth == 0) seen = true;
    }
    ReplyVisitor &out;
    int depth = 0;
    bool seen = false;
};

// What a note about a call's answer needs of the call, taken before its values move on.
struct CallShape {
    std::string text;  // a short text of the call
    std::string head;
    std::size_t order = 0;  // the length of its first list argument
    bool numeric = true;    // every list argument is a list of numbers
};

CallShape shapeOf(const Expr &e) {
    CallShape shape;
    shape.text = briefText(e);
    shape.head = e.text;
    bool first = true;
    for (const Expr &item : e.elements) {
        if (item.type == ExprType::realList || item.type == ExprType::integerList) {
            if (first) shape.order = length(item);
            first = false;
        } else if (isList(item)) {
            if (first) shape.order = length(item);
            first = false;
            for (const Expr &x : item.elements)
                if (x.type != ExprType::real && x.type != ExprType::integer) shape.numeric = false;
        } else if (item.type == ExprType::string || item.type == ExprType::symbol) {
            shape.numeric = false;
        }
    }
    return shape;
}

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + bytesPerMiB - 1) / bytesPerMiB) + " MiB"; }

// Why an answer is $Failed: for the Toeplitz functions, the size of the order (too large for the
// link, or for the program's memory); for any other call, that the program could not take it apart.
std::string failedNote(const Session &session, const CallShape &call) {
    const std::string who = call.text + ": " + session.programName() + " answered $Failed: ";
    const std::uint64_t n = call.order;
    if (call.numeric && call.head == "TrenchM" && n > 0) {
        const std::uint64_t reals = n * n + 1;
        if (reals > linkMaxListLength) {
            std::uint64_t most = 0;
            while ((most + 1) * (most + 1) + 1 <= linkMaxListLength) ++most;
            return who + "too large: an answer of order " + std::to_string(n) + " is " + std::to_string(reals) +
                   " reals, more than the link's limit of " + std::to_string(linkMaxListLength) + " (order " +
                   std::to_string(most) + " at most)";
        }
        return who + "out of memory: order " + std::to_string(n) + " needs about " +
               mib((reals + inverseWorkVectors * n) * sizeof(double)) +
               " (the answer and its work), more than the program could have";
    }
    if (call.numeric && call.head == "TrenchQFM" && n > 0)
        return who + "out of memory: order " + std::to_string(n) + " needs more memory than the program could have";
    return who + "it could not take the call apart (an argument it could not read, or a list of the wrong shape)";
}

// An answer that carries a status: its text when the status is not 0.
void checkStatus(const std::string &head, bool isRealList, double last, Evaluation &how) {
    if (!isRealList || !answersWithStatus(head) || last == 0.0) return;
    how.statuses.push_back(head + ": " + statusText(last));
    ++how.findings;
}

// Gives symbols their values, evaluates the elements of e in place (each nested answer held as an
// expression), and finds the definition that e matches (null when none does, with a note when the
// call looks meant for one). A matched call's values move into its arguments; callText keeps a short
// text of it for a note on its answer.
bool prepare(Session &session, Expr &e, Evaluation &how, const Definition *&definition, std::vector<Expr> &arguments,
             CallShape &shape) {
    definition = nullptr;
    if (e.type == ExprType::symbol && how.symbols != nullptr) {
        const auto value = how.symbols->find(e.text);
        if (value != how.symbols->end()) e = value->second;
        return true;
    }
    if (e.type != ExprType::normal) return true;
    for (Expr &item : e.elements) {
        Expr value;
        if (!evaluate(session, std::move(item), value, how)) return false;
        item = std::move(value);
    }
    shape = shapeOf(e);
    definition = takeDefinition(session.definitions(), e, arguments);
    if (definition != nullptr) return true;
    std::string why = explainUnmatched(session.definitions(), e);
    if (why.empty() && (!how.strict || isList(e))) return true;
    if (why.empty()) why = e.text + " is not installed";
    why = shape.text + ": " + why;
    if (how.strict) {
        how.error = why + " (--strict)";
        return false;
    }
    how.notes.push_back(std::move(why));
    return true;
}

}  // namespace

std::string briefText(const Expr &e) {
    std::string out;
    brief(e, out);
    return out;
}

std::string explainUnmatched(const std::vector<Definition> &definitions, const Expr &call) {
    if (call.type != ExprType::normal || isList(call)) return "";
    const Definition *sameHead = nullptr;
    for (const Definition &d : definitions) {
        if (!d.usable) continue;
        Bindings bindings;
        if (matchPattern(d.pattern, call, bindings)) return "";
        if (d.pattern.head == call.text && sameHead == nullptr) sameHead = &d;
    }
    if (sameHead != nullptr) return mismatch(sameHead->pattern, call);
    std::string closest;
    std::size_t best = maxSuggestDistance + 1;
    for (const Definition &d : definitions) {
        if (!d.usable) continue;
        const std::size_t distance = editDistance(call.text, d.pattern.head);
        if (distance < best) {
            best = distance;
            closest = d.pattern.head;
        }
    }
    if (closest.empty()) return "";
    return call.text + " is not installed; did you mean " + closest + "?";
}

bool answersWithStatus(std::string_view head) {
    for (const char *h : statusAnswerHeads)
        if (head == h) return true;
    return false;
}

std::string statusText(double status) {
    const bool integral = std::isfinite(status) && status == std::floor(status) && std::fabs(status) < 1e9;
    const int code = integral ? static_cast<int>(status) : -1;
    return "status " + (integral ? std::to_string(code) : formatReal(status)) + ": " + toeplitzStatusString(code);
}

bool evaluate(Session &session, Expr e, ReplyVisitor &out, Evaluation &how) {
    const Definition *d = nullptr;
    std::vector<Expr> arguments;
    CallShape shape;
    if (!prepare(session, e, how, d, arguments, shape)) return false;
    if (d == nullptr) {
        out.expr(e);
        return true;
    }
    AnswerWatch watch(out);
    if (!session.sendCall(d->row, arguments) || !session.receiveReply(watch)) return false;
    if (watch.failed) {
        how.notes.push_back(failedNote(session, shape));
        ++how.findings;
    }
    checkStatus(shape.head, watch.isRealList, watch.last, how);
    return true;
}

bool evaluate(Session &session, Expr e, Expr &result, Evaluation &how) {
    const Definition *d = nullptr;
    std::vector<Expr> arguments;
    CallShape shape;
    if (!prepare(session, e, how, d, arguments, shape)) return false;
    if (d == nullptr) {
        result = std::move(e);
        return true;
    }
    if (!session.call(d->row, arguments, result, &how.budget)) return false;
    if (isDollarFailed(result)) {
        how.notes.push_back(failedNote(session, shape));
        ++how.findings;
    }
    const bool realList = result.type == ExprType::realList && !result.reals->empty();
    checkStatus(shape.head, realList, realList ? result.reals->back() : 0.0, how);
    return true;
}

bool evaluate(Session &session, Expr e, ReplyVisitor &out) {
    Evaluation how;
    return evaluate(session, std::move(e), out, how);
}

bool evaluate(Session &session, Expr e, Expr &result) {
    Evaluation how;
    return evaluate(session, std::move(e), result, how);
}

}  // namespace host

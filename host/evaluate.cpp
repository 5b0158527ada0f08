// evaluate.cpp: evaluation as a host does it: the elements of an expression first, then the
// expression itself when it matches an installed definition; anything else stays as it is.
#include "host/evaluate.h"

#include <utility>

namespace host {
namespace {

// Evaluates the elements of e in place, each nested answer held as an expression; then finds the
// definition that e matches (null when none does) with the call's arguments.
bool prepare(Session &session, Expr &e, const Definition *&definition, std::vector<Expr> &arguments) {
    definition = nullptr;
    if (e.type != ExprType::normal) return true;
    for (Expr &item : e.elements) {
        Expr value;
        if (!evaluate(session, std::move(item), value)) return false;
        item = std::move(value);
    }
    definition = findDefinition(session.definitions(), e, arguments);
    return true;
}

}  // namespace

bool evaluate(Session &session, Expr e, ReplyVisitor &out) {
    const Definition *d = nullptr;
    std::vector<Expr> arguments;
    if (!prepare(session, e, d, arguments)) return false;
    if (d == nullptr) {
        out.expr(e);
        return true;
    }
    return session.sendCall(d->row, arguments) && session.receiveReply(out);
}

bool evaluate(Session &session, Expr e, Expr &result) {
    const Definition *d = nullptr;
    std::vector<Expr> arguments;
    if (!prepare(session, e, d, arguments)) return false;
    if (d == nullptr) {
        result = std::move(e);
        return true;
    }
    return session.call(d->row, arguments, result);
}

}  // namespace host

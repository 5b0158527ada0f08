// evaluate.h: evaluation of expressions against a session's definitions, as a host evaluates.
#pragma once

#include "host/expr.h"
#include "host/session.h"

namespace host {

// ---- Evaluation -------------------------------------------------------------------------------

// Evaluates an expression against a session's definitions: elements first, then the expression
// itself when it matches a definition. Anything else stays as it is (unevaluated).
// The result goes to `out`: a call's reply token by token as it is read (so that the outermost answer
// is never held twice), anything else as a whole expression (ReplyVisitor::expr). False when a call
// failed; the session's error() says why, and its healthy() whether the link is still in step.
bool evaluate(Session &session, Expr e, ReplyVisitor &out);
// The same, with the result held as an expression.
bool evaluate(Session &session, Expr e, Expr &result);

}  // namespace host

// SPDX-License-Identifier: BSD-3-Clause
// evaluate.h: evaluation of expressions against a session's definitions, as a host evaluates, with
// the reasons why a call stays unevaluated or is answered $Failed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/expr.h"
#include "host/session.h"

namespace host {

// ---- Evaluation -------------------------------------------------------------------------------

// What one evaluation may use, and what it found out.
struct Evaluation {
    Budget budget;                                         // shared with the input's parse
    const std::map<std::string, Expr> *symbols = nullptr;  // values of symbols, shared, not copied
    bool strict = false;                                   // a call that stays unevaluated is an error
    std::vector<std::string> notes;                        // why calls stayed unevaluated, why an answer is $Failed
    std::vector<std::string> statuses;                     // "TrenchM: status 2: |r[0] - 1| > EPS", always shown
    int findings = 0;                                      // $Failed answers and statuses other than 0 (for --strict)
    std::string error;                                     // why the evaluation itself failed (strict, the budget)
};

// Installed functions whose answer is a list of reals with a status last (the core's status codes).
inline constexpr const char *statusAnswerHeads[] = {"TrenchM", "TrenchQFM"};
bool answersWithStatus(std::string_view head);
// The text of a status in such an answer: "status 2: |r[0] - 1| > EPS" (the core's one table).
std::string statusText(double status);

// Evaluates an expression against a session's definitions: symbols with a value first, then the
// elements, then the expression itself when it matches a definition. Anything else stays as it is
// (unevaluated); a call whose head is installed but that does not match, or whose head is close to
// an installed one, leaves a note that says why. With strict, a call that stays unevaluated is an
// error (how.error), whatever its head. An answer $Failed leaves a note, and an answer with a status
// (answersWithStatus) whose status is not 0 leaves its text in how.statuses; both count as findings.
// The result goes to `out`: a call's reply token by token as it is read (so that the outermost answer
// is never held twice), anything else as a whole expression (ReplyVisitor::expr). False when it
// failed: how.error says why when the evaluation itself failed, else the session's error() does, and
// its healthy() tells whether the link is still in step.
bool evaluate(Session &session, Expr e, ReplyVisitor &out, Evaluation &how);
// The same, with the result held as an expression.
bool evaluate(Session &session, Expr e, Expr &result, Evaluation &how);
// Without symbols, notes or strictness, under the default budget.
bool evaluate(Session &session, Expr e, ReplyVisitor &out);
bool evaluate(Session &session, Expr e, Expr &result);

// Why a call does not match any of the definitions installed for its head ("argument 2 must be a
// real, got the integer 1"), or that its head is close to an installed one ("did you mean TrenchM?");
// empty when neither holds (the call names nothing installed, or it matches).
std::string explainUnmatched(const std::vector<Definition> &definitions, const Expr &call);
// A short text of an expression for messages: long lists shown by their first elements and length.
std::string briefText(const Expr &e);

}  // namespace host

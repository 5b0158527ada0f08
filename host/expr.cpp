// expr.cpp: making and comparing host expressions.
#include <climits>
#include <cstring>

#include "host/expr.h"

namespace host {

Expr makeInteger(std::int64_t value) {
    Expr e;
    e.type = ExprType::integer;
    e.integer = value;
    return e;
}

Expr makeReal(double value) {
    Expr e;
    e.type = ExprType::real;
    e.real = value;
    return e;
}

Expr makeString(std::string text) {
    Expr e;
    e.type = ExprType::string;
    e.text = std::move(text);
    return e;
}

Expr makeSymbol(std::string name) {
    Expr e;
    e.type = ExprType::symbol;
    e.text = std::move(name);
    return e;
}

Expr makeNormal(std::string head, std::vector<Expr> elements) {
    Expr e;
    e.type = ExprType::normal;
    e.text = std::move(head);
    e.elements = std::move(elements);
    return e;
}

Expr makeList(std::vector<Expr> elements) { return makeNormal("List", std::move(elements)); }

bool isList(const Expr &e) { return e.type == ExprType::normal && e.text == "List"; }

bool sameExpr(const Expr &a, const Expr &b) {
    if (a.type != b.type) return false;
    switch (a.type) {
    case ExprType::integer: return a.integer == b.integer;
    case ExprType::real: return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
    case ExprType::string:
    case ExprType::symbol: return a.text == b.text;
    case ExprType::normal:
        if (a.text != b.text || a.elements.size() != b.elements.size()) return false;
        for (std::size_t i = 0; i < a.elements.size(); ++i)
            if (!sameExpr(a.elements[i], b.elements[i])) return false;
        return true;
    }
    return false;
}

bool sendable(const Expr &e, std::string &why) {
    switch (e.type) {
    case ExprType::integer:
        if (e.integer < INT_MIN || e.integer > INT_MAX) {
            why = "the integer " + std::to_string(e.integer) + " does not fit the link's 32-bit integers";
            return false;
        }
        return true;
    case ExprType::string:
    case ExprType::symbol:
        if (e.text.size() > static_cast<std::size_t>(INT_MAX)) {
            why = "a string is too long for the link";
            return false;
        }
        return true;
    case ExprType::real: return true;
    case ExprType::normal:
        if (e.elements.size() > static_cast<std::size_t>(INT_MAX)) {
            why = "an expression has too many elements for the link";
            return false;
        }
        for (const Expr &item : e.elements)
            if (!sendable(item, why)) return false;
        return true;
    }
    return false;
}

}  // namespace host

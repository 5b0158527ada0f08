// SPDX-License-Identifier: BSD-3-Clause
// expr.cpp: making, measuring and comparing host expressions, and whether one can go on a link.
#include <climits>
#include <cstring>

#include "host/expr.h"

namespace host {

// Each maker starts from a default Expr, sets the type tag and fills the fields that go with that
// tag; the rest keep their defaults. The functions below choose by the tag and read just those
// fields, so a tag must not be set without its data.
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

Expr makeRealList(std::shared_ptr<const RealArray> values) {
    Expr e;
    e.type = ExprType::realList;
    e.text = "List";
    // A null block becomes an empty one because length, elementAt, sameExpr, heldBytes and
    // sendable dereference it unchecked once the tag says realList.
    e.reals = values != nullptr ? std::move(values) : std::make_shared<RealArray>();
    return e;
}

// The blocks are made as non-const arrays, so that takeReals may move the values out of the only holder.
Expr makeRealList(RealArray values) { return makeRealList(std::make_shared<RealArray>(std::move(values))); }

Expr makeIntegerList(IntegerArray values) {
    Expr e;
    e.type = ExprType::integerList;
    e.text = "List";
    e.integers = std::make_shared<IntegerArray>(std::move(values));
    return e;
}

bool isList(const Expr &e) {
    return e.type == ExprType::realList || e.type == ExprType::integerList ||
           (e.type == ExprType::normal && e.text == "List");
}

std::size_t length(const Expr &e) {
    switch (e.type) {
    case ExprType::normal: return e.elements.size();
    case ExprType::realList: return e.reals->size();
    case ExprType::integerList: return e.integers->size();
    default: return 0;
    }
}

// An index past the end throws std::out_of_range through at(). An atom has no elements and gives a
// default Expr, which is a symbol with an empty name.
Expr elementAt(const Expr &e, std::size_t i) {
    switch (e.type) {
    case ExprType::normal: return e.elements.at(i);
    case ExprType::realList: return makeReal(e.reals->at(i));
    case ExprType::integerList: return makeInteger(e.integers->at(i));
    default: return Expr{};
    }
}

// Each number becomes a full Expr, so the result takes far more memory than the packed block.
Expr unpacked(const Expr &e) {
    if (e.type != ExprType::realList && e.type != ExprType::integerList) return e;
    std::vector<Expr> items;
    const std::size_t n = length(e);
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(elementAt(e, i));
    return makeList(std::move(items));
}

// On success e is left as an empty packed list and the old contents of out are replaced; on false
// neither is touched.
bool takeReals(Expr &&e, RealArray &out) {
    if (e.type == ExprType::realList) {
        // The only holder may give its block away; a shared block is copied.
        if (e.reals.use_count() == 1)
            out = std::move(const_cast<RealArray &>(*e.reals));
        else
            out = *e.reals;
        // Gives e a fresh block, so that it stays a valid list after its values were moved out,
        // and drops its share of a block that was copied.
        e = makeRealList(RealArray{});
        return true;
    }
    // isList also accepts an integerList, so the second test is what turns packed integers away;
    // they are not converted to reals.
    if (!isList(e) || e.type != ExprType::normal) return false;
    // All elements are checked before out is cleared, so {1., 2} is refused with out intact. An
    // empty List passes and gives no values.
    for (const Expr &item : e.elements)
        if (item.type != ExprType::real) return false;
    out.clear();
    out.reserve(e.elements.size());
    for (const Expr &item : e.elements) out.push_back(item.real);
    e = makeRealList(RealArray{});
    return true;
}

bool sameExpr(const Expr &a, const Expr &b) {
    const bool packedA = a.type == ExprType::realList || a.type == ExprType::integerList;
    const bool packedB = b.type == ExprType::realList || b.type == ExprType::integerList;
    if (packedA || packedB) {
        if (!isList(a) || !isList(b) || length(a) != length(b)) return false;
        // Bitwise comparison tells 0. from -0., unlike ==. The empty case is settled first because
        // data() may then be null, which memcmp must not be given.
        if (a.type == b.type && a.type == ExprType::realList)
            return a.reals->empty() ||
                   std::memcmp(a.reals->data(), b.reals->data(), a.reals->size() * sizeof(double)) == 0;
        if (a.type == b.type) return *a.integers == *b.integers;
        // Reached when the two lists are held in different forms. elementAt turns packed items
        // into atoms, so {1, 2} packed equals its tree, while {1.} and {1} differ by type. Two
        // empty lists are equal whatever their forms.
        for (std::size_t i = 0; i < length(a); ++i)
            if (!sameExpr(elementAt(a, i), elementAt(b, i))) return false;
        return true;
    }
    // No conversion between kinds of atom: the integer 1 and the real 1. are different
    // expressions.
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
    case ExprType::realList:
    case ExprType::integerList: break;
    }
    return false;
}

// Counts sizes in use, not reserved capacity, and counts a shared block in full for every
// expression that holds it. Three packed reals cost sizeof(Expr) + 4 for the head "List" + 24; as
// a tree they cost 4 * sizeof(Expr) + 4.
std::size_t heldBytes(const Expr &e) {
    std::size_t bytes = sizeof(Expr) + e.text.size();
    switch (e.type) {
    case ExprType::realList: return bytes + e.reals->size() * sizeof(double);
    case ExprType::integerList: return bytes + e.integers->size() * sizeof(std::int64_t);
    case ExprType::normal:
        for (const Expr &item : e.elements) bytes += heldBytes(item);
        return bytes;
    default: return bytes;
    }
}

// The division rounds down to whole mebibytes; the default limit of 1 << 30 bytes gives 1024.
std::string Budget::exceededText() const {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    return "the input needs more than " + std::to_string(limit / mebibyte) +
           " MiB as expressions (input and nested answers together)";
}

namespace {

// Compares in 64 bits, before any narrowing could change the value: with a 32-bit int, 2147483647
// fits and 2147483648 does not.
bool fitsInt(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Keeps messages short: a name of 41 bytes shows its first 40 and "...", while one of 40 is shown
// whole.
std::string clipName(const std::string &name) {
    constexpr std::size_t shown = 40;
    return name.size() > shown ? name.substr(0, shown) + "..." : name;
}

}  // namespace

// Walks the expression depth first and stops at the first obstacle. why is written only when the
// answer is false, so its earlier content survives a success.
bool sendable(const Expr &e, std::string &why) {
    switch (e.type) {
    case ExprType::integer:
        if (!fitsInt(e.integer)) {
            why = "the integer " + std::to_string(e.integer) + " does not fit the link's 32-bit integers";
            return false;
        }
        return true;
    case ExprType::string:
        if (e.text.size() > linkMaxStringBytes) {
            why = "a string of " + std::to_string(e.text.size()) + " bytes is longer than the link takes (" +
                  std::to_string(linkMaxStringBytes) + ")";
            return false;
        }
        return true;
    case ExprType::symbol:
        if (e.text.size() > linkMaxNameBytes) {
            why = "the symbol " + clipName(e.text) + " has " + std::to_string(e.text.size()) +
                  " characters; the link takes names of up to " + std::to_string(linkMaxNameBytes);
            return false;
        }
        return true;
    case ExprType::real: return true;
    case ExprType::realList:
        if (e.reals->size() > linkMaxListLength) {
            why = "a list of " + std::to_string(e.reals->size()) + " reals is longer than the link takes (" +
                  std::to_string(linkMaxListLength) + ")";
            return false;
        }
        return true;
    case ExprType::integerList:
        // Packed integers are held to the limit for a function's elements, not to the one for
        // packed reals. The length is tested first, so an overlong list is refused without
        // scanning its values.
        if (e.integers->size() > linkMaxArguments) {
            why = "a list of " + std::to_string(e.integers->size()) +
                  " integers has more elements than the link takes (" + std::to_string(linkMaxArguments) + ")";
            return false;
        }
        for (const std::int64_t v : *e.integers)
            if (!fitsInt(v)) {
                why = "the integer " + std::to_string(v) + " does not fit the link's 32-bit integers";
                return false;
            }
        return true;
    case ExprType::normal:
        if (e.text.size() > linkMaxNameBytes) {
            why = "the head " + clipName(e.text) + " has " + std::to_string(e.text.size()) +
                  " characters; the link takes names of up to " + std::to_string(linkMaxNameBytes);
            return false;
        }
        if (e.elements.size() > linkMaxArguments) {
            why = "an expression of " + std::to_string(e.elements.size()) + " elements has more than the link takes (" +
                  std::to_string(linkMaxArguments) + ")";
            return false;
        }
        // The limits apply to each node separately, so every level is checked on its own; the
        // innermost failure has already filled why.
        for (const Expr &item : e.elements)
            if (!sendable(item, why)) return false;
        return true;
    }
    return false;
}

}  // namespace host

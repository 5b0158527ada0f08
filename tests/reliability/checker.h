// SPDX-License-Identifier: BSD-3-Clause
// checker.h: a reply visitor that compares a long answer against the expected reals as it arrives,
// bit for bit, without holding the answer as a tree.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace reliability {

class ListChecker : public host::ReplyVisitor {
public:
    explicit ListChecker(std::vector<double> wanted) : expected(std::move(wanted)) {}
    void integer(int) override { mismatch("an integer"); }
    void real(double value) override { take(&value, 1); }
    void realList(const double *values, int count) override {
        // The answer itself, packed, or a packed part of it inside List[...].
        if (depth == 0 && static_cast<std::size_t>(count) != expected.size())
            mismatch("a list of " + std::to_string(count) + " reals");
        take(values, count);
    }
    void string(std::string_view) override { mismatch("a string"); }
    void symbol(std::string_view name) override { mismatch("the symbol " + std::string(name)); }
    void beginNormal(std::string_view head, int count) override {
        if (depth++ != 0 || head != "List" || static_cast<std::size_t>(count) != expected.size())
            mismatch(std::string(head) + " of " + std::to_string(count) + " elements");
    }
    void endNormal() override { --depth; }
    // True when exactly the expected reals arrived.
    bool matched() const { return ok && seen == expected.size(); }
    const std::string &why() const { return problem; }

private:
    void take(const double *values, int count) {
        for (int i = 0; i < count && ok; ++i, ++seen) {
            if (seen >= expected.size() || std::memcmp(&values[i], &expected[seen], sizeof(double)) != 0)
                mismatch("a different value at element " + std::to_string(seen));
        }
    }
    void mismatch(const std::string &what) {
        if (ok) problem = "unexpected " + what;
        ok = false;
    }
    const std::vector<double> expected;
    std::size_t seen = 0;
    int depth = 0;
    bool ok = true;
    std::string problem;
};

}  // namespace reliability

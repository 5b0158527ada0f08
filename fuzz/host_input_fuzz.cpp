// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: the host's input syntax on arbitrary text. The parser never reads out of bounds and
// stays within its budget; what it accepts prints in a form that reads back to the same expression,
// its JSON is well formed for any bytes, and an accepted text is complete as the line reader sees
// it (so that no expression that parses is ever joined with the next line). The same bytes go to the
// parser of .npy headers, which never reads out of bounds and accepts only one dimension.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/datafile.h"
#include "host/expr.h"

namespace {

constexpr std::size_t budgetBytes = std::size_t{1} << 20;

[[noreturn]] void fail(const char *what, std::string_view text) {
    std::fprintf(stderr, "host_input_fuzz: %s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(text.size(), 200)),
                 text.data());
    std::abort();
}

// A JSON text as the printer makes it: no control byte and no byte that is not part of a UTF-8
// character, outside an escape.
void checkJson(const std::string &json) {
    for (std::size_t i = 0; i < json.size();) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20) fail("a control byte in JSON", json);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = host::utf8CharacterLength(std::string_view(json).substr(i));
        if (n == 0) fail("a byte in JSON that is no UTF-8", json);
        i += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    host::NpyHeader header;
    std::string why;
    if (!host::readNpyHeader(text, header, why) && why.empty()) fail("an .npy header refused without a reason", text);
    host::Budget budget(budgetBytes);
    const host::ParseResult p = host::parseExpression(text, &budget);
    (void)host::blankText(text);
    const bool complete = host::expressionComplete(text);
    if (!p.ok) {
        if (p.offset > size) fail("an error position past the text", text);
        (void)host::describeCharacter(text.substr(p.offset));
        return 0;
    }
    if (!complete) fail("an accepted text that the line reader would take as unfinished", text);
    if (budget.usedBytes() > budgetBytes) fail("past the budget", text);
    const std::string printed = host::toText(p.expr);
    const host::ParseResult again = host::parseExpression(printed);
    if (!again.ok) fail("the printed form does not read back", printed);
    if (!host::sameExpr(p.expr, again.expr)) fail("the printed form reads back as another expression", printed);
    checkJson(host::toJson(p.expr));
    return 0;
}

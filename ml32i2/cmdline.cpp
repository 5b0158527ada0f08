// SPDX-License-Identifier: BSD-3-Clause
// cmdline.cpp: splitting a command line into arguments (MLScanString) and its inverse
// (MLQuoteArguments). The rules, also in docs/wire-format.md:
//   - blanks (space, tab, carriage return, line feed) separate arguments;
//   - a double quote starts or ends a quoted part, in which blanks are ordinary characters;
//     quoted and unquoted parts join into one argument (a"b c"d is the argument ab cd);
//   - backslashes are ordinary characters, except before a double quote: 2n backslashes and a quote
//     give n backslashes and the quote starts or ends a quoted part; 2n + 1 backslashes and a quote
//     give n backslashes and a literal quote;
//   - inside a quoted part, two double quotes in a row give one literal quote;
//   - an argument that does not fit whole into the text buffer is dropped (later ones that fit are
//     kept); arguments past the last slot are dropped.
#include "ml32i2.h"
#include "ml32i2_cmdline.h"

#include <cstddef>
#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Writes into [buffer, buffer + size) and remembers whether anything did not fit.
struct Writer {
    char *buffer;
    std::size_t size;
    std::size_t used;
    bool overflow;
    void put(char c) {
        if (used < size)
            buffer[used++] = c;
        else
            overflow = true;
    }
    void put(char c, std::size_t n) {
        while (n-- > 0) put(c);
    }
};

// Parses one argument starting at p (not a blank); returns the position after it.
const char *parseArgument(const char *p, Writer *w) {
    bool quoted = false;
    while (*p != '\0' && (quoted || !isBlank(*p))) {
        if (*p == '\\') {
            std::size_t n = 0;
            while (p[n] == '\\') ++n;
            if (p[n] != '"') {
                w->put('\\', n);
                p += n;
                continue;
            }
            w->put('\\', n / 2);
            p += n;
            if (n % 2 == 1) {
                w->put('"');
                ++p;
            }
            // With an even count the quote is handled below as a delimiter.
            if (n % 2 == 1) continue;
        }
        if (*p == '"') {
            if (quoted && p[1] == '"') {
                w->put('"');
                p += 2;
            } else {
                quoted = !quoted;
                ++p;
            }
            continue;
        }
        w->put(*p++);
    }
    return p;
}

bool needsQuotes(const char *arg) {
    if (*arg == '\0') return true;
    for (const char *c = arg; *c != '\0'; ++c)
        if (isBlank(*c) || *c == '"') return true;
    return false;
}

void quoteOne(const char *arg, Writer *w) {
    if (!needsQuotes(arg)) {
        while (*arg != '\0') w->put(*arg++);
        return;
    }
    w->put('"');
    for (const char *c = arg;;) {
        std::size_t n = 0;
        while (c[n] == '\\') ++n;
        c += n;
        if (*c == '\0') {  // backslashes before the closing quote are doubled
            w->put('\\', 2 * n);
            break;
        }
        if (*c == '"') {
            w->put('\\', 2 * n + 1);
            w->put('"');
        } else {
            w->put('\\', n);
            w->put(*c);
        }
        ++c;
    }
    w->put('"');
}

}  // namespace

extern "C" {

MLAPI int MLScanString(char **argv, char ***pastLast, char **commandLine, char **buffer) {
    if (argv == nullptr || pastLast == nullptr) return 0;
    std::ptrdiff_t slots = *pastLast != nullptr ? *pastLast - argv : ML_SCAN_MAX_ARGUMENTS;
    if (slots < 0) slots = 0;
    if (slots > ML_SCAN_MAX_ARGUMENTS) slots = ML_SCAN_MAX_ARGUMENTS;
    int count = 0;
    if (commandLine != nullptr && *commandLine != nullptr && buffer != nullptr && *buffer != nullptr) {
        Writer w{*buffer, ML_SCAN_BUFFER_BYTES, 0, false};
        const char *p = *commandLine;
        for (;;) {
            while (isBlank(*p)) ++p;
            if (*p == '\0' || count == slots) break;
            const std::size_t start = w.used;
            w.overflow = false;
            p = parseArgument(p, &w);
            w.put('\0');
            if (w.overflow) {
                w.used = start;  // does not fit whole: dropped
                continue;
            }
            argv[count++] = *buffer + start;
        }
    }
    *pastLast = argv + count;
    return count;
}

MLAPI int MLCountArguments(const char *commandLine) {
    if (commandLine == nullptr) return 0;
    Writer none{nullptr, 0, 0, false};  // takes nothing: only the boundaries matter
    int count = 0;
    for (const char *p = commandLine;;) {
        while (isBlank(*p)) ++p;
        if (*p == '\0') return count;
        p = parseArgument(p, &none);
        ++count;
    }
}

MLAPI int MLQuoteArguments(char *const *argv, int count, char *out, int outSize) {
    if (out == nullptr || outSize <= 0) return -1;
    if ((argv == nullptr && count > 0) || count < 0) {
        out[0] = '\0';
        return -1;
    }
    Writer w{out, static_cast<std::size_t>(outSize) - 1, 0, false};
    for (int i = 0; i < count; ++i) {
        if (argv[i] == nullptr) {
            out[0] = '\0';
            return -1;
        }
        if (i > 0) w.put(' ');
        quoteOne(argv[i], &w);
    }
    if (w.overflow) {
        out[0] = '\0';
        return -1;
    }
    out[w.used] = '\0';
    return static_cast<int>(w.used);
}

}  // extern "C"

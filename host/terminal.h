// SPDX-License-Identifier: BSD-3-Clause
// terminal.h: lines that linkhost reads: from a descriptor as they arrive (a pipe, a FIFO, a file),
// or typed at a terminal with line editing and history (libedit, when linkhost is built with it).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace linkhost {

// The most bytes of one line that are kept; the rest of a longer line is consumed and it is flagged.
// The link's longest string (64 MiB) fits with a call around it; longer data go through --let files.
constexpr std::size_t maxLineBytes = (std::size_t{1} << 26) + (std::size_t{1} << 16);
// Entries kept in the history file.
constexpr int historyEntries = 1000;

class LineSource {
public:
    virtual ~LineSource() = default;
    // The next line without its newline; false at the end of the input, or when a request to end
    // arrived (host::stopRequest). `more` says that an expression is still open (the prompt shows it).
    virtual bool next(std::string &line, bool &tooLong, bool more) = 0;
    // A complete expression, for the history.
    virtual void remember(const std::string &) {}
    // The system's reason (errno) why reading ended early; 0 at the end of the input.
    virtual int readError() const { return 0; }
};

// Lines read from descriptor fd as they arrive: a line is handed on as soon as its newline is
// there, never waiting for more input. With a prompt (a terminal without line editing) the prompt
// goes to standard error before each line.
std::unique_ptr<LineSource> descriptorLines(int fd, bool prompt);
// Lines typed at the terminal on standard input, with line editing and history; null when linkhost
// is built without libedit.
std::unique_ptr<LineSource> editedLines();
// Where the history is kept: $XDG_STATE_HOME/linkhost/history, else ~/.local/state/linkhost/history;
// empty when neither can be named.
std::string historyPath();

}  // namespace linkhost

// SPDX-License-Identifier: BSD-3-Clause
// terminal.cpp: linkhost's line sources: a descriptor read as its bytes arrive, and a terminal with
// libedit's line editing and a history file that only its owner may read.
#include "host/terminal.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "host/process.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef LINKHOST_LIBEDIT
#include <histedit.h>
#endif

namespace linkhost {
namespace {

constexpr std::size_t readBytes = std::size_t{1} << 16;  // taken from a descriptor at once
constexpr const char *firstPrompt = "linkhost> ";
constexpr const char *morePrompt = "       > ";

#ifdef _WIN32
long readSome(int fd, char *into, std::size_t size) { return ::_read(fd, into, static_cast<unsigned>(size)); }
#else
long readSome(int fd, char *into, std::size_t size) { return static_cast<long>(::read(fd, into, size)); }
#endif

class DescriptorLines : public LineSource {
public:
    DescriptorLines(int descriptor, bool withPrompt) : fd(descriptor), showPrompt(withPrompt), chunk(readBytes, '\0') {}

    bool next(std::string &line, bool &tooLong, bool more) override {
        line.clear();
        tooLong = false;
        bool any = false;
        if (showPrompt) {
            std::fputs(more ? morePrompt : firstPrompt, stderr);
            std::fflush(stderr);
        }
        for (;;) {
            if (at == filled) {
                if (ended || !host::waitForInput(fd)) {
                    if (showPrompt && host::stopRequest() != 0) std::fputs("\n", stderr);  // after the ^C
                    return any && host::stopRequest() == 0;
                }
                const long n = readSome(fd, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n < 0) failure = errno;
                    ended = true;
                    if (showPrompt && !any) std::fputs("\n", stderr);
                    return any;
                }
                at = 0;
                filled = static_cast<std::size_t>(n);
            }
            any = true;
            const char *start = chunk.data() + at;
            const void *newline = std::memchr(start, '\n', filled - at);
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(static_cast<const char *>(newline) - start) : filled - at;
            if (line.size() + take <= maxLineBytes)
                line.append(start, take);
            else
                tooLong = true;
            at += take;
            if (newline != nullptr) {
                ++at;
                return true;
            }
        }
    }

    int readError() const override { return failure; }

private:
    int fd;
    int failure = 0;
    bool showPrompt;
    bool ended = false;
    std::string chunk;
    std::size_t at = 0;
    std::size_t filled = 0;
};

#ifdef LINKHOST_LIBEDIT

// Creates the folders of path that are missing, private to their owner.
bool makeFolders(const std::string &path) {
    constexpr mode_t ownerOnly = 0700;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), ownerOnly) != 0 && errno != EEXIST) return false;
    }
    // The history's own folder (linkhost/) is private even when it was there before, as long as it
    // is ours; the folders above it (the state folder, the home) are the user's business.
    const std::string own = path.substr(0, path.find_last_of('/'));
    struct stat st {};
    if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(own.c_str(), ownerOnly) != 0) return false;
    return true;
}

class EditedLines : public LineSource {
public:
    EditedLines() {
        std::setlocale(LC_CTYPE, "");  // characters as the terminal encodes them
        entries = history_init();
        HistEvent event;
        history_fn(entries, &event, H_SETSIZE, historyEntries);
        history_fn(entries, &event, H_SETUNIQUE, 1);
        editor = el_init("linkhost", stdin, stderr, stderr);
        el_set(editor, EL_CLIENTDATA, this);
        el_set(editor, EL_PROMPT, &EditedLines::promptText);
        el_set(editor, EL_EDITOR, "emacs");
        el_set(editor, EL_HIST, history_fn, entries);
        el_set(editor, EL_GETCFN, &EditedLines::readCharacter);
        el_source(editor, nullptr);  // the user's ~/.editrc, if any
        file = historyPath();
        if (!file.empty()) history_fn(entries, &event, H_LOAD, file.c_str());
    }

    ~EditedLines() override {
        save();
        el_end(editor);
        history_end(entries);
    }

    bool next(std::string &line, bool &tooLong, bool more) override {
        line.clear();
        tooLong = false;
        continuing = more;
        int count = 0;
        const char *text = el_gets(editor, &count);
        if (text == nullptr || count <= 0 || host::stopRequest() != 0) {
            std::fputs("\n", stderr);  // what follows starts a line of its own
            return false;
        }
        line.assign(text, static_cast<std::size_t>(count));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.size() > maxLineBytes) {
            line.clear();
            tooLong = true;
        }
        return true;
    }

    void remember(const std::string &expression) override {
        std::string entry = expression;
        for (char &c : entry)
            if (c == '\n') c = ' ';
        HistEvent event;
        history_fn(entries, &event, H_ENTER, entry.c_str());
        changed = true;
    }

private:
    // The history file, created private to its owner.
    void save() {
        if (!changed || file.empty() || !makeFolders(file)) return;
        constexpr mode_t ownerOnly = 0600;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, ownerOnly);
        if (fd < 0) return;
        ::fchmod(fd, ownerOnly);
        ::close(fd);
        HistEvent event;
        history_fn(entries, &event, H_SAVE, file.c_str());
    }

    static char *promptText(EditLine *editor) {
        void *data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        const auto *self = static_cast<const EditedLines *>(data);
        return const_cast<char *>(self != nullptr && self->continuing ? morePrompt : firstPrompt);
    }

    // One character from standard input, waiting as every read of linkhost does, so that a request to
    // end ends the editing: 1 with the character, 0 at the end of the input, -1 on a request or error.
    static int readCharacter(EditLine *editor, wchar_t *out) {
        void *data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        auto *self = static_cast<EditedLines *>(data);
        for (;;) {
            if (!host::waitForInput(STDIN_FILENO)) return -1;
            char byte = 0;
            const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) return 0;
            wchar_t c = 0;
            const std::size_t used = std::mbrtowc(&c, &byte, 1, &self->shift);
            if (used == static_cast<std::size_t>(-2)) continue;  // a character goes on
            if (used == static_cast<std::size_t>(-1)) {
                self->shift = std::mbstate_t{};
                c = static_cast<unsigned char>(byte);
            }
            *out = c;
            return 1;
        }
    }

    // history() under a name that says which library's it is.
    static constexpr auto history_fn = &::history;

    EditLine *editor = nullptr;
    History *entries = nullptr;
    std::string file;
    std::mbstate_t shift{};
    bool continuing = false;
    bool changed = false;
};

#endif

}  // namespace

std::unique_ptr<LineSource> descriptorLines(int fd, bool prompt) {
    return std::make_unique<DescriptorLines>(fd, prompt);
}

std::unique_ptr<LineSource> editedLines() {
#ifdef LINKHOST_LIBEDIT
    return std::make_unique<EditedLines>();
#else
    return nullptr;
#endif
}

std::string historyPath() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/linkhost/history";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/linkhost/history";
    return "";
}

}  // namespace linkhost

// SPDX-License-Identifier: BSD-3-Clause
// datafile.cpp: reading lists of reals from .npy and text files and writing them as .npy or raw
// float64, in large blocks, each file's errors named with what was found. Output goes to a temporary
// file beside its target and is renamed over it once complete.
#include "host/datafile.h"
#include "host/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace host {
namespace {

constexpr char npyMagic[] = "\x93NUMPY";
constexpr std::size_t npyMagicBytes = 6;
constexpr std::size_t npyAlignment = 64;     // data start at a multiple of this
constexpr std::size_t maxTokenBytes = 4096;  // of one number in a text file
constexpr std::size_t maxShownBytes = 40;    // of a word or header value, in a message
constexpr std::size_t bytesPerMiB = std::size_t{1} << 20;
constexpr std::size_t writeChunkBytes = std::size_t{8} << 20;  // between two looks at a request to end

struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string systemText(int code) { return std::strerror(code); }

void swapBytes(double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof bits);
        bits = __builtin_bswap64(bits);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
}

// A word of a file as a message shows it: printable ASCII as it is, every other byte (control
// characters, the escape that would drive a terminal, bytes beyond ASCII) as \xHH.
std::string shown(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text.substr(0, maxShownBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        }
    }
    if (text.size() > maxShownBytes) out += "...";
    return out;
}

std::string mebibytes(std::size_t count) {
    return std::to_string((count * sizeof(double) + bytesPerMiB - 1) / bytesPerMiB) + " MiB";
}

// ---- The .npy header: a Python dictionary literal ------------------------------------------------

class HeaderParser {
public:
    explicit HeaderParser(std::string_view header) : text(header) {}

    bool run(NpyHeader &out, std::string &why) {
        bool haveDescr = false, haveOrder = false, haveShape = false;
        std::string descr;
        std::string shapeText;
        std::vector<std::size_t> shape;
        blanks();
        if (!take('{')) return fail(why, "the header is no dictionary (it does not start with '{')");
        for (;;) {
            blanks();
            if (take('}')) break;
            std::string key;
            if (!quoted(key)) return fail(why, "a key of the header is no quoted string" + here());
            blanks();
            if (!take(':')) return fail(why, "':' expected after the key '" + shown(key) + "'");
            blanks();
            if (key == "descr") {
                if (haveDescr) return fail(why, "the key 'descr' stands twice");
                haveDescr = true;
                if (!quoted(descr))
                    return fail(why, "descr is no quoted type (a structured array?); float64 ('<f8') is wanted");
            } else if (key == "fortran_order") {
                if (haveOrder) return fail(why, "the key 'fortran_order' stands twice");
                haveOrder = true;
                // One dimension lays the values out alike in either order.
                if (!word("True") && !word("False")) return fail(why, "fortran_order is neither True nor False");
            } else if (key == "shape") {
                if (haveShape) return fail(why, "the key 'shape' stands twice");
                haveShape = true;
                const std::size_t start = at;
                if (!tuple(shape, why)) return false;
                shapeText = std::string(text.substr(start, at - start));
            } else {
                return fail(why, "the header holds the unknown key '" + shown(key) + "'");
            }
            blanks();
            if (take(',')) continue;
            blanks();
            if (take('}')) break;
            return fail(why, "',' or '}' expected in the header" + here());
        }
        blanks();
        if (at != text.size()) return fail(why, "text after the header's dictionary" + here());
        if (!haveDescr || !haveOrder || !haveShape)
            return fail(why, "the NumPy header lacks descr, fortran_order or shape");
        // The byte order: '<' little-endian, '>' big-endian, '=' or none the writer's own, which for
        // the files NumPy writes on the machines we run on is little-endian; then f8 or d.
        const char order = descr.empty() ? '\0' : descr[0];
        const std::string_view type =
            order == '<' || order == '>' || order == '=' ? std::string_view(descr).substr(1) : std::string_view(descr);
        if ((type != "f8" && type != "d") || order == '>') {
            return fail(why, "the array holds '" + shown(descr) + "' values; float64 ('<f8', little-endian) is wanted");
        }
        if (shape.size() != 1)
            return fail(why, "the array has shape " + shown(shapeText) + "; one dimension, (N,), is wanted");
        out.count = shape[0];
        out.swap = std::endian::native == std::endian::big;
        return true;
    }

private:
    bool fail(std::string &why, std::string reason) {
        why = std::move(reason);
        return false;
    }
    std::string here() const { return " at byte " + std::to_string(at); }
    void blanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (text.substr(at, w.size()) != w) return false;
        const std::size_t past = at + w.size();
        if (past < text.size() && (std::isalnum(static_cast<unsigned char>(text[past])) || text[past] == '_'))
            return false;
        at = past;
        return true;
    }
    // A string in single or double quotes, without escapes (NumPy's keys and types have none).
    bool quoted(std::string &out) {
        if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return false;
        const char quote = text[at];
        const std::size_t end = text.find(quote, at + 1);
        if (end == std::string_view::npos) return false;
        const std::string_view inside = text.substr(at + 1, end - at - 1);
        if (inside.find_first_of("\\\n") != std::string_view::npos) return false;
        out = std::string(inside);
        at = end + 1;
        return true;
    }
    // A tuple of non-negative integers as Python writes it: (), (3,), ( 3, ), (2, 3).
    bool tuple(std::vector<std::size_t> &out, std::string &why) {
        if (!take('(')) return fail(why, "shape is no tuple" + here());
        for (bool comma = true;;) {
            blanks();
            if (at == text.size()) return fail(why, "the header ends inside shape");
            if (take(')')) {
                if (out.size() == 1 && !comma) return fail(why, "shape (N) is no tuple; a tuple of one is (N,)");
                return true;
            }
            if (!comma) return fail(why, "',' or ')' expected in shape" + here());
            const std::size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == start) return fail(why, "a dimension of shape is no integer" + here());
            if (text[start] == '0' && at - start > 1) return fail(why, "a dimension of shape has a leading zero");
            std::size_t value = 0;
            const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + at, value);
            if (ec != std::errc() || ptr != text.data() + at)
                return fail(why, "a dimension of shape is too large: " + shown(text.substr(start, at - start)));
            out.push_back(value);
            blanks();
            comma = take(',');
        }
    }

    std::string_view text;
    std::size_t at = 0;
};

bool readExactly(std::FILE *f, void *into, std::size_t bytes) { return std::fread(into, 1, bytes, f) == bytes; }

bool readNpy(std::FILE *f, const std::string &path, RealArray &values, std::string &error, std::size_t &wanted) {
    const std::string name = path + ": ";
    unsigned char version[2];  // after the magic bytes, which the caller has read
    if (!readExactly(f, version, sizeof version)) {
        error = name + "the NumPy header is cut short";
        return false;
    }
    const int major = version[0];
    std::size_t lengthBytes = 0;
    if (major == 1)
        lengthBytes = 2;
    else if (major == 2 || major == 3)
        lengthBytes = 4;
    if (lengthBytes == 0 || version[1] != 0) {
        std::string spelled = std::to_string(major);
        if (version[1] != 0) spelled.append(".").append(std::to_string(version[1]));
        error = name + "NumPy format version " + spelled + " is not known (1.0, 2.0 and 3.0 are)";
        return false;
    }
    unsigned char b[4] = {};
    if (!readExactly(f, b, lengthBytes)) {
        error = name + "the NumPy header is cut short";
        return false;
    }
    const std::size_t headerBytes =
        b[0] | (std::size_t{b[1]} << 8) | (std::size_t{b[2]} << 16) | (std::size_t{b[3]} << 24);
    if (headerBytes > maxNpyHeaderBytes) {
        error = name + "the NumPy header is " + std::to_string(headerBytes) + " bytes long, more than " +
                std::to_string(maxNpyHeaderBytes);
        return false;
    }
    std::string header(headerBytes, '\0');
    if (!readExactly(f, header.data(), headerBytes)) {
        error = name + "the NumPy header is cut short";
        return false;
    }
    NpyHeader h;
    std::string why;
    if (!readNpyHeader(header, h, why)) {
        error = name + why;
        return false;
    }
    const std::size_t count = h.count;
    const std::string shape = "(" + std::to_string(count) + ",)";
    if (count > maxDataValues) {
        error =
            name + "the array holds " + std::to_string(count) + " values, more than " + std::to_string(maxDataValues);
        return false;
    }
    // The claim is checked against what the file holds before a byte of it is allocated.
    const std::size_t dataAt = npyMagicBytes + sizeof version + lengthBytes + headerBytes;
    struct stat st {};
    const bool regular = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t held = size > dataAt ? (size - dataAt) / sizeof(double) : 0;
        if (held < count) {
            error = name + "the data are cut short: " + std::to_string(held) + " of " + std::to_string(count) +
                    " float64 values";
            return false;
        }
        if (size - dataAt != count * sizeof(double)) {
            error = name + "there are bytes after the " + std::to_string(count) + " values of shape " + shape;
            return false;
        }
        wanted = count;
        values.resize(count);
    }
    // A file whose size cannot be seen ahead (a pipe) grows its block as its values arrive.
    std::size_t done = 0;
    while (done < count) {
        const std::size_t step = std::min(count - done, fileChunkBytes / sizeof(double));
        if (!regular) {
            wanted = done + step;
            values.resize(done + step);
        }
        const std::size_t got = std::fread(values.data() + done, sizeof(double), step, f);
        done += got;
        if (got != step) break;
    }
    if (done != count) {
        error = name + "the data are cut short: " + std::to_string(done) + " of " + std::to_string(count) +
                " float64 values";
        return false;
    }
    if (std::fgetc(f) != EOF) {
        error = name + "there are bytes after the " + std::to_string(count) + " values of shape " + shape;
        return false;
    }
    if (h.swap) swapBytes(values.data(), values.size());
    return true;
}

// ---- Text ---------------------------------------------------------------------------------------

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '\f'; }

// One number of a text file: an optional sign, then what from_chars reads whole. A value below the
// smallest double reads as the nearest one (0 or a subnormal), as in expressions; one beyond the
// largest is an error, as in expressions.
bool textNumber(const std::string &token, double &v, std::string &why) {
    std::size_t start = token[0] == '+' || token[0] == '-' ? 1 : 0;
    if (start == token.size() || token[start] == '+' || token[start] == '-') {
        why = "is not a number";
        return false;
    }
    const char *first = token.data() + (token[0] == '+' ? 1 : 0);  // from_chars takes no '+'
    const char *last = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        why = "is not a number";
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        errno = 0;
        v = std::strtod(first, nullptr);
        if (!std::isfinite(v)) {
            why = "is out of range (real number out of range)";
            return false;
        }
    }
    return true;
}

bool readText(std::FILE *f, const std::string &path, RealArray &values, std::string &error) {
    std::string chunk(fileChunkBytes, '\0');
    std::string token;  // a number that may go on in the next chunk
    long line = 1;
    long column = 0;         // of the byte being read, from 1
    bool fieldOpen = false;  // a comma was read and no value after it yet (line ends are blanks)
    bool anyValue = false;   // a value was read before
    bool comment = false;
    auto emptyField = [&]() {
        error = path + ": line " + std::to_string(line) + " at column " + std::to_string(column) +
                ": an empty field (no number between two commas, or a comma before the first number or after "
                "the last)";
        return false;
    };
    auto finishToken = [&]() {
        if (token.empty()) return true;
        fieldOpen = false;
        anyValue = true;
        double v = 0;
        std::string why;
        if (!textNumber(token, v, why)) {
            error = path + ": line " + std::to_string(line) + ": '" + shown(token) + "' " + why;
            return false;
        }
        if (values.size() >= maxDataValues) {
            error = path + ": more than " + std::to_string(maxDataValues) + " values";
            return false;
        }
        values.push_back(v);
        token.clear();
        return true;
    };
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
        for (std::size_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            ++column;
            if (c == '\n') {
                if (!finishToken()) return false;
                ++line;
                column = 0;
                comment = false;
                continue;
            }
            if (comment) continue;
            if (c == '#') {
                if (!finishToken()) return false;
                comment = true;
                continue;
            }
            if (isSeparator(c)) {
                if (!finishToken()) return false;
                if (c == ',') {
                    if (fieldOpen || !anyValue) return emptyField();
                    fieldOpen = true;
                }
                continue;
            }
            if (token.size() >= maxTokenBytes) {
                error = path + ": line " + std::to_string(line) + ": a number longer than " +
                        std::to_string(maxTokenBytes) + " characters";
                return false;
            }
            token.push_back(c);
        }
        if (got < chunk.size()) break;
    }
    if (std::ferror(f)) {
        error = path + ": " + systemText(errno);
        return false;
    }
    if (!finishToken()) return false;
    return !fieldOpen || emptyField();
}

// ---- Output -------------------------------------------------------------------------------------

#ifdef _WIN32
using ssize_t = int;
int openNew(const std::string &path) {
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int openInPlace(const std::string &path) { return ::_open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT); }
ssize_t writeSome(int fd, const char *bytes, std::size_t size) {
    return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}
int closeFile(int fd) { return ::_close(fd); }
int removeFile(const std::string &path) { return ::_unlink(path.c_str()); }
bool replaceFile(const std::string &from, const std::string &to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
}
long processNumber() { return static_cast<long>(::_getpid()); }
bool followLinks(const std::string &path, std::string &target) {
    target = path;
    return true;
}
void keepOwnerAndMode(int, const struct stat &) {}
#else
int openNew(const std::string &path) {
    constexpr mode_t everyone = 0666;  // less the umask, as any new file
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, everyone);
}
int openInPlace(const std::string &path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY); }
ssize_t writeSome(int fd, const char *bytes, std::size_t size) { return ::write(fd, bytes, size); }
int closeFile(int fd) { return ::close(fd); }
int removeFile(const std::string &path) { return ::unlink(path.c_str()); }
bool replaceFile(const std::string &from, const std::string &to) { return ::rename(from.c_str(), to.c_str()) == 0; }
long processNumber() { return static_cast<long>(::getpid()); }
// The file that a symbolic link leads to, so that the file is replaced and the link stays; a link
// that leads nowhere names the file it would lead to. False (errno ELOOP) for a loop of links, which
// would otherwise be replaced by a file.
bool followLinks(const std::string &path, std::string &target) {
    target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (char *resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
        target = resolved;
        std::free(resolved);
        return true;
    }
    if (errno == ELOOP) return false;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return true;
    link.resize(static_cast<std::size_t>(n));
    if (link[0] == '/') {
        target = link;
        return true;
    }
    const std::size_t slash = path.find_last_of('/');
    target = slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    return true;
}
// A file that replaces another keeps its permissions (a private 0600 file stays private) and, where
// the system lets us, its owner and group; a new file has the umask's mode.
void keepOwnerAndMode(int fd, const struct stat &old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not the owner: the file stays ours, and the group and others get no more than before.
    }
    ::fchmod(fd, old.st_mode & 07777);
}
#endif

// The folder part of a path with its separator ("" for a bare name), and the name.
void splitPath(const std::string &path, std::string &folder, std::string &name) {
    const std::size_t slash = path.find_last_of("/\\");
    folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file being written: a temporary one beside the target, or the target itself when it is no
// regular file. The system's reason of the first failure is kept with the step that failed.
class OutputFile {
public:
    ~OutputFile() { abandon(); }

    bool open(const std::string &path) {
        if (!followLinks(path, target)) return failed("cannot write " + path);
        struct stat st {};
        const bool exists = ::stat(target.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            inPlace = true;
            fd = openInPlace(target);
            return fd >= 0 || failed("cannot write " + path);
        }
        std::string folder, name;
        splitPath(target, folder, name);
        static std::atomic<unsigned> serial{0};
        constexpr int attempts = 100;
        for (int k = 0; k < attempts; ++k) {
            temporary = folder + "." + name + "." + std::to_string(processNumber()) + "-" +
                        std::to_string(serial.fetch_add(1)) + ".tmp";
            fd = openNew(temporary);
            if (fd >= 0) {
                if (exists) keepOwnerAndMode(fd, st);
                return true;
            }
            if (errno != EEXIST) break;
        }
        temporary.clear();
        return failed("cannot write " + path);
    }

    bool write(const void *data, std::size_t size, const std::string &path) {
        const char *bytes = static_cast<const char *>(data);
        while (size > 0) {
            if (stopRequest() != 0) {  // Ctrl-C: the temporary file goes, the target stays as it was
                errno = EINTR;
                return failed("cannot write " + path);
            }
            const ssize_t n = writeSome(fd, bytes, std::min(size, writeChunkBytes));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                return failed("cannot write " + path);
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool commit(const std::string &path) {
        const int rc = closeFile(fd);
        fd = -1;
        if (rc != 0) return failed("cannot write " + path);
        if (inPlace) return true;
        if (!replaceFile(temporary, target)) return failed("cannot put " + path + " in place");
        temporary.clear();
        return true;
    }

    const std::string &error() const { return text; }

private:
    bool failed(const std::string &what) {
        const int code = errno;  // before anything else can change it
        text = what + ": " + systemText(code);
        abandon();
        return false;
    }
    // Only the temporary file is ever removed.
    void abandon() {
        if (fd >= 0) closeFile(fd);
        fd = -1;
        if (!temporary.empty()) removeFile(temporary);
        temporary.clear();
    }

    std::string target;
    std::string temporary;
    std::string text;
    int fd = -1;
    bool inPlace = false;
};

// The NumPy header of shape (count,), float64 little-endian, padded so that the data start at a
// multiple of npyAlignment: magic, version 1.0, length, dictionary.
std::string npyHeader(std::size_t count) {
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
    const std::size_t fixed = npyMagicBytes + 4;  // magic, version, header length
    const std::size_t padded = (fixed + header.size() + 1 + npyAlignment - 1) / npyAlignment * npyAlignment;
    header.append(padded - fixed - header.size() - 1, ' ');
    header.push_back('\n');
    std::string out(npyMagic, npyMagicBytes);
    out += static_cast<char>(1);
    out += static_cast<char>(0);
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>(header.size() >> 8);
    return out + header;
}

}  // namespace

bool isNpyName(const std::string &path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".npy") == 0; }

bool readNpyHeader(std::string_view text, NpyHeader &header, std::string &why) {
    return HeaderParser(text).run(header, why);
}

bool readRealFile(const std::string &path, RealArray &values, std::string &error, ReadFailure *failure) {
    values.clear();
    if (failure != nullptr) *failure = ReadFailure::file;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = path + ": " + systemText(errno);
        return false;
    }
    std::size_t wanted = 0;  // values asked for, for the message when memory runs out
    try {
        char magic[npyMagicBytes] = {};
        const std::size_t got = std::fread(magic, 1, sizeof magic, f.get());
        const bool npy = got == npyMagicBytes && std::memcmp(magic, npyMagic, npyMagicBytes) == 0;
        bool ok = false;
        if (npy) {
            ok = readNpy(f.get(), path, values, error, wanted);
        } else if (isNpyName(path)) {
            error = path + ": not a NumPy file (it does not start with the NumPy magic bytes)";
        } else {
            std::rewind(f.get());
            ok = readText(f.get(), path, values, error);
        }
        if (ok && failure != nullptr) *failure = ReadFailure::none;
        if (!ok) RealArray().swap(values);
        return ok;
    } catch (const std::bad_alloc &) {
        wanted = std::max(wanted, values.size());
        RealArray().swap(values);
        error = path + ": out of memory for its values" +
                (wanted > 0 ? " (" + std::to_string(wanted) + " reals, " + mebibytes(wanted) + ")" : std::string());
        if (failure != nullptr) *failure = ReadFailure::memory;
        return false;
    }
}

bool writeRealFile(const std::string &path, const double *values, std::size_t count, std::string &error) {
    OutputFile file;
    bool ok = file.open(path);
    if (ok && isNpyName(path)) {
        const std::string header = npyHeader(count);
        ok = file.write(header.data(), header.size(), path);
    }
    if constexpr (std::endian::native == std::endian::big) {
        RealArray chunk;
        for (std::size_t done = 0; ok && done < count;) {
            const std::size_t step = std::min(count - done, fileChunkBytes / sizeof(double));
            chunk.assign(values + done, values + done + step);
            swapBytes(chunk.data(), step);
            ok = file.write(chunk.data(), step * sizeof(double), path);
            done += step;
        }
    } else if (ok && count > 0) {
        ok = file.write(values, count * sizeof(double), path);
    }
    if (ok) ok = file.commit(path);
    if (!ok) error = file.error();
    return ok;
}

}  // namespace host

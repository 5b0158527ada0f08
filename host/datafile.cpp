// SPDX-License-Identifier: BSD-3-Clause
// datafile.cpp: reading lists of reals from .npy and text files and writing them as .npy or raw
// float64, in large blocks, each file's errors named with what was found.
#include "host/datafile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace host {
namespace {

constexpr char npyMagic[] = "\x93NUMPY";
constexpr std::size_t npyMagicBytes = 6;
constexpr std::size_t npyAlignment = 64;     // data start at a multiple of this
constexpr std::size_t maxTokenBytes = 4096;  // of one number in a text file

struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string systemText() { return std::strerror(errno); }

void swapBytes(double *values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof bits);
        bits = __builtin_bswap64(bits);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
}

// The value of key in a NumPy header dictionary ({'descr': '<f8', 'fortran_order': False, 'shape': (3,), }),
// as its text; empty when the key is missing.
std::string headerValue(const std::string &header, const std::string &key) {
    const std::size_t k = header.find("'" + key + "'");
    if (k == std::string::npos) return "";
    std::size_t at = header.find(':', k);
    if (at == std::string::npos) return "";
    ++at;
    while (at < header.size() && header[at] == ' ') ++at;
    if (at >= header.size()) return "";
    const char open = header[at];
    const char close = open == '(' ? ')' : open == '\'' ? '\'' : ',';
    const std::size_t end = header.find(close, at + 1);
    if (end == std::string::npos) return "";
    return header.substr(at, end - at + (close == ',' ? 0 : 1));
}

bool readNpy(std::FILE *f, const std::string &path, RealArray &values, std::string &error) {
    const std::string name = path + ": ";
    unsigned char version[2];  // after the magic bytes, which the caller has read
    if (std::fread(version, 1, sizeof version, f) != sizeof version) {
        error = name + "the NumPy header is cut short";
        return false;
    }
    const int major = version[0];
    std::size_t headerBytes = 0;
    if (major == 1) {
        unsigned char b[2];
        if (std::fread(b, 1, 2, f) != 2) {
            error = name + "the NumPy header is cut short";
            return false;
        }
        headerBytes = b[0] | (std::size_t{b[1]} << 8);
    } else if (major == 2 || major == 3) {
        unsigned char b[4];
        if (std::fread(b, 1, 4, f) != 4) {
            error = name + "the NumPy header is cut short";
            return false;
        }
        headerBytes = b[0] | (std::size_t{b[1]} << 8) | (std::size_t{b[2]} << 16) | (std::size_t{b[3]} << 24);
    } else {
        error = name + "NumPy format version " + std::to_string(major) + " is not known (1, 2 and 3 are)";
        return false;
    }
    if (headerBytes > maxNpyHeaderBytes) {
        error = name + "the NumPy header is " + std::to_string(headerBytes) + " bytes long, more than " +
                std::to_string(maxNpyHeaderBytes);
        return false;
    }
    std::string header(headerBytes, '\0');
    if (std::fread(header.data(), 1, headerBytes, f) != headerBytes) {
        error = name + "the NumPy header is cut short";
        return false;
    }
    const std::string descr = headerValue(header, "descr");
    const std::string order = headerValue(header, "fortran_order");
    const std::string shape = headerValue(header, "shape");
    if (descr.empty() || order.empty() || shape.empty()) {
        error = name + "the NumPy header lacks descr, fortran_order or shape";
        return false;
    }
    if (descr != "'<f8'") {
        error = name + "the array holds " + descr + " values; float64 ('<f8', little-endian) is wanted";
        return false;
    }
    // shape: "(N,)" for one dimension.
    std::size_t count = 0;
    const std::string inner = shape.substr(1, shape.size() - 2);
    const std::size_t comma = inner.find(',');
    const bool oneDimension =
        comma != std::string::npos && inner.find_first_not_of(' ', comma + 1) == std::string::npos;
    const auto [ptr, ec] = std::from_chars(inner.data(), inner.data() + (oneDimension ? comma : 0), count);
    if (!oneDimension || ec != std::errc() || ptr != inner.data() + comma) {
        error = name + "the array has shape " + shape + "; one dimension, (N,), is wanted";
        return false;
    }
    // fortran_order does not matter for one dimension: both orders lay the values out alike.
    if (count > maxDataValues) {
        error =
            name + "the array holds " + std::to_string(count) + " values, more than " + std::to_string(maxDataValues);
        return false;
    }
    values.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t step = std::min(count - done, fileChunkBytes / sizeof(double));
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
    if constexpr (std::endian::native == std::endian::big) swapBytes(values.data(), values.size());
    return true;
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '\f'; }

bool readText(std::FILE *f, const std::string &path, RealArray &values, std::string &error) {
    std::string chunk(fileChunkBytes, '\0');
    std::string token;  // a number that may go on in the next chunk
    long line = 1;
    bool comment = false;
    auto finishToken = [&]() {
        if (token.empty()) return true;
        double v = 0;
        const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc::result_out_of_range && ptr == token.data() + token.size()) {
            v = std::strtod(token.c_str(), nullptr);  // below the smallest double: 0 or a subnormal
        } else if (ec != std::errc() || ptr != token.data() + token.size()) {
            error = path + ": line " + std::to_string(line) + ": '" + token.substr(0, 40) + "' is not a number";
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
            if (c == '\n') {
                if (!finishToken()) return false;
                ++line;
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
                continue;
            }
            if (token.size() >= maxTokenBytes) {
                error = path + ": line " + std::to_string(line) + ": a number longer than " +
                        std::to_string(maxTokenBytes) + " characters";
                return false;
            }
            // from_chars takes no leading '+'.
            if (!(c == '+' && token.empty())) token.push_back(c);
        }
        if (got < chunk.size()) break;
    }
    if (std::ferror(f)) {
        error = path + ": " + systemText();
        return false;
    }
    return finishToken();
}

}  // namespace

bool isNpyName(const std::string &path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".npy") == 0; }

bool readRealFile(const std::string &path, RealArray &values, std::string &error) {
    values.clear();
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = path + ": " + systemText();
        return false;
    }
    char magic[npyMagicBytes] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, f.get());
    const bool npy = got == npyMagicBytes && std::memcmp(magic, npyMagic, npyMagicBytes) == 0;
    if (npy) {
        return readNpy(f.get(), path, values, error);
    }
    if (isNpyName(path)) {
        error = path + ": not a NumPy file (it does not start with the NumPy magic bytes)";
        return false;
    }
    std::rewind(f.get());
    return readText(f.get(), path, values, error);
}

bool writeRealFile(const std::string &path, const double *values, std::size_t count, std::string &error) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        error = "cannot write " + path + ": " + systemText();
        return false;
    }
    bool ok = true;
    if (isNpyName(path)) {
        std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
        const std::size_t fixed = npyMagicBytes + 4;  // magic, version, header length
        const std::size_t padded = (fixed + header.size() + 1 + npyAlignment - 1) / npyAlignment * npyAlignment;
        header.append(padded - fixed - header.size() - 1, ' ');
        header.push_back('\n');
        const unsigned char lead[] = {1, 0, static_cast<unsigned char>(header.size() & 0xff),
                                      static_cast<unsigned char>(header.size() >> 8)};
        ok = std::fwrite(npyMagic, 1, npyMagicBytes, f.get()) == npyMagicBytes &&
             std::fwrite(lead, 1, sizeof lead, f.get()) == sizeof lead &&
             std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
    }
    if constexpr (std::endian::native == std::endian::big) {
        RealArray chunk;
        for (std::size_t done = 0; ok && done < count;) {
            const std::size_t step = std::min(count - done, fileChunkBytes / sizeof(double));
            chunk.assign(values + done, values + done + step);
            swapBytes(chunk.data(), step);
            ok = std::fwrite(chunk.data(), sizeof(double), step, f.get()) == step;
            done += step;
        }
    } else if (ok && count > 0) {
        ok = std::fwrite(values, sizeof(double), count, f.get()) == count;
    }
    const int savedErrno = errno;
    std::FILE *raw = f.release();
    if (std::fclose(raw) != 0) ok = false;
    if (!ok) {
        errno = savedErrno != 0 ? savedErrno : errno;
        error = "cannot write " + path + ": " + systemText();
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace host

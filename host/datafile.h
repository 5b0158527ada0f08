// SPDX-License-Identifier: BSD-3-Clause
// datafile.h: lists of reals in files: read from a NumPy .npy file (float64, little-endian, C order,
// one dimension) or from text, and written as .npy or as raw little-endian float64. Values go
// straight between the file and one block, never through the expression parser.
#pragma once

#include <cstddef>
#include <string>

#include "host/expr.h"

namespace host {

// The largest header of an .npy file that is read, and the block of a file read or written at once.
constexpr std::size_t maxNpyHeaderBytes = std::size_t{1} << 16;
constexpr std::size_t fileChunkBytes = std::size_t{1} << 20;
// The most values that one data file may hold (as many as one packed list on the link).
constexpr std::size_t maxDataValues = linkMaxListLength;

// Whether a file name says NumPy (ends in .npy).
bool isNpyName(const std::string &path);

// Why a data file could not be read: the file itself, or the memory for its values.
enum class ReadFailure { none, file, memory };

// Reads the reals of PATH: .npy when the file starts with the NumPy magic bytes, else text (numbers
// separated by white space or commas; # starts a comment to the end of the line; integers read as
// reals; one sign at most; a number beyond the largest double is an error). The header of an .npy
// file is read as the dictionary it is (descr, fortran_order and shape, once each); the count it
// claims is checked against the file's size before anything is allocated. False and a text that
// names the file and says what was found; failure (when given) says whether memory ran out.
bool readRealFile(const std::string &path, RealArray &values, std::string &error, ReadFailure *failure = nullptr);

// What an .npy header holds, as readNpyHeader finds it in the header's text (the bytes after the
// length field).
struct NpyHeader {
    std::size_t count = 0;  // of float64 values, one dimension
    bool swap = false;      // the values are stored in the other byte order than this machine's
};
// Parses the dictionary of an .npy header: keys once each, the values that NumPy writes and reads
// ('<f8', '=f8', '<d', either quote, blanks, a trailing comma, (3,) or ( 3,)); false with the reason.
bool readNpyHeader(std::string_view text, NpyHeader &header, std::string &why);

// Writes count reals to PATH: an .npy file of shape (count,) when isNpyName, else raw little-endian
// float64. A regular file (or a new one) is written to a temporary file beside it and renamed over
// it once complete, so that a failed write leaves the file as it was; a target that is no regular
// file (a device, a FIFO) is written in place and never removed. A symbolic link is followed. False
// and a text (the system's reason for the failing step) on failure.
bool writeRealFile(const std::string &path, const double *values, std::size_t count, std::string &error);

}  // namespace host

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

// Reads the reals of PATH: .npy when the file starts with the NumPy magic bytes, else text (numbers
// separated by white space or commas; # starts a comment to the end of the line; integers read as
// reals). False and a text that names the file and says what was found.
bool readRealFile(const std::string &path, RealArray &values, std::string &error);

// Writes count reals to PATH: an .npy file of shape (count,) when isNpyName, else raw little-endian
// float64. False and a text on failure (a partly written file is removed).
bool writeRealFile(const std::string &path, const double *values, std::size_t count, std::string &error);

}  // namespace host

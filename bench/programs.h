// SPDX-License-Identifier: BSD-3-Clause
// programs.h: where the benchmark tools find the link programs: beside themselves, in the build's
// bin/ (or an installation's), whatever the current folder.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

namespace perf {

constexpr std::size_t selfPathBytes = 4096;  // the tool's own path

// The path of `program` in the tool's own folder; the bare name when the tool cannot say where it is.
inline std::string programPath(const char *program) {
    char self[selfPathBytes];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return program;
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/') + 1) + program;
}

}  // namespace perf

// SPDX-License-Identifier: BSD-3-Clause
// harness_serve.cpp: the default child body of the scripted host: the frame's link service.
#include "frame/frame.h"
#include "tests/frame/harness.h"

namespace frametest {

int serveBody(std::vector<char *> &linkArguments) {
    return serveLink(linkArguments.data(), linkArguments.data() + linkArguments.size());
}

}  // namespace frametest

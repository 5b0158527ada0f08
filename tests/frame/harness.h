// SPDX-License-Identifier: BSD-3-Clause
// harness.h: a scripted host for the frame's tests, built from the link library's host-side
// operations. The frame runs in a forked child (its globals are process-wide, so every scenario
// gets a fresh process) on one end of a socket pair; the test plays the host on the other end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ml32i2.h"

namespace frametest {

constexpr int childLimitSeconds = 60;  // a child that hangs is ended by an alarm, not waited for
constexpr int exitWaitMs = 30000;      // how long the host waits for a child to end
constexpr int maxReadDepth = 64;       // nesting that readExpr follows

// The child's body: gets the link arguments of its end, gives the exit value.
using ChildBody = std::function<int(std::vector<char *> &linkArguments)>;

class Child {
public:
    // Forks; the child runs body and ends with its result. With connect set, the host side
    // completes the handshake before returning.
    explicit Child(ChildBody body, bool connect = true);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    MLLink link() const { return hostLink; }
    MLEnvironment environment() const { return env; }
    // The child's exit value (128 + signal), or -1 when it did not end in time.
    int waitExit();
    // What the child wrote to its standard error.
    std::string errorOutput();
    void closeLink();

private:
    MLEnvironment env = nullptr;
    MLLink hostLink = nullptr;
    long pid = -1;
    int errorPipe = -1;
    int exitValue = -1;
    bool waited = false;
};

// The default body: serveLink on the link arguments.
int serveBody(std::vector<char *> &linkArguments);

// Reads the next expression from the link in a plain syntax: heads with brackets, reals with 17
// digits, strings in quotes, packed real lists as List[...]. Empty on a failure.
std::string readExpr(MLLink link, int depth = 0);
// Reads the installation, one expression per entry, up to and including the symbol End.
std::vector<std::string> readInstallation(MLLink link);

// Sends a call packet: row, then List[...] of the given reals lists and reals, as built by put.
bool sendCall(MLLink link, int row, const std::function<void(MLLink)> &putArguments);
// Reads a reply packet: its kind and expression.
struct Reply {
    int kind = ML_PACKET_NONE;
    std::string expr;
};
Reply readReply(MLLink link);
// Reads a reply that must be a real list; empty (and ok false) otherwise.
bool readRealReply(MLLink link, std::vector<double> &values);

// A text of reals as readExpr prints them.
std::string realText(double value);
std::string listText(const std::vector<double> &values);

}  // namespace frametest

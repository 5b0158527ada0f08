// SPDX-License-Identifier: BSD-3-Clause
// dying_server: a link program that installs like toeplitz_inverse and then dies in the middle of
// its first answer, for the tests of a host that must survive its program.
// Usage: dying_server exit|kill LINK-ARGUMENTS. It sends the head of a long list and two reals,
// flushes them, and then ends with exit value 3 (exit) or by SIGKILL (kill).
// dying_server leak: loses a block and returns 0 at once, for the sanitizer stage's check that a
// leak in a launched program fails the run.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ml32i2.h"

namespace {

constexpr int claimedElements = 1000;  // the list that is never finished
constexpr int dyingExitValue = 3;
constexpr std::size_t leakedBytes = 4096;
void *volatile lostBlock = nullptr;  // the only reference to the leaked block, then cleared

int install(MLLink link) {
    static const char usage[] = "Trench::usage = \"TrenchM[r,EPS] - dies in its answer\"";
    MLPutFunction(link, "DefineExternal", 3);
    MLPutString(link, "TrenchM[r_List,EPS_Real]");
    MLPutString(link, "{ r,EPS }");
    MLPutInteger(link, 0);
    MLPutString(link, usage);
    MLPutSymbol(link, "End");
    return MLError(link) == ML_OK && MLFlush(link);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "leak") == 0) {
        lostBlock = std::malloc(leakedBytes);
        lostBlock = nullptr;
        return 0;
    }
    const bool bySignal = std::strcmp(argv[1], "kill") == 0;
    MLEnvironment environment = MLInitialize(nullptr);
    int error = 0;
    MLLink link = environment ? MLOpenArgv(environment, argv + 2, argv + argc, &error) : nullptr;
    if (link == nullptr || !MLConnect(link) || !install(link)) return 1;
    if (MLNextPacket(link) != ML_PACKET_CALL || !MLNewPacket(link)) return 1;
    MLPutFunction(link, "List", claimedElements);
    MLPutDouble(link, 1.0);
    MLPutDouble(link, 2.0);
    MLFlush(link);
    if (bySignal) kill(getpid(), SIGKILL);
    _exit(dyingExitValue);
}

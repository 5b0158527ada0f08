// SPDX-License-Identifier: BSD-3-Clause
// startup.cpp: the platform start-up code off Windows: joins the program's arguments into one
// command line, as the desktop hands it over, and calls WinMain with it; the process ends with
// WinMain's result. SIGINT, SIGTERM and SIGHUP become a close of the icon window.
// Nothing else lives here, so that a test program with its own main never pulls this file in.
#include <cstdio>

#include "ml32i2_cmdline.h"
#include "platform/desktop/desktop.h"

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

namespace {
// Room for the quoted command line: well above what the link library's splitter takes.
constexpr int commandLineBytes = 8192;
constexpr int startFailed = 1;
}  // namespace

int main(int argc, char **argv) {
    desktopCatchEndRequests();
    static char commandLine[commandLineBytes];
    const int count = argc > 1 ? argc - 1 : 0;
    if (MLQuoteArguments(argv + 1, count, commandLine, commandLineBytes) < 0) {
        std::fprintf(stderr, "%s: the command line is too long\n", argc > 0 ? argv[0] : "program");
        return startFailed;
    }
    return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);
}

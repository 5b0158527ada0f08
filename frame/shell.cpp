// SPDX-License-Identifier: BSD-3-Clause
// shell.cpp: the desktop side of a link program: the entry point, which splits the command line,
// answers --help and --version, makes the minimised icon window and serves the link, and the icon
// window's procedure, whose close ends serving and which refuses to be restored.
#include <cstdio>
#include <cstring>

#include "ml32i2_cmdline.h"

#include "core/toeplitz.h"
#include "frame/frame.h"

namespace {

constexpr char iconClassName[] = "mprepIcon";
constexpr char iconName[] = "MLIcon";
constexpr char linkModuleName[] = "ml32i2";
constexpr int argumentSlots = ML_SCAN_MAX_ARGUMENTS;  // 32
constexpr int argumentBytes = ML_SCAN_BUFFER_BYTES;   // 512
constexpr int alertBytes = 160;                       // the text of the command-line alert

// Writes a help text with each LINK_STATUS(k) in it replaced by the core's text of status k, so
// that the programs' help and manual pages say what toeplitzStatusString says.
void printHelp(const char *text) {
    const std::size_t markerLength = std::strlen(LINK_STATUS_MARKER);
    for (const char *p = text; *p != '\0';) {
        const char *marker = std::strstr(p, LINK_STATUS_MARKER);
        if (marker == nullptr || marker[markerLength] < '0' || marker[markerLength] > '9') {
            const std::size_t plain = marker == nullptr ? std::strlen(p) : static_cast<std::size_t>(marker - p) + 1;
            std::fwrite(p, 1, plain, stdout);
            p += plain;
            continue;
        }
        std::fwrite(p, 1, static_cast<std::size_t>(marker - p), stdout);
        std::fputs(toeplitzStatusString(marker[markerLength] - '0'), stdout);
        p = marker + markerLength + 1;
    }
}

void registerIconClass(HINSTANCE instance, HMODULE linkModule) {
    WNDCLASSA windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = iconWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = linkModule ? LoadIconA(linkModule, iconName) : LoadIconA(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = iconClassName;
    RegisterClassA(&windowClass);
}

// --help and --version, alone or first on the command line, where no link argument can stand.
bool answerInformation(int count, char **arguments) {
    if (count < 1) return false;
    const bool help = std::strcmp(arguments[0], "--help") == 0;
    if (!help && std::strcmp(arguments[0], "--version") != 0) return false;
#ifdef _WIN32
    // A desktop program has no console of its own: write to the one of the command that started it,
    // unless its output is redirected.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stdout);
#endif
    if (help)
        printHelp(programHelp);
    else
        std::printf("%s %s\n", programName, TOEPLITZ_LINK_VERSION);
    std::fflush(stdout);
    return true;
}

}  // namespace

void baseName(const char *path, char *base) {
    const char *start = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '\\' || *p == '/') start = p + 1;
    }
    std::size_t length = std::strcspn(start, ".");
    if (length > static_cast<std::size_t>(pathBytes - 1)) length = pathBytes - 1;
    std::memcpy(base, start, length);
    base[length] = '\0';
}

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    char *arguments[argumentSlots] = {};
    char **pastLast = arguments + argumentSlots;
    char buffer[argumentBytes];
    char *text = buffer;
    char *line = commandLine;
    const int stored = MLScanString(arguments, &pastLast, &line, &text);
    const int count = static_cast<int>(pastLast - arguments);
    if (answerInformation(count, arguments)) return exitDone;
    // Arguments that did not fit are not silently dropped: the link arguments may be among them.
    const int found = MLCountArguments(commandLine);
    if (stored < found) {
        char message[alertBytes];
        std::snprintf(message, sizeof message,
                      "command line too long: %d arguments, of which %d fit (at most %d arguments in %d bytes "
                      "are kept)",
                      found, stored, argumentSlots, argumentBytes);
        MLAlert(nullptr, message);
        return exitFailed;
    }
    if (!initIconWindow(instance, showCommand)) return exitFailed;
    return linkMain(count, arguments);
}

HWND initIconWindow(HINSTANCE instance, int showCommand) {
    if (showCommand == 0) return nullptr;
    const HMODULE linkModule = GetModuleHandleA(linkModuleName);
    char path[pathBytes] = {};
    GetModuleFileNameA(instance, path, pathBytes);
    path[pathBytes - 1] = '\0';  // a cut path need not end in a NUL
    char base[pathBytes];
    baseName(path, base);
    registerIconClass(instance, linkModule);
    iconWindow = CreateWindowExA(0, iconClassName, base, WS_MINIMIZE | WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (!iconWindow) return nullptr;
    ShowWindow(iconWindow, SW_MINIMIZE);
    UpdateWindow(iconWindow);
    return iconWindow;
}

LRESULT CALLBACK iconWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE: linkDone = 1; return DefWindowProcA(window, message, wParam, lParam);
    case WM_QUERYOPEN: return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
    }
}

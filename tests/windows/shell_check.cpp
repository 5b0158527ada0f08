// SPDX-License-Identifier: BSD-3-Clause
// shell_check.cpp: checks a link program's desktop shell on Windows from outside, as a small host.
// It starts the program itself (CreateProcess, with the show command it chooses), serves as the
// program's host over TCP on loopback through the link library, and looks at the program's windows:
//   shell_check window PROGRAM.exe   the icon window: title, minimised, restore refused, close ends 0
//   shell_check hidden PROGRAM.exe   show command 0: exit value 1 at once, no connection made
//   shell_check alert PROGRAM.exe    a link that cannot be opened: one alert with the library's text
// Prints one line per check and a closing "N passed, N failed"; the exit value is 0 when all passed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ml32i2.h"

namespace {

// Time limits, generous for a loaded machine under Wine.
constexpr DWORD startLimitMs = 60000;       // from CreateProcess to the end of the installation
constexpr DWORD exitLimitMs = 30000;        // from the request that ends a program to its exit
constexpr DWORD replyLimitMs = 10000;       // a message sent to the program's window
constexpr DWORD pollStepMs = 20;            // step of a wait for a window of another process
constexpr int maxExpressionDepth = 64;      // nesting of an installation expression
constexpr int titleBytes = 256;             // a window text read back
constexpr int maxInstallItems = 64;         // expressions before the symbol End
constexpr int commandLineBytes = 512;       // link arguments split by the library
constexpr std::size_t maxBaseInTitle = 61;  // title characters before "(" and the link's name
constexpr int showHidden = 0;               // SW_HIDE: the show command that must end the program

int passed = 0;
int failed = 0;

void check(bool ok, const std::string &what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? passed : failed) += 1;
}

std::string programBaseName(const std::string &path) {
    std::size_t slash = path.find_last_of("\\/");
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = file.find('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

// The icon window's title: the base name as the window holds it (at most 61 characters), "(", as
// much of the link's name as keeps the whole within 63 characters, and ")".
std::string expectedTitle(const std::string &base, const std::string &linkName) {
    const std::size_t kept = std::min(base.size(), maxBaseInTitle);
    return base.substr(0, kept) + "(" + linkName.substr(0, maxBaseInTitle - kept) + ")";
}

// ---- The program as a process ------------------------------------------------------------------

struct Child {
    PROCESS_INFORMATION info{};
    bool started = false;
};

Child startProgram(const std::string &program, const std::string &linkArguments, int showCommand) {
    Child child;
    std::string line = "\"" + program + "\" " + linkArguments;
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(showCommand);
    child.started = CreateProcessA(program.c_str(), text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &child.info) != 0;
    if (!child.started) std::printf("     cannot start %s (error %lu)\n", program.c_str(), GetLastError());
    return child;
}

// The exit value of the child within the limit, or -1 when it is still running (it is then ended).
long awaitExit(Child &child, DWORD limitMs) {
    if (!child.started) return -1;
    DWORD code = 0;
    long result = -1;
    if (WaitForSingleObject(child.info.hProcess, limitMs) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(child.info.hProcess, &code))
        result = static_cast<long>(code);
    else if (TerminateProcess(child.info.hProcess, 99))
        WaitForSingleObject(child.info.hProcess, exitLimitMs);
    CloseHandle(child.info.hThread);
    CloseHandle(child.info.hProcess);
    child.started = false;
    return result;
}

bool stillRunning(const Child &child) {
    return child.started && WaitForSingleObject(child.info.hProcess, 0) == WAIT_TIMEOUT;
}

// ---- Windows of the program --------------------------------------------------------------------

struct WindowSearch {
    DWORD pid;
    const char *className;
    HWND found;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM data) {
    WindowSearch *search = reinterpret_cast<WindowSearch *>(data);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char name[titleBytes] = "";
    GetClassNameA(window, name, titleBytes);
    if (pid == search->pid && std::strcmp(name, search->className) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND findWindowOf(DWORD pid, const char *className) {
    WindowSearch search{pid, className, nullptr};
    EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Another process's windows announce themselves by no event that we can wait on, so this polls,
// under a deadline, and gives up at once when the process has ended.
HWND awaitWindowOf(const Child &child, const char *className, DWORD limitMs) {
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    for (;;) {
        HWND w = findWindowOf(child.info.dwProcessId, className);
        if (w != nullptr || !stillRunning(child) || GetTickCount64() >= deadline) return w;
        Sleep(pollStepMs);
    }
}

std::string windowText(HWND window) {
    char text[titleBytes] = "";
    DWORD_PTR length = 0;
    // WM_GETTEXT through SendMessageTimeout, so that a program that stopped pumping cannot hang us.
    if (!SendMessageTimeoutA(window, WM_GETTEXT, titleBytes, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                             replyLimitMs, &length))
        return "<no answer>";
    return text;
}

BOOL CALLBACK collectStaticText(HWND window, LPARAM data) {
    char name[titleBytes] = "";
    GetClassNameA(window, name, titleBytes);
    if (_stricmp(name, "Static") == 0) {
        std::string text = windowText(window);
        std::string *out = reinterpret_cast<std::string *>(data);
        if (!text.empty() && text.size() > out->size()) *out = text;
    }
    return TRUE;
}

// The message of a message box: the longest text among its static controls (the icon has none).
// The box exists before its controls do, so this waits, under a deadline, until it shows a text.
std::string messageBoxText(const Child &child, HWND box, DWORD limitMs) {
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    for (;;) {
        std::string text;
        if (IsWindowVisible(box)) EnumChildWindows(box, collectStaticText, reinterpret_cast<LPARAM>(&text));
        if (!text.empty() || !stillRunning(child) || GetTickCount64() >= deadline) return text;
        Sleep(pollStepMs);
    }
}

// ---- The host's end of the link ----------------------------------------------------------------

struct HostLink {
    MLEnvironment environment = nullptr;
    MLLink link = nullptr;
    int port = 0;
};

const Child *watchedChild = nullptr;
ULONGLONG waitDeadline = 0;

// Abandons a wait on the link when the time is up or the program has ended.
int hostYield(MLLink, void *) {
    if (GetTickCount64() >= waitDeadline) return 1;
    return watchedChild != nullptr && !stillRunning(*watchedChild) ? 1 : 0;
}

bool openListener(HostLink &host) {
    host.environment = MLInitialize(nullptr);
    if (host.environment == nullptr) return false;
    char mode[] = "-linkmode", listen[] = "listen", protocol[] = "-linkprotocol", tcp[] = "tcp";
    char name[] = "-linkname", port[] = "127.0.0.1:0";
    char *argv[] = {mode, listen, protocol, tcp, name, port};
    int error = 0;
    host.link = MLOpenArgv(host.environment, argv, argv + 6, &error);
    if (host.link == nullptr) {
        std::printf("     cannot listen: %s\n", MLErrorString(host.environment, error));
        return false;
    }
    host.port = MLLinkPort(host.link);
    MLSetYieldFunction(host.link, MLCreateYieldFunction(host.environment, hostYield, nullptr));
    return host.port != 0;
}

void closeHost(HostLink &host) {
    if (host.link != nullptr) MLClose(host.link);
    if (host.environment != nullptr) MLDeinitialize(host.environment);
    host = HostLink{};
}

// Reads one expression of any shape; sets isEnd when it is the symbol End.
bool skipExpression(MLLink link, int depth, bool &isEnd) {
    isEnd = false;
    if (depth > maxExpressionDepth) return false;
    switch (MLGetNext(link)) {
    case ML_TYPE_FUNCTION: {
        const char *head = nullptr;
        int count = 0;
        if (!MLGetFunction(link, &head, &count)) return false;
        MLReleaseFunction(link, head);
        bool inner = false;
        for (int i = 0; i < count; ++i)
            if (!skipExpression(link, depth + 1, inner)) return false;
        return true;
    }
    case ML_TYPE_INTEGER: {
        int value = 0;
        return MLGetInteger(link, &value) != 0;
    }
    case ML_TYPE_REAL: {
        double value = 0;
        return MLGetDouble(link, &value) != 0;
    }
    case ML_TYPE_REAL_LIST: {
        double *data = nullptr;
        int count = 0;
        if (!MLGetRealList(link, &data, &count)) return false;
        MLDisownRealList(link, data, count);
        return true;
    }
    case ML_TYPE_STRING: {
        const char *text = nullptr;
        if (!MLGetString(link, &text, nullptr)) return false;
        MLReleaseString(link, text);
        return true;
    }
    case ML_TYPE_SYMBOL: {
        const char *name = nullptr;
        if (!MLGetSymbol(link, &name)) return false;
        isEnd = std::strcmp(name, "End") == 0;
        MLReleaseSymbol(link, name);
        return true;
    }
    default: return false;
    }
}

// Accepts the program's connection and reads its installation up to the symbol End.
bool acceptInstallation(HostLink &host, const Child &child) {
    watchedChild = &child;
    waitDeadline = GetTickCount64() + startLimitMs;
    if (!MLConnect(host.link)) return false;
    for (int item = 0; item < maxInstallItems; ++item) {
        bool isEnd = false;
        if (!skipExpression(host.link, 0, isEnd)) return false;
        if (isEnd) return true;
    }
    return false;
}

// ---- The checks --------------------------------------------------------------------------------

// A request to restore the window, sent the ways a user or another program would.
struct RestoreRequest {
    const char *name;
    void (*send)(HWND);
};

void restoreBySystemCommand(HWND w) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(w, WM_SYSCOMMAND, SC_RESTORE, 0, SMTO_ABORTIFHUNG, replyLimitMs, &ignored);
}
void restoreByShowWindow(HWND w) { ShowWindow(w, SW_RESTORE); }
void restoreByOpenIcon(HWND w) { OpenIcon(w); }

const RestoreRequest restoreRequests[] = {
    {"WM_SYSCOMMAND SC_RESTORE", restoreBySystemCommand},
    {"ShowWindow SW_RESTORE", restoreByShowWindow},
    {"OpenIcon", restoreByOpenIcon},
};

void checkIconWindow(const std::string &program, int showCommand) {
    const std::string label = " (show command " + std::to_string(showCommand) + ")";
    HostLink host;
    if (!openListener(host)) {
        check(false, "host listens on loopback" + label);
        closeHost(host);
        return;
    }
    const std::string linkName = "127.0.0.1:" + std::to_string(host.port);
    Child child = startProgram(program, "-linkmode connect -linkprotocol tcp -linkname " + linkName, showCommand);
    const bool installed = child.started && acceptInstallation(host, child);
    check(installed, "program connects and installs" + label);
    HWND window = installed ? findWindowOf(child.info.dwProcessId, "mprepIcon") : nullptr;
    check(window != nullptr, "window of class mprepIcon exists" + label);
    if (window != nullptr) {
        const std::string expected = expectedTitle(programBaseName(program), linkName);
        const std::string title = windowText(window);
        check(title == expected, "title is \"" + expected + "\" (got \"" + title + "\")" + label);
        check(IsIconic(window) != 0, "window is minimised" + label);
        for (const RestoreRequest &request : restoreRequests) {
            request.send(window);
            check(IsIconic(window) != 0, std::string("window stays minimised after ") + request.name + label);
        }
        PostMessageA(window, WM_CLOSE, 0, 0);
    }
    const long exitValue = awaitExit(child, exitLimitMs);
    check(window != nullptr && exitValue == 0,
          "a close request ends the program with exit value 0 (got " + std::to_string(exitValue) + ")" + label);
    check(window == nullptr || IsWindow(window) == 0, "the icon window is gone" + label);
    closeHost(host);
}

// Whether a connection is waiting on a listening socket, within limitMs.
bool connectionPending(SOCKET listener, DWORD limitMs) {
    fd_set pending;
    FD_ZERO(&pending);
    FD_SET(listener, &pending);
    timeval limit{};
    limit.tv_sec = static_cast<long>(limitMs / 1000);
    limit.tv_usec = static_cast<long>(limitMs % 1000) * 1000;
    return select(0, &pending, nullptr, nullptr, &limit) == 1;
}

// Show command 0: the program must end at once with exit value 1 and never connect. The listener is a
// plain socket, so that a connection that came and went still shows as pending.
void checkHidden(const std::string &program) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const bool listening =
        listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        listen(listener, 4) == 0 && getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    check(listening, "test listener on loopback");
    if (listening) {
        const std::string linkName = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        Child child = startProgram(program, "-linkmode connect -linkprotocol tcp -linkname " + linkName, showHidden);
        const long exitValue = awaitExit(child, exitLimitMs);
        check(exitValue == 1,
              "show command 0 ends the program with exit value 1 (got " + std::to_string(exitValue) + ")");
        check(!connectionPending(listener, 0), "show command 0 opens no link");
        // The same start with a show command of 1 does connect, so the listener would have seen it.
        Child shown = startProgram(program, "-linkmode connect -linkprotocol tcp -linkname " + linkName, SW_SHOWNORMAL);
        check(connectionPending(listener, startLimitMs), "with show command 1 the same start connects");
        awaitExit(shown, 0);
    }
    if (listener != INVALID_SOCKET) closesocket(listener);
    WSACleanup();
}

// Link arguments that cannot be opened, and the error text that the library gives for them here.
std::string openErrorText(MLEnvironment environment, const std::string &arguments) {
    char line[commandLineBytes];
    std::snprintf(line, sizeof line, "%s", arguments.c_str());
    char *cursor = line;
    char *argv[ML_SCAN_MAX_ARGUMENTS];
    char **pastLast = argv + ML_SCAN_MAX_ARGUMENTS;
    char buffer[ML_SCAN_BUFFER_BYTES];
    char *bufferCursor = buffer;
    MLScanString(argv, &pastLast, &cursor, &bufferCursor);
    int error = 0;
    MLLink link = MLOpenArgv(environment, argv, pastLast, &error);
    if (link != nullptr) {
        MLClose(link);
        return "";
    }
    return MLErrorString(environment, error);
}

// Starts the program with link arguments that it cannot use. When the library refuses them at open,
// the program shows exactly one alert with the library's text; otherwise (a connection that fails
// later) it shows none. Either way it ends with exit value 1.
void checkOpenFailure(const std::string &program, const std::string &arguments, const std::string &label,
                      bool refusedAtOpen) {
    MLEnvironment environment = MLInitialize(nullptr);
    const std::string expected = environment != nullptr ? openErrorText(environment, arguments) : "";
    if (environment != nullptr) MLDeinitialize(environment);
    if (refusedAtOpen) check(!expected.empty(), "the library refuses " + label + " at open");
    Child child = startProgram(program, arguments, SW_SHOWNORMAL);
    HWND box = nullptr;
    if (!expected.empty()) {
        box = awaitWindowOf(child, "#32770", startLimitMs);
        check(box != nullptr, "an alert appears for " + label);
        if (box != nullptr) {
            const std::string text = messageBoxText(child, box, startLimitMs);
            check(text == expected, "the alert shows \"" + expected + "\" (got \"" + text + "\")");
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
    } else {
        std::printf("     the library opens %s and fails later: no alert is due\n", label.c_str());
    }
    // Until the program has ended, no other alert may appear.
    bool another = false;
    const ULONGLONG deadline = GetTickCount64() + exitLimitMs;
    while (stillRunning(child) && GetTickCount64() < deadline) {
        HWND next = findWindowOf(child.info.dwProcessId, "#32770");
        if (next != nullptr && next != box) {
            another = true;
            PostMessageA(next, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
        WaitForSingleObject(child.info.hProcess, pollStepMs);
    }
    check(!another, "no other alert for " + label);
    const long exitValue = awaitExit(child, exitLimitMs);
    check(exitValue == 1, "exit value 1 for " + label + " (got " + std::to_string(exitValue) + ")");
}

// A port on which nothing listens, held bound so that no one else can take it while the test runs.
SOCKET reserveClosedPort(int *port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *port = 0;
        return s;
    }
    *port = ntohs(address.sin_port);
    return s;
}

void checkAlerts(const std::string &program) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    int port = 0;
    SOCKET reserved = reserveClosedPort(&port);
    struct Case {
        std::string arguments;
        std::string label;
        bool refusedAtOpen;  // an argument error, which no library can defer to the connection
    };
    const Case cases[] = {
        {"-linkmode sideways -linkprotocol tcp -linkname 5000", "an unknown link mode", true},
        {"-linkmode connect -linkprotocol pigeon -linkname 5000", "an unknown protocol", true},
        {"-linkmode connect -linkprotocol tcp", "a missing link name", true},
        {"-linkmode connect -linkprotocol tcp -linkname 127.0.0.1:" + std::to_string(port),
         "a port where nothing listens", false},
    };
    for (const Case &c : cases) checkOpenFailure(program, c.arguments, c.label, c.refusedAtOpen);
    if (reserved != INVALID_SOCKET) closesocket(reserved);
    WSACleanup();
}

int usage() {
    std::fprintf(stderr, "usage: shell_check window|hidden|alert PROGRAM.exe\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return usage();
    const std::string what = argv[1];
    const std::string program = argv[2];
    if (what == "window") {
        checkIconWindow(program, SW_SHOWNORMAL);
        checkIconWindow(program, SW_SHOWMAXIMIZED);
    } else if (what == "hidden") {
        checkHidden(program);
    } else if (what == "alert") {
        checkAlerts(program);
    } else {
        return usage();
    }
    std::printf("shell_check %s: %d passed, %d failed\n", what.c_str(), passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}

// SPDX-License-Identifier: BSD-3-Clause
// launch_check.cpp: MLLaunch and MLWaitProcess on Windows, run under Wine: arguments that need quoting
// arrive exactly, the program is found by the names a Windows user gives it, a connection from
// another process is refused, a program that ends at once or never connects is reported, nothing of
// the host's is inherited, and a program outlives no host. The same file is the launched program.
// Usage: launch_check.exe (the checks); the other modes are what the checks launch, and the stage's
// host checks use "exit", "never" and "half" as programs that fail.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ml32i2.h"

namespace {

constexpr int waitMs = 20000;  // for a launched program to end
constexpr int giveUpMs = 1500;
constexpr int shortWaitMs = 300;  // a wait that must time out
constexpr DWORD waitSlackMs =
    20;  // the tick counter's coarseness        // the yield function's limit for a program that never connects
constexpr int lateConnectMs = 500;    // how long the late program waits before it connects
constexpr int orphanCheckMs = 10000;  // for the orphaned program to be ended with its host
constexpr DWORD neverMs = 60000;      // "never": longer than any check waits
constexpr int exitAtOnceValue = 7;    // the exit value of the program that ends at once
constexpr std::size_t maxPathChars = 32767;
constexpr DWORD keyTextBytes = 64;   // a link key's hexadecimal text
constexpr int halfAnswerLength = 5;  // the answer that the half program announces ...
constexpr UINT halfAnswerExit = 5;   // ... and the exit value with which it ends after two reals

int passed = 0;
int failed = 0;

void check(bool ok, const std::string &what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? passed : failed)++;
}

std::string selfPath() {
    std::string path(maxPathChars, '\0');
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), maxPathChars);
    path.resize(n);
    return path;
}

// ---- The launched program -----------------------------------------------------------------------

// Index of the first link argument in argv, or argc.
int linkArgumentsAt(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-linkmode") == 0) return i;
    return argc;
}

// A child's link from its link arguments (argv[at] on), connected; none when that fails, with the
// reason on standard error.
MLLink connectChild(MLEnvironment env, int at, int argc, char **argv) {
    int error = 0;
    MLLink link = MLOpenArgv(env, argv + at, argv + argc, &error);
    if (link == nullptr || !MLConnect(link)) {
        std::fprintf(stderr, "launch_check child: %s\n", link ? MLErrorMessage(link) : MLErrorString(env, error));
        if (link != nullptr) MLClose(link);
        return nullptr;
    }
    return link;
}

// Flushes what the child put, skips packets until the host ends the link, and ends cleanly.
int serveToTheEnd(MLEnvironment env, MLLink link) {
    MLFlush(link);
    while (MLNextPacket(link) != ML_PACKET_NONE && MLNewPacket(link)) {}
    MLClose(link);
    MLDeinitialize(env);
    return 0;
}

// Connects, sends its own arguments (those before the link arguments) as a list of strings, and
// then whether each handle value named after "handles" is closed here, and waits for the link's end.
int childMain(int argc, char **argv) {
    const int at = linkArgumentsAt(argc, argv);
    MLEnvironment env = MLInitialize(nullptr);
    MLLink link = connectChild(env, at, argc, argv);
    if (link == nullptr) return 3;
    MLPutFunction(link, "List", at - 1);
    for (int i = 1; i < at; ++i) MLPutString(link, argv[i]);
    return serveToTheEnd(env, link);
}

// Whether a handle value of the host means anything here.
int handleChild(int argc, char **argv) {
    const int at = linkArgumentsAt(argc, argv);
    MLEnvironment env = MLInitialize(nullptr);
    MLLink link = connectChild(env, at, argc, argv);
    if (link == nullptr) return 3;
    MLPutFunction(link, "List", at - 1);
    for (int i = 2; i < at; ++i) {
        const HANDLE h = reinterpret_cast<HANDLE>(std::strtoull(argv[i], nullptr, 10));
        DWORD flags = 0;
        MLPutString(link, GetHandleInformation(h, &flags) ? "open" : "closed");
    }
    // The launch's key: in this environment alone, not on the command line, and no key file of
    // the host's.
    char key[keyTextBytes + 1] = "";
    const DWORD keyLength = GetEnvironmentVariableA("ML32I2_KEY", key, sizeof key);
    const bool keyFile = GetEnvironmentVariableA("ML32I2_KEY_FILE", nullptr, 0) != 0;
    const bool onCommandLine = keyLength > 0 && std::strstr(GetCommandLineA(), key) != nullptr;
    MLPutString(link, keyLength == keyTextBytes && !onCommandLine && !keyFile ? "key in the environment only"
                                                                              : "key exposed or missing");
    return serveToTheEnd(env, link);
}

// A host that launches a program which never connects, prints its process id, and ends without
// stopping it: the system must end the program with it.
int orphanHost() {
    MLEnvironment env = MLInitialize(nullptr);
    std::string self = selfPath();
    char mode[] = "never";
    char *argv[] = {self.data(), mode, nullptr};
    long pid = 0;
    int error = 0;
    if (MLLaunch(env, argv, &pid, &error) == nullptr) return 3;
    std::printf("%ld\n", pid);
    std::fflush(stdout);
    ExitProcess(0);
}

// A link program that installs Half[x_] and dies in the middle of its first answer.
int halfAnswer(int argc, char **argv) {
    const int at = linkArgumentsAt(argc, argv);
    MLEnvironment env = MLInitialize(nullptr);
    MLLink link = connectChild(env, at, argc, argv);
    if (link == nullptr) return 3;
    MLPutFunction(link, "DefineExternal", 3);
    MLPutString(link, "Half[x_]");
    MLPutString(link, "{x}");
    MLPutInteger(link, 0);
    MLPutSymbol(link, "End");
    MLFlush(link);
    if (MLNextPacket(link) != ML_PACKET_CALL) return 4;
    const double some[] = {1.0, 2.0};
    MLPutFunction(link, "List", halfAnswerLength);
    MLPutDouble(link, some[0]);
    MLPutDouble(link, some[1]);
    MLFlush(link);
    ExitProcess(halfAnswerExit);
}

// ---- The checks ---------------------------------------------------------------------------------

struct Launched {
    MLEnvironment env = nullptr;
    MLLink link = nullptr;
    long pid = 0;
    std::string error;
};

Launched launchIt(const std::vector<std::string> &words) {
    Launched l;
    l.env = MLInitialize(nullptr);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    int error = 0;
    l.link = MLLaunch(l.env, argv.data(), &l.pid, &error);
    if (l.link == nullptr) l.error = MLErrorString(l.env, error);
    return l;
}

// The strings of the list the child sends, or empty with ok false.
std::vector<std::string> readStrings(MLLink link, bool &ok) {
    std::vector<std::string> out;
    const char *head = nullptr;
    int count = 0;
    ok = MLConnect(link) && MLGetFunction(link, &head, &count);
    if (!ok) return out;
    MLReleaseFunction(link, head);
    for (int i = 0; i < count && ok; ++i) {
        const char *text = nullptr;
        int length = 0;
        ok = MLGetString(link, &text, &length) != 0;
        if (ok) out.emplace_back(text, static_cast<std::size_t>(length));
        if (ok) MLReleaseString(link, text);
    }
    return out;
}

int finish(Launched &l) {
    if (l.link != nullptr) MLClose(l.link);
    int value = -1;
    const int ended = l.pid != 0 ? MLWaitProcess(l.pid, waitMs, &value) : 0;
    MLDeinitialize(l.env);
    return ended ? value : -1;
}

void checkArguments(const std::string &program, const std::string &what) {
    const std::vector<std::string> args = {"echo",       "two words", "",          "a\"quote",   "back\\slash",
                                           "trailing\\", "\\\\\"",    "tab\there", "{1.0, 0.5}", "-e"};
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    Launched l = launchIt(words);
    if (l.link == nullptr) {
        check(false, what + ": " + l.error);
        return;
    }
    bool ok = false;
    const std::vector<std::string> got = readStrings(l.link, ok);
    const int value = finish(l);
    check(ok && got == args && value == 0, what + " (exit value " + std::to_string(value) + ")");
}

void checkRefusesOthers(const std::string &self) {
    Launched l = launchIt({self, "late"});
    if (l.link == nullptr) {
        check(false, "a foreign connection: " + l.error);
        return;
    }
    // This process connects first; the library must close that connection and wait for the program.
    const int port = MLLinkPort(l.link);
    SOCKET intruder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = port != 0 && connect(intruder, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    bool ok = false;
    const std::vector<std::string> got = readStrings(l.link, ok);
    char byte = 0;
    DWORD timeout = waitMs;
    setsockopt(intruder, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    const int n = recv(intruder, &byte, 1, 0);  // closed unread: end of stream or a reset, no bytes
    closesocket(intruder);
    const int value = finish(l);
    check(connected && n <= 0 && ok && got == std::vector<std::string>{"late"} && value == 0,
          "a connection from another process is closed, the program's is taken");
}

void checkEndsAtOnce(const std::string &self) {
    Launched l = launchIt({self, "exit"});
    const bool connected = l.link != nullptr && MLConnect(l.link);
    const std::string why = l.link != nullptr ? MLErrorMessage(l.link) : l.error;
    const int value = finish(l);
    check(!connected && why.find("ended with exit value 7 before it connected") != std::string::npos &&
              value == exitAtOnceValue,
          "a program that ends at once: " + why);
}

int giveUp(MLLink, void *) {
    static DWORD started = 0;
    if (started == 0) started = GetTickCount();
    return GetTickCount() - started > static_cast<DWORD>(giveUpMs) ? 1 : 0;
}

void checkNeverConnects(const std::string &self) {
    Launched l = launchIt({self, "never"});
    if (l.link == nullptr) {
        check(false, "a program that never connects: " + l.error);
        return;
    }
    MLSetYieldFunction(l.link, MLCreateYieldFunction(l.env, giveUp, nullptr));
    const bool connected = MLConnect(l.link);
    // A wait with a limit on a program that still runs returns at the limit, with nothing collected.
    int early = -1;
    const DWORD before = GetTickCount();
    const int endedEarly = MLWaitProcess(l.pid, shortWaitMs, &early);
    const DWORD waited = GetTickCount() - before;
    check(endedEarly == 0 && waited + waitSlackMs >= static_cast<DWORD>(shortWaitMs) && waited < waitMs,
          "a wait with a limit returns at the limit while the program runs (" + std::to_string(waited) + " ms)");
    const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(l.pid));
    if (h != nullptr) {
        TerminateProcess(h, 9);
        CloseHandle(h);
    }
    const int value = finish(l);
    check(!connected && value == 9, "a program that never connects: the wait is given up, the program ended");
}

void checkNotThere() {
    for (const char *name : {"no_such_program", ".\\no_such_program.exe", "C:/no/such/folder/program"}) {
        Launched l = launchIt({name});
        finish(l);
        check(l.link == nullptr && l.error.find(std::string("cannot launch ") + name) == 0,
              std::string("a program that is not there: ") + l.error);
    }
}

void checkHandles(const std::string &self) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE file = CreateFileA("launch_check.tmp", GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const HANDLE event = CreateEventA(&inheritable, TRUE, FALSE, nullptr);
    // A key file of the host's own must not reach the program either.
    SetEnvironmentVariableA("ML32I2_KEY_FILE", "C:\\host\\key.txt");
    Launched l = launchIt({self, "handles", std::to_string(reinterpret_cast<std::uintptr_t>(file)),
                           std::to_string(reinterpret_cast<std::uintptr_t>(event))});
    SetEnvironmentVariableA("ML32I2_KEY_FILE", nullptr);
    bool ok = false;
    const std::vector<std::string> got = l.link != nullptr ? readStrings(l.link, ok) : std::vector<std::string>{};
    finish(l);
    CloseHandle(file);
    CloseHandle(event);
    check(ok && got.size() == 3 && got[0] == "closed" && got[1] == "closed",
          "inheritable handles of the host do not reach the program");
    check(ok && got.size() == 3 && got[2] == "key in the environment only",
          "the launch is keyed: the program has a key in its environment, not on its command line, and no key "
          "file of the host's");
}

void checkOrphan(const std::string &self) {
    // The orphaning host runs as a plain child of this check, with its output in a pipe.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = writeEnd;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    std::string line = "\"" + self + "\" orphan-host";
    const bool started =
        CreateProcessA(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &info) != 0;
    CloseHandle(writeEnd);
    char text[64] = "";
    DWORD got = 0;
    if (started) ReadFile(readEnd, text, sizeof text - 1, &got, nullptr);
    text[got] = '\0';
    CloseHandle(readEnd);
    const DWORD pid = static_cast<DWORD>(std::strtoul(text, nullptr, 10));
    bool ended = false;
    if (started) {
        WaitForSingleObject(info.hProcess, waitMs);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        const HANDLE orphan = pid != 0 ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : nullptr;
        ended = orphan == nullptr || WaitForSingleObject(orphan, orphanCheckMs) == WAIT_OBJECT_0;
        if (orphan != nullptr && !ended) TerminateProcess(orphan, 1);
        if (orphan != nullptr) CloseHandle(orphan);
    }
    check(started && pid != 0 && ended, "a program still running when its host ends is ended too");
}

// A copy of this program in a folder whose name has a space, reached by several spellings.
void checkNames(const std::string &self) {
    CreateDirectoryA("with space", nullptr);
    const bool copied = CopyFileA(self.c_str(), "with space\\echo prog.exe", FALSE) != 0;
    check(copied, "a copy in a folder with a space");
    checkArguments("with space\\echo prog.exe", "backslashes, a space in the folder and the file name");
    checkArguments("with space/echo prog", "slashes and no .exe");
    checkArguments(".\\with space\\..\\with space\\echo prog", "a relative path with ..");
    // A bare name is found on PATH.
    char full[MAX_PATH] = "";
    GetFullPathNameA("with space", MAX_PATH, full, nullptr);
    const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    std::string old(size, '\0');
    GetEnvironmentVariableA("PATH", old.data(), size);
    old.resize(size > 0 ? size - 1 : 0);
    SetEnvironmentVariableA("PATH", (std::string(full) + ";" + old).c_str());
    checkArguments("echo prog", "a bare name found on PATH");
    SetEnvironmentVariableA("PATH", old.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" || mode == "late") {
        if (mode == "late") Sleep(lateConnectMs);
        return childMain(argc, argv);
    }
    if (mode == "handles") return handleChild(argc, argv);
    if (mode == "exit") return exitAtOnceValue;
    if (mode == "never") {
        Sleep(neverMs);
        return 0;
    }
    if (mode == "orphan-host") return orphanHost();
    if (mode == "half") return halfAnswer(argc, argv);

    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const std::string self = selfPath();
    checkArguments(self, "arguments with spaces, quotes, backslashes and an empty one arrive exactly");
    checkNames(self);
    checkRefusesOthers(self);
    checkEndsAtOnce(self);
    checkNeverConnects(self);
    checkNotThere();
    checkHandles(self);
    checkOrphan(self);
    std::printf("launch_check: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

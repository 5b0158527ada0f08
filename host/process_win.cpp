// SPDX-License-Identifier: BSD-3-Clause
// process_win.cpp: processes on Windows: CreateProcess of a program that connects back (no handle of
// ours inherited, its key in its environment only, held in a job that ends it with the host), its
// end seen through its handle, the program search and the link library's own launches, exit values
// that are exception codes; also the resolver and the wiping of keys.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/process.h"
#include "ml32i2.h"
#include "ml32i2_cmdline.h"

namespace host {
namespace {

constexpr int killWaitMs = 5000;                  // for a killed program to be reaped
constexpr UINT killedExitValue = 1;               // the exit value that a killed program ends with
constexpr int maxCommandLineChars = 32767;        // what CreateProcess takes, terminator included
constexpr int pathBytes = 32768;                  // a program's path as the search gives it
constexpr DWORD exceptionCodes = 0xC0000000;      // exit values from here on are the system's exception codes
constexpr WORD showCommand = SW_SHOWMINNOACTIVE;  // the program's window: minimised, not taking the focus
constexpr int signalBase = 128;                   // exit value after a request to end: 128 + its signal
constexpr DWORD closeGraceMs = 4000;  // of the system's 5 s after a console's close: our stop runs meanwhile

// The first request to end, the program to kill on a second one, and the main thread, whose
// blocking read of its input a request cancels.
volatile LONG requested = 0;
volatile LONG guarded = 0;
HANDLE mainThread = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const LONG number = interrupt ? stopSignalInterrupt : stopSignalHangUp;
    if (InterlockedCompareExchange(&requested, number, 0) != 0) {
        // The second request: no more waiting, but the program does not outlive us.
        const DWORD program = static_cast<DWORD>(guarded);
        if (program != 0) {
            if (const HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, program); h != nullptr) {
                TerminateProcess(h, killedExitValue);
                WaitForSingleObject(h, killWaitMs);
                CloseHandle(h);
            }
        }
        ExitProcess(static_cast<UINT>(signalBase + number));
    }
    if (mainThread != nullptr) CancelSynchronousIo(mainThread);
    // The system ends the process once this returns from a close, a log-off or a shut-down: the main
    // thread stops the program meanwhile and ends the process itself.
    if (!interrupt) Sleep(closeGraceMs);
    return TRUE;
}

// Processes that spawn started, with their handles, until their end has been seen; processes that
// the link library launched are waited for through MLWaitProcess instead.
std::mutex spawnedLock;
std::unordered_map<long, HANDLE> spawned;

HANDLE spawnedHandle(long id) {
    const std::lock_guard<std::mutex> hold(spawnedLock);
    const auto found = spawned.find(id);
    return found == spawned.end() ? nullptr : found->second;
}

// The job of every program spawned here: the system ends them when this process ends.
HANDLE spawnJob() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j != nullptr && !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(j);
            j = nullptr;
        }
        return j;
    }();
    return job;
}

// The exceptions that end programs most often, in our own words.
struct ExceptionName {
    DWORD code;
    const char *text;
};
constexpr ExceptionName exceptionNames[] = {
    {0xC0000005, "access violation"},
    {0xC000001D, "illegal instruction"},
    {0xC0000094, "integer division by zero"},
    {0xC00000FD, "stack overflow"},
    {0xC000013A, "ended from the console"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "ended itself at once (fail-fast)"},
};

std::string systemText(DWORD code) {
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.' || text[n - 1] == ' ')) --n;
    text[n] = '\0';
    return n > 0 ? std::string(text) : "system error " + std::to_string(code);
}

// Our environment without the link key variables, then ML32I2_KEY=key when key is not empty, as
// the block that CreateProcess takes; empty when ours cannot be read.
std::vector<char> childEnvironment(const std::string &key) {
    std::vector<char> block;
    char *ours = GetEnvironmentStringsA();
    if (ours == nullptr) return block;
    const std::string keyName = ML_KEY_VARIABLE, keyFileName = ML_KEY_FILE_VARIABLE;
    const auto named = [](const char *entry, const std::string &name) {
        return _strnicmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
    };
    for (const char *entry = ours; *entry != '\0'; entry += std::strlen(entry) + 1)
        if (!named(entry, keyName) && !named(entry, keyFileName))
            block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
    FreeEnvironmentStringsA(ours);
    if (!key.empty()) {
        const std::string entry = keyName + "=";
        block.insert(block.end(), entry.begin(), entry.end());
        block.insert(block.end(), key.begin(), key.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    if (block.size() == 1) block.push_back('\0');  // an empty block still ends with two
    return block;
}

}  // namespace

void catchStopRequests() {
    if (mainThread == nullptr)
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int stopRequest() { return static_cast<int>(requested); }

void clearStopRequest() { InterlockedExchange(&requested, 0); }

void guardProcess(long id) { InterlockedExchange(&guarded, static_cast<LONG>(id)); }

int closeStopRequests() {
    SetConsoleCtrlHandler(nullptr, TRUE);  // the console's Ctrl-C is ignored from here
    return static_cast<int>(requested);
}

// A console or a pipe cannot be waited for beside an event here; the read itself is cancelled.
bool waitForInput(int) { return requested == 0; }

std::string executableFolder() {
    std::vector<char> self(pathBytes);
    const DWORD n = GetModuleFileNameA(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0 || n >= self.size()) return "";
    const std::string path(self.data(), n);
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? "" : path.substr(0, separator);
}

bool Process::spawn(const std::vector<std::string> &words, Process &out, std::string &error, const std::string &linkKey,
                    bool) {
    if (words.empty()) {
        error = "no program given";
        return false;
    }
    // The path is quoted whole (it holds no quote); the arguments as the program's start-up code
    // splits them.
    std::vector<char *> args;
    std::vector<std::string> copies(words.begin() + 1, words.end());
    for (std::string &w : copies) args.push_back(w.data());
    std::vector<char> line(maxCommandLineChars);
    const int prefix = std::snprintf(line.data(), line.size(), "\"%s\" ", words[0].c_str());
    if (words[0].find('"') != std::string::npos || prefix < 0 || prefix >= maxCommandLineChars ||
        MLQuoteArguments(args.data(), static_cast<int>(args.size()), line.data() + prefix,
                         maxCommandLineChars - prefix) < 0) {
        error = "the command line is too long";
        return false;
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESHOWWINDOW;
    start.wShowWindow = showCommand;
    PROCESS_INFORMATION info{};
    // The key goes to this child alone, in place of any key this process was given.
    std::vector<char> environment = childEnvironment(linkKey);
    if (environment.empty()) {
        error = systemText(GetLastError());
        return false;
    }
    const BOOL started = CreateProcessA(words[0].c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                        environment.data(), nullptr, &start, &info);
    const DWORD startError = GetLastError();
    wipe(environment.data(), environment.size());
    if (!started) {
        error = systemText(startError);
        return false;
    }
    if (const HANDLE job = spawnJob(); job != nullptr) AssignProcessToJobObject(job, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    const long id = static_cast<long>(info.dwProcessId);
    {
        const std::lock_guard<std::mutex> hold(spawnedLock);
        spawned[id] = info.hProcess;
    }
    out = Process(id);
    return true;
}

bool Process::wait(int limitMs) {
    if (processId == 0 || hasEnded) return hasEnded;
    int value = -1;
    bool over = false;
    if (const HANDLE h = spawnedHandle(processId); h != nullptr) {
        DWORD code = 0;
        if (WaitForSingleObject(h, limitMs < 0 ? INFINITE : static_cast<DWORD>(limitMs)) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(h, &code)) {
            over = true;
            value = static_cast<int>(code);
            const std::lock_guard<std::mutex> hold(spawnedLock);
            spawned.erase(processId);
            CloseHandle(h);
        }
    } else {
        over = MLWaitProcess(processId, limitMs, &value) != 0;
    }
    if (over) {
        hasEnded = true;
        endValue = value;
        endTime = Clock::now();
    }
    return hasEnded;
}

// The id stays ours until the end has been seen (the library and spawn hold the process's handle),
// so the process opened here is the one we started.
void Process::kill() {
    if (processId == 0 || hasEnded) return;
    const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId));
    if (h != nullptr) {
        TerminateProcess(h, killedExitValue);
        CloseHandle(h);
    }
    wait(killWaitMs);
}

bool findProgram(const std::string &program, std::string &path, std::string &error, const std::string &firstFolder) {
    if (program.empty()) {
        error = "no program given";
        return false;
    }
    std::vector<char> found(pathBytes);
    if (!firstFolder.empty() && program.find_first_of("\\/:") == std::string::npos &&
        MLFindProgram((firstFolder + "\\" + program).c_str(), found.data(), pathBytes) == ML_PROGRAM_FOUND) {
        path = found.data();
        return true;
    }
    switch (MLFindProgram(program.c_str(), found.data(), pathBytes)) {
    case ML_PROGRAM_FOUND: path = found.data(); return true;
    case ML_PROGRAM_NO_FILE: error = "cannot launch " + program + ": no such file"; return false;
    case ML_PROGRAM_NOT_EXECUTABLE: error = "cannot launch " + program + ": not a program file"; return false;
    case ML_PROGRAM_NOT_ON_PATH:
        error = "cannot launch " + program + ": no such program in linkhost's folder, the current folder or on PATH";
        return false;
    default: error = "cannot launch " + program + ": its path is too long"; return false;
    }
}

std::string describeExitValue(int value) {
    const DWORD code = static_cast<DWORD>(value);
    if (code >= exceptionCodes) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        for (const ExceptionName &e : exceptionNames)
            if (e.code == code) return "died of exception " + std::string(hex) + " (" + e.text + ")";
        return "died of exception " + std::string(hex);
    }
    return "ended with exit value " + std::to_string(value);
}

bool resolveIPv4(const std::string &host, std::string &dotted, bool &loopback, std::string &error) {
    // The resolver needs Winsock started, which the link library may not have done yet.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        error = "the system's sockets cannot be started";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    bool ok = rc == 0 && found != nullptr;
    if (ok) {
        const in_addr a = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof text);
        constexpr unsigned loopbackNet = 127;
        loopback = (ntohl(a.s_addr) >> 24) == loopbackNet;
        dotted = text;
    } else {
        error = rc == WSAHOST_NOT_FOUND || rc == 0 ? "Name or service not known" : systemText(static_cast<DWORD>(rc));
    }
    if (found != nullptr) freeaddrinfo(found);
    WSACleanup();
    return ok;
}

void wipe(void *memory, std::size_t size) { SecureZeroMemory(memory, size); }

}  // namespace host

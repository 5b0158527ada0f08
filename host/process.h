// SPDX-License-Identifier: BSD-3-Clause
// process.h: the programs that the host launches, seen as processes: finding a program, starting one
// that connects back, watching it end (at once, or within a limit), killing it, and describing how it
// ended. The one interface to the operating system's processes; process_unix.cpp implements it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace host {

// A launched program. Made by spawn, or adopted from the id of a program that the link library
// launched; the process is reaped by the first call that sees it end.
class Process {
public:
    using Clock = std::chrono::steady_clock;

    Process() = default;
    explicit Process(long id) : processId(id) {}

    // Starts words[0] (a path, as findProgram gives it) with words[1 ...]: standard input from the
    // null device, standard output and error shared, no other descriptor of ours. Its environment is
    // ours without the link key variables, and with linkKey as ML32I2_KEY when it is not empty. With
    // ownGroup it runs in a process group of its own (POSIX; ignored on Windows), out of reach of the
    // terminal's Ctrl-C. False and a text (the system's reason) on failure.
    static bool spawn(const std::vector<std::string> &words, Process &out, std::string &error,
                      const std::string &linkKey = std::string(), bool ownGroup = false);

    bool exists() const { return processId != 0; }
    long id() const { return processId; }
    bool ended() const { return hasEnded; }
    int exitValue() const { return endValue; }  // 128 + signal for a signal; -1 until it ended
    Clock::time_point endedAt() const { return endTime; }

    bool poll() { return wait(0); }  // whether it has ended, without waiting
    bool wait(int limitMs);          // whether it ended within limitMs (negative: no limit)
    void kill();                     // kills it and reaps it within a bounded wait

private:
    long processId = 0;
    bool hasEnded = false;
    int endValue = -1;
    Clock::time_point endTime{};
};

// The file that the program PROGRAM names: itself when it holds a slash, else an executable file of
// that name in firstFolder (when given; linkhost gives its own folder, so that it finds the programs
// installed beside it), else the first on PATH, as the link library's launcher searches; false with
// "cannot launch PROGRAM: why".
bool findProgram(const std::string &program, std::string &path, std::string &error,
                 const std::string &firstFolder = std::string());
// The folder of the running executable, with no separator at its end; empty when unknown.
std::string executableFolder();

// Describes an exit value as linkhost reports it: "ended with exit value 3", "died of signal 11
// (Segmentation fault)".
std::string describeExitValue(int exitValue);

// ---- Requests to end ----------------------------------------------------------------------------

// The signals that ask a host to end, as numbered in exit values (128 + the number).
constexpr int stopSignalHangUp = 1;
constexpr int stopSignalInterrupt = 2;
constexpr int stopSignalTerminate = 15;

// Catches the requests to end this process: SIGINT, SIGTERM and SIGHUP (on Windows the console's
// Ctrl-C and Ctrl-Break as an interrupt, the console's close, log-off and shut-down as a hang-up).
// The first request is recorded for the caller to act on (stopRequest); a second one ends the
// process at once with 128 + its signal, after killing the guarded program. Call it once, early.
void catchStopRequests();
// The signal of the first request to end (0 while there was none).
int stopRequest();
// Forgets the request to end once it was dealt with without ending (Ctrl-C at an interactive
// prompt), so that the next one counts as a first again.
void clearStopRequest();
// The program that a second request kills before the process ends (0: none).
void guardProcess(long id);
// Takes no more requests to end and gives the signal of the first one that came (0: none), counting
// one that is still on its way; called once as the process ends, so that a request in its last
// moments shows in its exit value instead of being lost.
int closeStopRequests();
// Waits until descriptor fd has input (or its end) or a request to end arrives; true for input.
bool waitForInput(int fd);

// ---- Other services of the system ---------------------------------------------------------------

// The first IPv4 address of host, as a dotted text, and whether it lies in 127.0.0.0/8; false with
// the resolver's reason.
bool resolveIPv4(const std::string &host, std::string &dotted, bool &loopback, std::string &error);

// Overwrites memory in a way the compiler does not remove (for keys).
void wipe(void *memory, std::size_t size);

}  // namespace host

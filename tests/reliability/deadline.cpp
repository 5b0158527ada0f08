// SPDX-License-Identifier: BSD-3-Clause
// deadline.cpp: the deadline of every reliability test (harness.h): a listener arms an alarm when a
// test starts and disarms it when the test ends; at the alarm the handler writes the test's name and
// what the harness was waiting for on stderr, kills the raw program, and ends the process. Only
// async-signal-safe calls (write, kill, _exit) in the handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "tests/reliability/harness.h"

namespace reliability {
namespace {

constexpr std::size_t nameBytes = 240;
char testName[nameBytes + 1] = "a test";
char deadlineText[32] = "";

void writeText(const char *text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    while (n > 0) {
        const ssize_t written = write(STDERR_FILENO, text, n);
        if (written <= 0) return;
        text += written;
        n -= static_cast<std::size_t>(written);
    }
}

extern "C" void onDeadline(int) {
    writeText("\nreliability: DEADLINE: ");
    writeText(testName);
    writeText(" did not end within ");
    writeText(deadlineText);
    writeText(" s; the harness was ");
    writeText(currentActivity());
    writeText("\n");
    const pid_t pid = currentRawProgram();
    if (pid > 0) kill(pid, SIGKILL);
    _exit(1);
}

class DeadlineListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override {
        std::snprintf(testName, nameBytes, "%s.%s", test.test_suite_name(), test.name());
        noteActivity("starting the test");
        struct sigaction action {};
        action.sa_handler = onDeadline;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        alarm(testDeadlineSeconds);
    }
    void OnTestEnd(const ::testing::TestInfo &) override { alarm(0); }
};

// Registered before gtest_main runs the tests (the listeners own what they are given).
const bool registered = [] {
    std::snprintf(deadlineText, sizeof deadlineText, "%d", testDeadlineSeconds);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DeadlineListener);
    return true;
}();

}  // namespace
}  // namespace reliability

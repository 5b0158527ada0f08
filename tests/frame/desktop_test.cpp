// SPDX-License-Identifier: BSD-3-Clause
// desktop_test.cpp: the headless desktop stand-in on its own: classes and windows as records, one
// message queue per thread, the default close and restore handling, titles, resources and modules,
// and the end request that the signal handler leaves for the next PeekMessageA.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/desktop/desktop_test_hooks.h"

// An icon that this program exports, as the link library exports its MLIcon: a data symbol of that
// name. (Not named MLIcon itself: the link library, loaded here too, carries one.)
extern "C" __attribute__((visibility("default"))) const unsigned char TestIcon[] = {'i', 'c', 'o', 'n'};

namespace {

int closes = 0;
int queries = 0;
LRESULT queryAnswer = 0;

LRESULT CALLBACK testProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) ++closes;
    if (message == WM_QUERYOPEN) {
        ++queries;
        return queryAnswer;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND makeWindow(const char *className, const char *title) {
    WNDCLASSA c{};
    c.lpfnWndProc = testProc;
    c.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    c.lpszClassName = className;
    RegisterClassA(&c);
    return CreateWindowExA(0, className, title, WS_MINIMIZE | WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
}

// Dispatches every message waiting for this thread; returns how many.
int pump() {
    int count = 0;
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
        ++count;
    }
    return count;
}

TEST(Desktop, ClassesMustBeRegisteredOnceAndBeforeUse) {
    EXPECT_EQ(CreateWindowExA(0, "noSuchClass", "x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    WNDCLASSA c{};
    c.lpfnWndProc = testProc;
    c.lpszClassName = "onceClass";
    EXPECT_NE(RegisterClassA(&c), 0);
    EXPECT_EQ(RegisterClassA(&c), 0);
    EXPECT_EQ(desktopClassIcon("onceClass"), nullptr);
}

TEST(Desktop, CloseDestroysThroughTheDefaultProcedure) {
    closes = 0;
    HWND w = makeWindow("closeClass", "t");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(desktopIsMinimised(w));
    EXPECT_EQ(desktopFindWindow("closeClass"), w);
    ASSERT_TRUE(desktopPostMessage(w, WM_CLOSE, 0, 0));
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(desktopIsWindow(w));
    EXPECT_EQ(desktopFindWindow("closeClass"), nullptr);
    EXPECT_FALSE(desktopPostMessage(w, WM_CLOSE, 0, 0));
}

TEST(Desktop, RestoreAsksTheWindowAndObeysItsAnswer) {
    HWND w = makeWindow("restoreClass", "t");
    ASSERT_NE(w, nullptr);
    ShowWindow(w, SW_MINIMIZE);
    struct Case {
        LRESULT answer;
        bool staysMinimised;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        ShowWindow(w, SW_MINIMIZE);
        queryAnswer = c.answer;
        queries = 0;
        ASSERT_TRUE(desktopPostRestore(w));
        EXPECT_EQ(pump(), 1);
        EXPECT_EQ(queries, 1);
        EXPECT_EQ(desktopIsMinimised(w), c.staysMinimised) << "answer " << c.answer;
    }
    DefWindowProcA(w, WM_CLOSE, 0, 0);
}

TEST(Desktop, EachThreadHasItsOwnQueue) {
    HWND w = makeWindow("threadClass", "t");
    ASSERT_NE(w, nullptr);
    int seenElsewhere = -1;
    std::thread other([&] {
        ASSERT_TRUE(desktopPostMessage(w, 0x400, 1, 2));  // posting from another thread is fine
        seenElsewhere = pump();
    });
    other.join();
    EXPECT_EQ(seenElsewhere, 0);
    MSG m{};
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0x401, 0x402, PM_REMOVE));  // outside the range
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, 0));                   // looked at, left in place
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.message, 0x400u);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(m.lParam, 2);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    DefWindowProcA(w, WM_CLOSE, 0, 0);
}

TEST(Desktop, TitlesAreCutToTheBufferGiven) {
    HWND w = makeWindow("titleClass", "solver");
    ASSERT_NE(w, nullptr);
    char text[8];
    EXPECT_EQ(GetWindowTextA(w, text, sizeof text), 6);
    EXPECT_STREQ(text, "solver");
    ASSERT_TRUE(SetWindowTextA(w, "a much longer title"));
    EXPECT_EQ(GetWindowTextA(w, text, 5), 4);
    EXPECT_STREQ(text, "a mu");
    EXPECT_EQ(GetWindowTextA(nullptr, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    DefWindowProcA(w, WM_CLOSE, 0, 0);
}

TEST(Desktop, StockResources) {
    EXPECT_EQ(LoadIconA(nullptr, IDI_APPLICATION), desktopDefaultIcon());
    EXPECT_NE(LoadCursorA(nullptr, IDC_ARROW), nullptr);
    EXPECT_NE(GetStockObject(WHITE_BRUSH), nullptr);
    EXPECT_EQ(GetStockObject(12345), nullptr);
    EXPECT_EQ(GetModuleHandleA("noSuchLibraryAnywhere"), nullptr);
}

TEST(Desktop, AModuleIconIsTheDataSymbolOfThatName) {
    HMODULE self = GetModuleHandleA(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(static_cast<const void *>(LoadIconA(self, "TestIcon")), static_cast<const void *>(TestIcon));
    EXPECT_EQ(LoadIconA(self, "NoSuchIcon"), nullptr);
    EXPECT_EQ(LoadIconA(self, IDI_APPLICATION), nullptr);  // numbered icons come from the system only
}

TEST(Desktop, ModuleFileNameIsTheProgramAndCanBeOverridden) {
    char path[260];
    const DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof path);
    ASSERT_GT(length, 0u);
    EXPECT_NE(std::strstr(path, "frame_desktop_test"), nullptr) << path;
    desktopSetProgramPath("C:\\tools\\solver.old.exe");
    EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof path), 23u);
    EXPECT_STREQ(path, "C:\\tools\\solver.old.exe");
    EXPECT_EQ(GetModuleFileNameA(nullptr, path, 4), 4u);  // cut: the size comes back
    EXPECT_STREQ(path, "C:\\");
    desktopSetProgramPath(nullptr);
}

TEST(Desktop, AnEndRequestClosesTheWindowsOfTheThreadThatPeeks) {
    closes = 0;
    HWND w = makeWindow("endClass", "t");
    ASSERT_NE(w, nullptr);
    desktopRequestEnd();
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(desktopIsWindow(w));
    EXPECT_EQ(pump(), 0);  // taken once
}

}  // namespace

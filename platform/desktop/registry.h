// SPDX-License-Identifier: BSD-3-Clause
// registry.h: the records behind the headless desktop (classes, windows, the message queue) in one
// process-wide registry under a lock, shared by the desktop calls (desktop.cpp) and the test hooks
// (test_hooks.cpp). Window procedures never run under the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"

namespace desktopimpl {

constexpr UINT restoreRequest = 0x7F01;  // private: posted by desktopPostRestore

struct ClassRecord {
    std::string name;
    WNDPROC procedure;
    HICON icon;
};

struct WindowRecord {
    std::uintptr_t id;
    std::string className;
    WNDPROC procedure;
    std::string title;
    std::thread::id owner;
    bool minimised;
    bool visible;
};

struct QueuedMessage {
    std::thread::id target;
    MSG message;
};

struct Registry {
    std::mutex lock;
    std::vector<ClassRecord> classes;
    std::vector<WindowRecord> windows;
    std::deque<QueuedMessage> queue;
    std::uintptr_t nextId = 1;
    std::string programPath;  // empty: the real one
};

Registry &registry();

inline std::uintptr_t windowId(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }
inline HWND windowHandle(std::uintptr_t id) { return reinterpret_cast<HWND>(id); }

// The record of a live window, or null; call with the lock held.
WindowRecord *findWindow(Registry &reg, HWND window);
// The record of a class, or null; call with the lock held.
const ClassRecord *findClass(Registry &reg, LPCSTR name);

// Runs use(record) under the lock with the window's record, or null when there is no such window,
// and gives its result. use must not call back into the desktop.
template <typename Use>
auto withWindow(HWND window, Use use) {
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    return use(findWindow(reg, window));
}

// Queues a message for the window's owner thread; false when there is no window or no room.
bool post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// What the end signals' handler does: the next PeekMessageA closes the calling thread's windows.
void requestEnd();

}  // namespace desktopimpl

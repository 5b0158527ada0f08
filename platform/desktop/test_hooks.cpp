// SPDX-License-Identifier: BSD-3-Clause
// test_hooks.cpp: the test hooks of the headless desktop (desktop_test_hooks.h), kept out of the
// library that the programs link.
#include "platform/desktop/desktop_test_hooks.h"
#include "platform/desktop/registry.h"

using namespace desktopimpl;

bool desktopPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return post(window, message, wParam, lParam);
}

// The window stays minimised until its owner thread peeks and dispatches this message, and its
// procedure passes it on to DefWindowProcA.
bool desktopPostRestore(HWND window) { return post(window, restoreRequest, 0, 0); }

HWND desktopFindWindow(LPCSTR className) {
    if (!className) return nullptr;
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // New records go to the back and erasing keeps their order, so the first match is the oldest.
    for (const WindowRecord &w : reg.windows) {
        if (w.className == className) return windowHandle(w.id);
    }
    return nullptr;
}

bool desktopIsWindow(HWND window) {
    // Ids only count up, so a destroyed window's handle never matches a later window.
    return withWindow(window, [](const WindowRecord *w) { return w != nullptr; });
}

bool desktopIsMinimised(HWND window) {
    return withWindow(window, [](const WindowRecord *w) { return w && w->minimised; });
}

HICON desktopClassIcon(LPCSTR className) {
    if (!className) return nullptr;
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    const ClassRecord *c = findClass(reg, className);
    // Read the icon while the lock is held: a later registration may move the class records.
    return c ? c->icon : nullptr;
}

HICON desktopDefaultIcon() { return LoadIconA(nullptr, IDI_APPLICATION); }

void desktopSetProgramPath(LPCSTR path) {
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // An empty path acts like null, since programPath() takes empty as unset.
    reg.programPath = path ? path : "";
}

void desktopRequestEnd() { requestEnd(); }

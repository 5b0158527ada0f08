// SPDX-License-Identifier: BSD-3-Clause
// desktop_test_hooks.h: what tests use to look inside the headless desktop and act on it as a user
// or the system would. Not part of the programs: the hooks live in the library desktop_test_hooks.
#pragma once

#include "platform/desktop/desktop.h"

// Queues a message for the window's owner thread (from any thread); false when there is no window.
bool desktopPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a restore request, as a double click on the minimised window would; the owner thread's
// default window procedure turns it into SW_RESTORE.
bool desktopPostRestore(HWND window);
// The live window of that class made first, or none.
HWND desktopFindWindow(LPCSTR className);
bool desktopIsWindow(HWND window);
bool desktopIsMinimised(HWND window);
// The icon registered with a class, or none.
HICON desktopClassIcon(LPCSTR className);
// The default application icon, to compare against.
HICON desktopDefaultIcon();
// Makes GetModuleFileNameA report this path for the program (null: the real path again).
void desktopSetProgramPath(LPCSTR path);
// Acts as if one of the end signals had arrived (what the signal handler does).
void desktopRequestEnd();

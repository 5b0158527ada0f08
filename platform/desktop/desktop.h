// SPDX-License-Identifier: BSD-3-Clause
// desktop.h: the desktop calls of the icon-window shell, off Windows: a headless stand-in in which
// windows are records, each thread has a message queue, and nothing is ever drawn. Only the calls,
// types and constants that the shell uses are here, under the names the shell uses; their shapes and
// the values not fixed by the shell are our own. Tests look inside through desktop_test_hooks.h.
#pragma once

#include <cstdint>

// ---- Types ---------------------------------------------------------------------------------------

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using ATOM = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LPSTR = char *;
using LPCSTR = const char *;
using LPVOID = void *;
using HGDIOBJ = void *;  // a stock object; the shell converts it to the brush it asked for

// Handles are opaque: a window handle names a record by number, a module handle is the loader's.
struct DesktopWindow;
struct DesktopModule;
struct DesktopIcon;
struct DesktopCursor;
struct DesktopBrush;
struct DesktopMenu;
using HWND = DesktopWindow *;
using HINSTANCE = DesktopModule *;
using HMODULE = HINSTANCE;
using HICON = const DesktopIcon *;
using HCURSOR = const DesktopCursor *;
using HBRUSH = DesktopBrush *;
using HMENU = DesktopMenu *;

// Calling-convention markers of the desktop's callbacks: nothing to say here.
#define WINAPI
#define CALLBACK

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A window class as the shell fills it in.
struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// One queued message.
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// ---- Constants -----------------------------------------------------------------------------------

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT WM_CLOSE = 16;
constexpr UINT WM_QUERYOPEN = 19;
constexpr UINT WM_DESTROY = 0x0202;  // sent while a window is destroyed (our value)
constexpr UINT PM_REMOVE = 1;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 0x51;      // a request to leave the minimised state (our value)
constexpr int SW_SHOWDEFAULT = 0x50;  // what the start-up code passes to WinMain (our value)
constexpr int WHITE_BRUSH = 0;
constexpr DWORD WS_MINIMIZE = 0x00010000u;  // our values
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00000F00u;
constexpr int CW_USEDEFAULT = -0x4000;

// Integer resource names travel in a name pointer; 32512 is the default application icon and the
// arrow cursor.
constexpr std::uintptr_t desktopDefaultResource = 32512;
#define IDI_APPLICATION (reinterpret_cast<LPCSTR>(desktopDefaultResource))
#define IDC_ARROW (reinterpret_cast<LPCSTR>(desktopDefaultResource))

// ---- Calls ---------------------------------------------------------------------------------------

// Registers a class by name (a second registration of a name fails); returns 0 on failure.
ATOM RegisterClassA(const WNDCLASSA *windowClass);
// Makes a window of a registered class, owned by the calling thread; none when the class is unknown.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter);
// SW_MINIMIZE minimises; SW_RESTORE asks the window with WM_QUERYOPEN and leaves the minimised
// state only when its procedure agrees. Returns whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL UpdateWindow(HWND window);
// The default handling: WM_CLOSE destroys the window, WM_QUERYOPEN agrees, the rest gives 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Takes at most one message of the calling thread's queue (no filter is applied beyond the window
// and the range the caller gives; 0 and 0 mean every message). Returns whether one was found.
BOOL PeekMessageA(MSG *message, HWND window, UINT first, UINT last, UINT remove);
BOOL TranslateMessage(const MSG *message);
LRESULT DispatchMessageA(const MSG *message);
// Copies at most size - 1 characters of the title and a NUL; returns the count copied.
int GetWindowTextA(HWND window, LPSTR text, int size);
BOOL SetWindowTextA(HWND window, LPCSTR text);
// With a module: the icon that the module exports as a data symbol of that name. Without: the
// default application icon for IDI_APPLICATION. None otherwise.
HICON LoadIconA(HINSTANCE module, LPCSTR name);
HCURSOR LoadCursorA(HINSTANCE module, LPCSTR name);
HGDIOBJ GetStockObject(int object);
// Null: the program itself. A name: the already loaded shared library lib<name>.so, or none.
HMODULE GetModuleHandleA(LPCSTR name);
// The program's file path (for null or the program's own handle; other modules give 0), cut to
// size - 1 characters and a NUL; returns the count copied (size when cut), 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size);

// ---- For the platform start-up code --------------------------------------------------------------

// Installs the handlers through which SIGINT, SIGTERM and SIGHUP close the windows of the process:
// the handler only sets a flag, and the next PeekMessageA turns it into a WM_CLOSE to every window
// of the calling thread.
void desktopCatchEndRequests();

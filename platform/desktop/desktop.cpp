// SPDX-License-Identifier: BSD-3-Clause
// desktop.cpp: the headless desktop behind desktop.h. Window and class records live in one
// process-wide registry under a lock (registry.h), so that a test thread may post to a window that
// another thread owns; window procedures always run on the thread that called into the desktop,
// never under the lock.
#include "platform/desktop/desktop.h"
#include "platform/desktop/registry.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace desktopimpl {

Registry &registry() {
    static Registry instance;
    return instance;
}

WindowRecord *findWindow(Registry &reg, HWND window) {
    for (WindowRecord &w : reg.windows) {
        if (w.id == windowId(window)) return &w;
    }
    return nullptr;
}

const ClassRecord *findClass(Registry &reg, LPCSTR name) {
    for (const ClassRecord &c : reg.classes) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace desktopimpl

namespace {

using namespace desktopimpl;

// Bounds of the stand-in: plenty for a shell that makes one class and one window.
constexpr std::size_t maxClasses = 64;
constexpr std::size_t maxWindows = 256;
constexpr std::size_t maxQueuedMessages = 4096;
constexpr std::size_t maxTitleBytes = 4096;
constexpr std::size_t maxPathBytes = 4096;

// Static records that stand for the system's icon, cursor and brush.
struct DesktopIconRecord {
    int resource;
};
const DesktopIconRecord defaultIcon{32512};
const DesktopIconRecord arrowCursor{32512};
int whiteBrush = 0;

// Set by the signal handler, taken by the next PeekMessageA.
volatile std::sig_atomic_t endRequested = 0;

bool isResourceNumber(LPCSTR name, std::uintptr_t number) { return reinterpret_cast<std::uintptr_t>(name) == number; }

// A name pointer below 65536 is an integer resource, not a text.
bool isTextName(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) >= 0x10000u; }

WNDPROC procedureOf(HWND window) {
    return withWindow(window, [](const WindowRecord *w) { return w ? w->procedure : nullptr; });
}

// Turns a pending end request into a close of every window of the calling thread.
void deliverEndRequest() {
    if (!endRequested) return;
    endRequested = 0;
    std::vector<HWND> mine;
    {
        Registry &reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        for (const WindowRecord &w : reg.windows) {
            if (w.owner == std::this_thread::get_id()) mine.push_back(windowHandle(w.id));
        }
    }
    for (HWND window : mine) post(window, WM_CLOSE, 0, 0);
}

void destroyWindow(HWND window) {
    const WNDPROC procedure = procedureOf(window);
    if (!procedure) return;
    procedure(window, WM_DESTROY, 0, 0);
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    reg.windows.erase(std::remove_if(reg.windows.begin(), reg.windows.end(),
                                     [&](const WindowRecord &w) { return w.id == windowId(window); }),
                      reg.windows.end());
    // Messages still queued for it would reach nobody.
    reg.queue.erase(std::remove_if(reg.queue.begin(), reg.queue.end(),
                                   [&](const QueuedMessage &q) { return q.message.hwnd == window; }),
                    reg.queue.end());
}

void endSignalHandler(int) { endRequested = 1; }

}  // namespace

namespace desktopimpl {

bool post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    const WindowRecord *w = findWindow(reg, window);
    if (!w || reg.queue.size() >= maxQueuedMessages) return false;
    reg.queue.push_back(QueuedMessage{w->owner, MSG{window, message, wParam, lParam}});
    return true;
}

void requestEnd() { endSignalHandler(0); }

}  // namespace desktopimpl

namespace {

std::string programPath() {
    {
        Registry &reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        if (!reg.programPath.empty()) return reg.programPath;
    }
    char path[maxPathBytes];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<std::size_t>(length));
}

// The file of a module handle: the program's own path for the program; the shell asks for no other.
std::string modulePath(HMODULE module) {
    void *self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    const bool isProgram = module == nullptr || static_cast<void *>(module) == self;
    if (self) dlclose(self);
    return isProgram ? programPath() : std::string();
}

}  // namespace

// ---- Classes and windows -------------------------------------------------------------------------

ATOM RegisterClassA(const WNDCLASSA *windowClass) {
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) return 0;
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (reg.classes.size() >= maxClasses || findClass(reg, windowClass->lpszClassName)) return 0;
    reg.classes.push_back(ClassRecord{windowClass->lpszClassName, windowClass->lpfnWndProc, windowClass->hIcon});
    return static_cast<ATOM>(reg.classes.size());
}

HWND CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD style, int, int, int, int, HWND, HMENU,
                     HINSTANCE, LPVOID) {
    if (!className || !isTextName(className)) return nullptr;
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    const ClassRecord *c = findClass(reg, className);
    if (!c || reg.windows.size() >= maxWindows) return nullptr;
    std::string title = windowName ? windowName : "";
    if (title.size() > maxTitleBytes) title.resize(maxTitleBytes);
    const std::uintptr_t id = reg.nextId++;
    reg.windows.push_back(
        WindowRecord{id, c->name, c->procedure, title, std::this_thread::get_id(), (style & WS_MINIMIZE) != 0, false});
    return windowHandle(id);
}

BOOL ShowWindow(HWND window, int command) {
    const WNDPROC procedure = procedureOf(window);
    if (!procedure) return FALSE;
    // Asking the procedure happens outside the lock: it may call back into the desktop.
    bool mayRestore = true;
    if (command == SW_RESTORE) mayRestore = procedure(window, WM_QUERYOPEN, 0, 0) != 0;
    return withWindow(window, [&](WindowRecord *w) {
        if (!w) return FALSE;
        const BOOL wasVisible = w->visible ? TRUE : FALSE;
        if (command == SW_MINIMIZE) {
            w->minimised = true;
            w->visible = true;
        } else if (command == SW_RESTORE) {
            if (mayRestore) w->minimised = false;
            w->visible = true;
        } else if (command != 0) {
            w->visible = true;
        } else {
            w->visible = false;
        }
        return wasVisible;
    });
}

BOOL UpdateWindow(HWND window) { return procedureOf(window) ? TRUE : FALSE; }

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_CLOSE: destroyWindow(window); return 0;
    case WM_QUERYOPEN: return 1;
    case restoreRequest: ShowWindow(window, SW_RESTORE); return 0;
    default: return 0;
    }
}

// ---- Messages ------------------------------------------------------------------------------------

BOOL PeekMessageA(MSG *message, HWND window, UINT first, UINT last, UINT remove) {
    if (!message) return FALSE;
    deliverEndRequest();
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = reg.queue.begin(); it != reg.queue.end(); ++it) {
        if (it->target != self) continue;
        if (window && it->message.hwnd != window) continue;
        const UINT m = it->message.message;
        if ((first != 0 || last != 0) && (m < first || m > last)) continue;
        *message = it->message;
        if (remove & PM_REMOVE) reg.queue.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL TranslateMessage(const MSG *) { return FALSE; }  // no keyboard: nothing to translate

LRESULT DispatchMessageA(const MSG *message) {
    if (!message) return 0;
    const WNDPROC procedure = procedureOf(message->hwnd);
    if (!procedure) return 0;
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

int GetWindowTextA(HWND window, LPSTR text, int size) {
    if (!text || size <= 0) return 0;
    text[0] = '\0';
    return withWindow(window, [&](const WindowRecord *w) {
        if (!w) return 0;
        const std::size_t count = std::min(w->title.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(text, w->title.data(), count);
        text[count] = '\0';
        return static_cast<int>(count);
    });
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
    return withWindow(window, [&](WindowRecord *w) {
        if (!w) return FALSE;
        w->title = text ? text : "";
        if (w->title.size() > maxTitleBytes) w->title.resize(maxTitleBytes);
        return TRUE;
    });
}

// ---- Resources and modules -----------------------------------------------------------------------

HICON LoadIconA(HINSTANCE module, LPCSTR name) {
    if (!name) return nullptr;
    if (!module) {
        return isResourceNumber(name, desktopDefaultResource) ? reinterpret_cast<HICON>(&defaultIcon) : nullptr;
    }
    if (!isTextName(name)) return nullptr;
    return static_cast<HICON>(dlsym(static_cast<void *>(module), name));
}

HCURSOR LoadCursorA(HINSTANCE module, LPCSTR name) {
    if (module || !isResourceNumber(name, desktopDefaultResource)) return nullptr;
    return reinterpret_cast<HCURSOR>(&arrowCursor);
}

HGDIOBJ GetStockObject(int object) { return object == WHITE_BRUSH ? &whiteBrush : nullptr; }

// A line of /proc/self/maps before its path: addresses, permissions, offset, device, inode.
constexpr std::size_t mapsLineBytes = 128;

HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) {
        // The program's own handle; the program stays loaded, so no reference is kept.
        void *self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
        if (self) dlclose(self);
        return static_cast<HMODULE>(self);
    }
    if (!isTextName(name) || std::strlen(name) > maxPathBytes) return nullptr;
    // Only a library already loaded is found, by the file it was loaded from: libNAME.so, or a
    // versioned libNAME.so.N... as its SONAME names it (a path search would need the unversioned
    // development link, which an installed system need not have). The program was linked with it,
    // so it stays loaded and this reference is never given back.
    // The loaded files are those mapped into the process (/proc/self/maps, path last on a line).
    const std::string stem = std::string("lib") + name + ".so";
    std::string found;
    if (std::FILE *maps = std::fopen("/proc/self/maps", "re")) {
        char line[maxPathBytes + mapsLineBytes];
        while (found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
            line[std::strcspn(line, "\n")] = '\0';
            const char *file = std::strchr(line, '/');
            if (file == nullptr) continue;
            const char *slash = std::strrchr(file, '/');
            const std::string base = slash + 1;
            if (base.compare(0, stem.size(), stem) == 0 && (base.size() == stem.size() || base[stem.size()] == '.'))
                found = file;
        }
        std::fclose(maps);
    }
    if (found.empty()) return nullptr;
    return static_cast<HMODULE>(dlopen(found.c_str(), RTLD_LAZY | RTLD_NOLOAD));
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size) {
    if (!path || size == 0) return 0;
    const std::string file = modulePath(module);
    if (file.empty()) {
        path[0] = '\0';
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(file.size(), size - 1);
    std::memcpy(path, file.data(), count);
    path[count] = '\0';
    return count < file.size() ? size : static_cast<DWORD>(count);
}

// ---- Start-up ------------------------------------------------------------------------------------

void desktopCatchEndRequests() {
    struct sigaction action {};
    action.sa_handler = endSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

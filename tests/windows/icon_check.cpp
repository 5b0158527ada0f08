// SPDX-License-Identifier: BSD-3-Clause
// icon_check.cpp: checks, inside one Windows process, that the shell's icon window carries the link
// library's own icon. A class icon belongs to the process that loaded it, so this runs the shell's
// initIconWindow here and compares the class icon with "MLIcon" from the module "ml32i2": the same
// handle, not the system's default, and the picture that scripts/windows/make_icon.py draws.
// Prints one line per check and a closing "N passed, N failed"; the exit value is 0 when all passed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace {

constexpr int iconPixels = 32;                             // the icon size that LoadIconA gives (SM_CXICON)
constexpr COLORREF mainDiagonal = RGB(0xff, 0xb0, 0x20);   // the colour of lag 0 in the drawing
constexpr COLORREF firstDiagonal = RGB(0xf0, 0x6a, 0x3c);  // the colour of lag 1
constexpr int textBytes = 256;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string &what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? passed : failed) += 1;
}

// The icon's colour image as top-down 32-bit pixels (0x00RRGGBB), empty when it cannot be read.
std::vector<unsigned> iconPixelsOf(HICON icon, int *width) {
    std::vector<unsigned> pixels;
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return pixels;
    BITMAP bitmap{};
    if (info.hbmColor != nullptr && GetObjectA(info.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap &&
        bitmap.bmWidth > 0 && bitmap.bmWidth <= 256 && bitmap.bmHeight == bitmap.bmWidth) {
        BITMAPINFO request{};
        request.bmiHeader.biSize = sizeof request.bmiHeader;
        request.bmiHeader.biWidth = bitmap.bmWidth;
        request.bmiHeader.biHeight = -bitmap.bmHeight;
        request.bmiHeader.biPlanes = 1;
        request.bmiHeader.biBitCount = 32;
        request.bmiHeader.biCompression = BI_RGB;
        pixels.resize(static_cast<std::size_t>(bitmap.bmWidth) * static_cast<std::size_t>(bitmap.bmHeight));
        HDC screen = GetDC(nullptr);
        if (GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(bitmap.bmHeight), pixels.data(), &request,
                      DIB_RGB_COLORS) != bitmap.bmHeight)
            pixels.clear();
        ReleaseDC(nullptr, screen);
        *width = bitmap.bmWidth;
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return pixels;
}

bool sameColour(unsigned pixel, COLORREF colour) {
    return ((pixel >> 16) & 0xff) == GetRValue(colour) && ((pixel >> 8) & 0xff) == GetGValue(colour) &&
           (pixel & 0xff) == GetBValue(colour);
}

// The drawing is a Toeplitz matrix of coloured cells: along the main diagonal one colour, next to it
// another. Probe the centres of the first two cells of the first row.
void checkPicture(HICON icon) {
    int width = 0;
    const std::vector<unsigned> pixels = iconPixelsOf(icon, &width);
    check(!pixels.empty() && width == iconPixels, "the class icon's picture can be read at 32 pixels");
    if (pixels.empty() || width != iconPixels) return;
    const int margin = iconPixels / 10;
    const int cell = (iconPixels - 2 * margin) / 5;
    const int y = margin + cell / 2;
    const unsigned first = pixels[static_cast<std::size_t>(y * width + margin + cell / 2)];
    const unsigned second = pixels[static_cast<std::size_t>(y * width + margin + cell + cell / 2)];
    check(sameColour(first, mainDiagonal) && sameColour(second, firstDiagonal),
          "the class icon is the project's drawing (main and first diagonal colours)");
}

}  // namespace

int main() {
    HINSTANCE self = GetModuleHandleA(nullptr);
    HMODULE library = GetModuleHandleA("ml32i2");
    check(library != nullptr, "the link library is loaded as module ml32i2");
    HICON ours = library != nullptr ? LoadIconA(library, "MLIcon") : nullptr;
    check(ours != nullptr, "module ml32i2 has the icon MLIcon");
    HICON systemDefault = LoadIconA(nullptr, IDI_APPLICATION);

    HWND window = initIconWindow(self, SW_SHOWNORMAL);
    check(window != nullptr && window == iconWindow, "initIconWindow makes the icon window");
    if (window == nullptr) {
        std::printf("icon_check: %d passed, %d failed\n", passed, failed);
        return 1;
    }
    char className[textBytes] = "";
    GetClassNameA(window, className, textBytes);
    check(std::strcmp(className, "mprepIcon") == 0, "its class is mprepIcon");
    HICON classIcon = reinterpret_cast<HICON>(GetClassLongPtrA(window, GCLP_HICON));
    check(classIcon != nullptr && classIcon == ours, "the class icon is MLIcon of module ml32i2");
    check(classIcon != systemDefault, "the class icon is not the system's default application icon");
    checkPicture(classIcon);

    char title[textBytes] = "";
    GetWindowTextA(window, title, textBytes);
    check(std::strcmp(title, "icon_check") == 0, std::string("the title is the base name (got \"") + title + "\")");
    check(IsIconic(window) != 0, "the window is minimised");
    check(SendMessageA(window, WM_QUERYOPEN, 0, 0) == 0, "the window refuses to be opened");
    SendMessageA(window, WM_CLOSE, 0, 0);
    check(linkDone == 1, "a close sets the done flag");
    check(IsWindow(window) == 0, "a close destroys the window");

    std::printf("icon_check: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

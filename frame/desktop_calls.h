// SPDX-License-Identifier: BSD-3-Clause
// desktop_calls.h: the one place where the frame gets its desktop calls: the real desktop API on
// Windows, the headless stand-in of platform/desktop everywhere else. The frame uses only the calls,
// types and constants that both provide.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/desktop/desktop.h"
#endif

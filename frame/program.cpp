// SPDX-License-Identifier: BSD-3-Clause
// program.cpp: the executable of a link program, compiled into each one by tl_link_program; everything
// it runs comes from its static libraries. This reference pulls the desktop entry point in before the
// platform's start-up libraries, which look for it only after every library of ours has been searched.
#include "frame/frame.h"

namespace {
[[gnu::used]] auto *const entryPoint = &WinMain;
}  // namespace

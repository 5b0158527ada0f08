// loaded.h: finding a shared object that the process has loaded, by its file name.
#pragma once

#include <string>

namespace desktopimpl {

// The path of a loaded object whose file name is file, or file followed by ".VERSION" (a library
// loaded by its SONAME); empty when none is loaded.
std::string loadedLibraryPath(const std::string &file);

}  // namespace desktopimpl

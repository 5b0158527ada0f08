// loaded.cpp: the walk over the process's loaded objects behind loaded.h. Compiled apart from the
// desktop, without the link library's include folder, whose link.h would hide the system's.
#include "platform/desktop/loaded.h"

#include <link.h>

#include <cstring>

namespace desktopimpl {

std::string loadedLibraryPath(const std::string &file) {
    struct Search {
        const std::string *file;
        std::string path;
    } search{&file, std::string()};
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) -> int {
            auto *s = static_cast<Search *>(data);
            const char *path = info->dlpi_name;
            if (path == nullptr || *path == '\0') return 0;
            const char *slash = std::strrchr(path, '/');
            const std::string base = slash ? slash + 1 : path;
            const std::string &want = *s->file;
            if (base.compare(0, want.size(), want) != 0) return 0;
            if (base.size() != want.size() && base[want.size()] != '.') return 0;
            s->path = path;
            return 1;
        },
        &search);
    return search.path;
}

}  // namespace desktopimpl

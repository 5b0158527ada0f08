// test_child.cpp: a tiny link program for the MLLaunch tests. It opens the link from its
// arguments, connects, and answers one request packet with the list of its open descriptors
// (from /proc/self/fd) and its arguments; then it exits with the value the host asked for.
#include "ml32i2.h"

#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

}  // namespace

int main(int argc, char **argv) {
    MLEnvironment env = MLInitialize(nullptr);
    int error = 0;
    MLLink link = MLOpenArgv(env, argv, argv + argc, &error);
    if (link == nullptr) {
        MLAlert(env, MLErrorString(env, error));
        return 2;
    }
    if (!MLConnect(link)) return 3;
    int exitValue = 0;
    if (MLNextPacket(link) != ML_PACKET_EVALUATE || !MLGetInteger(link, &exitValue)) return 4;
    MLNewPacket(link);
    const std::vector<int> fds = openDescriptors();
    MLPutFunction(link, "List", 2);
    MLPutFunction(link, "List", static_cast<int>(fds.size()));
    for (int fd : fds) MLPutInteger(link, fd);
    MLPutFunction(link, "List", argc);
    for (int i = 0; i < argc; ++i) MLPutString(link, argv[i]);
    MLEndPacket(link);
    MLClose(link);
    MLDeinitialize(env);
    return exitValue;
}

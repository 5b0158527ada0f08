// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: a whole link server in one process. The program's frame (linkMain: open, install,
// answer loop, refusal, dispatch, the call bodies) serves a link whose peer sends the fuzz input
// (see wire_stream.h) and takes whatever the server writes. Built once with each program's call
// library. Every input must end in a closed link, with nothing leaked and in bounded time.
//
// Lists that the input asks the program to take are capped at maxListLength reals: the programs
// serve an inverse of n x n doubles, and an input of a few kilobytes must not cost seconds or
// gigabytes. The cap sits in front of the library's MLGetRealList (the executable's definition
// takes precedence over the library's), so a longer list reads as a failed read, as it would for
// any list that the library refuses.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "fuzz/wire_stream.h"
#include "frame/frame.h"

namespace {

constexpr int maxListLength = 256;

using GetRealList = int (*)(MLLink, double **, int *);

GetRealList libraryGetRealList() {
    static const GetRealList next = reinterpret_cast<GetRealList>(dlsym(RTLD_NEXT, "MLGetRealList"));
    return next;
}

}  // namespace

extern "C" int MLGetRealList(MLLink link, double **data, int *count) {
    const GetRealList next = libraryGetRealList();
    if (next == nullptr || !next(link, data, count)) return 0;
    if (*count > maxListLength) {
        MLDisownRealList(link, *data, *count);
        *data = nullptr;
        *count = 0;
        return 0;
    }
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzing::FuzzInput in(data, size);
    const std::uint8_t form = in.byte();
    fuzzing::FuzzPeer peer;
    if (!peer.ok()) return 0;

    // The frame's process-wide state starts as at program start; the done flag is set for good by a
    // message code 1, so it is put back for each input.
    linkDone = 0;
    currentLink = nullptr;

    std::string name = std::to_string(peer.linkEnd());
    char program[] = "server_fuzz", mode[] = "-linkmode", inherit[] = "inherit", protocol[] = "-linkprotocol",
         fd[] = "fd", linkname[] = "-linkname";
    char *argv[] = {program, mode, inherit, protocol, fd, linkname, name.data(), nullptr};
    // The socket itself, not its number: once MLClose has closed the number, another thread (the
    // sanitizer runtime's, say) may be handed the same number for something else.
    struct stat before {};
    if (fstat(peer.linkEnd(), &before) != 0) return 0;
    peer.start(fuzzing::peerStream(form, in));
    peer.waitWritten();
    linkMain(7, argv);
    // Every input ends in a closed link: the link was opened, and MLClose closed the socket.
    struct stat after {};
    if (fstat(peer.linkEnd(), &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino) {
        fprintf(stderr, "server_fuzz: the link's descriptor is still open after serving\n");
        abort();
    }
    peer.handOver();
    peer.join();
    return 0;
}

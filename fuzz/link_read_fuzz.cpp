// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: the link library's reading side. The input is what the peer sends (see
// wire_stream.h) and a script of read operations, one byte each, that run on the link in turn:
// every public operation that reads, MLNewPacket and MLTransferExpression included. Whatever
// arrives, each must fail cleanly or hand back data that lie within what it reports; held data are
// released, and the link is closed at the end without a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "fuzz/wire_stream.h"
#include "ml32i2.h"

namespace {

constexpr std::size_t maxScript = 64;  // read operations named by one input
constexpr int maxRepeats = 8;          // the script runs this many times at most
constexpr std::size_t maxHeld = 4;     // lists kept across operations before one is released

const char *const heads[] = {"List", "EvaluatePacket", "DefineExternal", ""};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "link_read_fuzz: %s\n", what);
    std::abort();
}

struct HeldList {
    double *data;
    int count;
};

struct State {
    MLEnvironment environment = nullptr;
    MLLink link = nullptr;
    std::vector<HeldList> held;
    std::uint64_t checksum = 0;  // keeps every byte that was handed out in use
};

bool abandonWaits = false;
int messagesSeen = 0;

int fuzzYield(MLLink, void *) { return abandonWaits ? 1 : 0; }
void fuzzMessage(MLLink, int, int) { ++messagesSeen; }

void touch(State &s, const void *bytes, std::size_t length) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    for (std::size_t i = 0; i < length; ++i) s.checksum = s.checksum * 31 + p[i];
}

void checkText(State &s, const char *text, int length, bool withLength) {
    if (text == nullptr) fail("a successful read gave no text");
    if (withLength) {
        if (length < 0) fail("negative text length");
        touch(s, text, static_cast<std::size_t>(length));
    } else {
        touch(s, text, std::strlen(text));
    }
}

void readList(State &s, bool keep) {
    double *data = nullptr;
    int count = -1;
    if (!MLGetRealList(s.link, &data, &count)) return;
    if (count < 0 || (count > 0 && data == nullptr)) fail("a list read gave no data or a negative count");
    touch(s, data, static_cast<std::size_t>(count) * sizeof(double));
    if (keep && s.held.size() < maxHeld)
        s.held.push_back({data, count});
    else
        MLDisownRealList(s.link, data, count);
}

void releaseOne(State &s) {
    if (s.held.empty()) return;
    MLDisownRealList(s.link, s.held.back().data, s.held.back().count);
    s.held.pop_back();
}

void runOperation(State &s, std::uint8_t op) {
    MLLink link = s.link;
    switch (op % 20) {
    case 0: MLNextPacket(link); break;
    case 1: MLNewPacket(link); break;
    case 2: {
        int v = 0;
        MLGetInteger(link, &v);
        break;
    }
    case 3: {
        double v = 0;
        MLGetDouble(link, &v);
        break;
    }
    case 4: readList(s, false); break;
    case 5: readList(s, true); break;
    case 6: releaseOne(s); break;
    case 7: {
        int count = -1;
        if (MLCheckFunction(link, heads[(op >> 5) % 4], &count) && count < 0) fail("negative element count");
        break;
    }
    case 8: MLGetNext(link); break;
    case 9: {
        const char *text = nullptr;
        int length = -1;
        if (MLGetString(link, &text, &length)) {
            checkText(s, text, length, true);
            MLReleaseString(link, text);
        }
        break;
    }
    case 10: {
        const char *text = nullptr;
        if (MLGetString(link, &text, nullptr)) MLReleaseString(link, text);
        break;
    }
    case 11: {
        const char *name = nullptr;
        if (MLGetSymbol(link, &name)) {
            checkText(s, name, 0, false);
            MLReleaseSymbol(link, name);
        }
        break;
    }
    case 12: {
        const char *head = nullptr;
        int count = -1;
        if (MLGetFunction(link, &head, &count)) {
            if (count < 0) fail("negative element count");
            checkText(s, head, 0, false);
            MLReleaseFunction(link, head);
        }
        break;
    }
    case 13: MLTransferExpression(link, link); break;
    case 14: MLClearError(link); break;
    case 15: {
        const char *text = MLErrorString(s.environment, MLError(link));
        if (text == nullptr) fail("no error text");
        touch(s, text, std::strlen(text));
        break;
    }
    case 16: MLEndPacket(link); break;
    case 17: MLFlush(link); break;
    case 18: abandonWaits = !abandonWaits; break;
    default: {
        // A reply as a program writes one, after whatever was read.
        MLPutSymbol(link, "$Failed");
        MLEndPacket(link);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzing::FuzzInput in(data, size);
    const std::uint8_t form = in.byte();
    const std::vector<std::uint8_t> script = in.take(in.byte() % (maxScript + 1));
    const int repeats = 1 + (form >> 2) % maxRepeats;
    const bool connect = (form & 0x80) == 0;

    fuzzing::FuzzPeer peer;
    if (!peer.ok()) return 0;
    State s;
    abandonWaits = false;
    s.environment = MLInitialize(nullptr);
    if (s.environment == nullptr) return 0;
    std::string name = std::to_string(peer.linkEnd());
    char mode[] = "-linkmode", inherit[] = "inherit", protocol[] = "-linkprotocol", fd[] = "fd",
         linkname[] = "-linkname";
    char *argv[] = {mode, inherit, protocol, fd, linkname, name.data()};
    int error = 0;
    s.link = MLOpenArgv(s.environment, argv, argv + 6, &error);
    if (s.link == nullptr) {
        MLDeinitialize(s.environment);
        return 0;
    }
    peer.handOver();
    MLSetYieldFunction(s.link, MLCreateYieldFunction(s.environment, fuzzYield, nullptr));
    MLSetMessageHandler(s.link, MLCreateMessageHandler(s.environment, fuzzMessage, nullptr));
    peer.start(fuzzing::peerStream(form, in));
    peer.waitWritten();

    // Without MLConnect every operation must fail cleanly, as on a link whose handshake failed.
    if (connect) MLConnect(s.link);
    static const std::uint8_t defaultScript[] = {0, 13, 1, 0, 4, 3, 1};
    const std::uint8_t *ops = script.empty() ? defaultScript : script.data();
    const std::size_t count = script.empty() ? sizeof defaultScript : script.size();
    for (int r = 0; r < repeats; ++r)
        for (std::size_t i = 0; i < count; ++i) runOperation(s, ops[i]);

    while (!s.held.empty()) releaseOne(s);
    MLClose(s.link);
    MLDeinitialize(s.environment);
    peer.join();
    return 0;
}

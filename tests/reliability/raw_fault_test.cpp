// SPDX-License-Identifier: BSD-3-Clause
// Faults at the level of the link's bytes, against both programs launched over an inherited socket
// pair and over loopback TCP:
// a call packet cut at every byte position, foreign and malformed handshakes, counts that claim far
// more than arrives, a flood of message codes while a large answer is written, and a host that stops
// reading in the middle of a large answer. The program must end by itself, promptly, with the exit
// value that its ending calls for; never hang, crash or grow without bound.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/harness.h"
#include "tests/reliability/wire_bytes.h"
#include "wire.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int endLimitMs = 30000;  // a program must end within this after its link fails
constexpr int exitFailed = 1;
constexpr int exitDone = 0;
constexpr char lyingLimitBytes[] = "536870912";  // 512 MiB: a claimed count must not be allocated up front
constexpr int floodMessages = 20000;
constexpr int floodOrder = 1000;         // an answer of 8 MB
constexpr int stalledOrder = 1500;       // an answer of 18 MB: far more than a socket holds
constexpr int stalledBytes = 64 * 1024;  // written by the program before the host stops reading
constexpr int ignoredCode = 2;           // any code but 1 is ignored
constexpr int terminateCode = 1;
const double eps = 1e-9;

struct Program {
    const char *name;
    std::string (*path)();
    Bytes (*call)();
    bool tcp;  // launched to connect back over loopback TCP instead of with an inherited socket pair
};

Bytes smallInverseCall() { return inverseCallTokens({1.0, 0.5}, eps); }
Bytes smallQFormCall() { return qformCallTokens({1.0, 0.5}, {1.0, 1.0}, eps); }

const Program programs[] = {
    {"inverse", inverseProgram, smallInverseCall, false},
    {"qform", qformProgram, smallQFormCall, false},
    {"inverse_tcp", inverseProgram, smallInverseCall, true},
    {"qform_tcp", qformProgram, smallQFormCall, true},
};

std::string programName(const ::testing::TestParamInfo<Program> &info) { return info.param.name; }
// Test names carry the case; the parameter prints as its name too.
void PrintTo(const Program &p, std::ostream *out) { *out << p.name; }

// Sends bytes, then either closes the sending side or leaves the link open, reads whatever the
// program writes until it closes, and gives its exit value (-1 when it had to be killed).
int serveBytes(const Program &program, const std::vector<std::string> &command, const Bytes &bytes, bool closeAfter,
               Bytes *output = nullptr, int *tookMs = nullptr) {
    RawProgram p;
    std::string error;
    if (!(program.tcp ? launchRawTcp(command, p, error) : launchRaw(command, p, error))) {
        ADD_FAILURE() << error;
        return -1;
    }
    const auto start = Clock::now();
    writeAll(p.fd, bytes.data(), bytes.size());
    if (closeAfter) shutdown(p.fd, SHUT_WR);
    bool closed = false;
    drainFor(p.fd, endLimitMs, output, &closed);
    int exitValue = -1;
    const bool ended = finishRaw(p, endLimitMs, exitValue);
    if (tookMs != nullptr)
        *tookMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    EXPECT_TRUE(closed) << "the program kept its link open";
    return ended ? exitValue : -1;
}

class CutCall : public ::testing::TestWithParam<Program> {};

// A request to act as a front end carrying Plus[1, 2], and the packet of kind 17 that ends the wait
// after the program's refusal.
Bytes frontEndRequestTokens() {
    Bytes t;
    putPacketToken(t, 18);
    putFunctionToken(t, "EvaluatePacket", 1);
    putFunctionToken(t, "Plus", 2);
    putIntegerToken(t, 1);
    putIntegerToken(t, 2);
    putEndToken(t);
    putPacketToken(t, 17);
    putFunctionToken(t, "Null", 0);
    putEndToken(t);
    return t;
}

// The host's whole side of a session (handshake and one call packet; or a refused request, then the
// call), cut after every byte and then closed: every prefix ends the program with exit value 1, and
// only the whole stream is answered.
TEST_P(CutCall, EveryPrefixEndsTheProgram) {
    const Bytes streams[] = {
        concat({helloNow(), dataFrame(GetParam().call())}),
        concat({helloNow(), dataFrame(frontEndRequestTokens()), dataFrame(GetParam().call())}),
    };
    int slowestMs = 0;
    for (const Bytes &stream : streams) {
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            Bytes output;
            int tookMs = 0;
            const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
            const int exitValue = serveBytes(GetParam(), {GetParam().path()}, prefix, true, &output, &tookMs);
            slowestMs = std::max(slowestMs, tookMs);
            EXPECT_EQ(exitValue, exitFailed) << "cut after " << cut << " of " << stream.size() << " bytes";
            std::vector<Token> tokens;
            std::string why;
            EXPECT_TRUE(decodeProgramOutput(output, tokens, why)) << "cut " << cut << ": " << why;
            const std::size_t replies = replyLists(tokens).size();
            EXPECT_EQ(replies, cut == stream.size() ? 1u : 0u) << "cut after " << cut << " of " << stream.size();
        }
    }
    RecordProperty("slowest_end_ms", slowestMs);
    std::printf("%s: slowest end after a cut: %d ms\n", GetParam().name, slowestMs);
}

INSTANTIATE_TEST_SUITE_P(Programs, CutCall, ::testing::ValuesIn(programs), programName);

struct HandshakeCase {
    const char *name;
    Bytes bytes;
    bool closeAfter;  // a short handshake is only finished by the close
};

Bytes withHeader(std::uint8_t kind, std::uint32_t length, const Bytes &payload) {
    Bytes out{kind, 0, 0, 0};
    put32(out, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<HandshakeCase> handshakeCases() {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return {
        {"ForeignProtocol", Bytes(request.begin(), request.end()), false},
        {"NextVersion", hello(mlwire::protocolVersion + 1), false},
        {"VersionZero", hello(0), false},
        {"AllZero", Bytes(mlwire::helloBytes, 0), false},
        {"WrongMagicCase", Bytes{'M', 'L', '3', '2', 'I', '2', 1, 0}, false},
        {"ShortThenClosed", Bytes{'m', 'l', '3'}, true},
        {"NothingThenClosed", Bytes{}, true},
        {"UnknownFrameKind", concat({helloNow(), withHeader('X', 4, {1, 2, 3, 4})}), false},
        {"FrameBeyondLimit", concat({helloNow(), withHeader(mlwire::frameData, mlwire::maxFramePayload + 1, {})}),
         false},
        {"FrameHeaderNotZero", concat({helloNow(), Bytes{mlwire::frameData, 1, 2, 3, 1, 0, 0, 0, 'E'}}), false},
        {"ShortMessageFrame", concat({helloNow(), withHeader(mlwire::frameMessage, 4, {1, 0, 0, 0})}), false},
        {"UnknownTag", concat({helloNow(), dataFrame(Bytes{'Z', 'Z', 'Z'})}), false},
    };
}

class Handshake : public ::testing::TestWithParam<Program> {};

// A wrong peer is noticed at once: the program ends with exit value 1 even while the link stays open.
TEST_P(Handshake, ForeignOrMalformedEndsTheProgram) {
    for (const HandshakeCase &c : handshakeCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serveBytes(GetParam(), {GetParam().path()}, c.bytes, c.closeAfter), exitFailed);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Handshake, ::testing::ValuesIn(programs), programName);

struct LyingCase {
    const char *name;
    Bytes tokens;     // a call packet that claims more than it brings
    bool closeAfter;  // within the limits a claim can only be found out by the close
};

// A call whose first argument is replaced by `argument` (raw tokens), the rest missing.
Bytes callWith(const Bytes &argument) {
    Bytes t;
    putPacketToken(t, 7);
    putIntegerToken(t, 0);
    putFunctionToken(t, "List", 2);
    t.insert(t.end(), argument.begin(), argument.end());
    return t;
}

Bytes listClaim(std::uint32_t count, int present) {
    Bytes t{mlwire::tagRealList};
    put32(t, count);
    for (int i = 0; i < present * 8; ++i) t.push_back(0);
    return t;
}

Bytes textClaim(std::uint8_t tag, std::uint32_t length, const std::string &present) {
    Bytes t{tag};
    put32(t, length);
    t.insert(t.end(), present.begin(), present.end());
    return t;
}

std::vector<LyingCase> lyingCases() {
    Bytes hugeList;
    putFunctionToken(hugeList, "List", mlwire::maxArguments);
    putRealToken(hugeList, 1.0);
    Bytes beyondList;
    putFunctionToken(beyondList, "List", 0xffffffffu);
    Bytes hugeHead{mlwire::tagFunction};
    put32(hugeHead, 1);
    put32(hugeHead, 0x7fffffffu);
    return {
        {"ListWithinLimit", callWith(listClaim(mlwire::maxListLength, 3)), true},
        {"ListBeyondLimit", callWith(listClaim(0xffffffffu, 3)), false},
        {"ElementsWithinLimit", callWith(hugeList), true},
        {"ElementsBeyondLimit", callWith(beyondList), false},
        {"StringWithinLimit", callWith(textClaim(mlwire::tagString, mlwire::maxStringBytes, "abc")), true},
        {"StringBeyondLimit", callWith(textClaim(mlwire::tagString, 0xfffffff0u, "abc")), false},
        {"SymbolBeyondLimit", callWith(textClaim(mlwire::tagSymbol, mlwire::maxNameBytes + 1, "x")), false},
        {"HeadBeyondLimit", callWith(hugeHead), false},
    };
}

class LyingCounts : public ::testing::TestWithParam<Program> {};

// Under an address-space limit far below what the claims would need: nothing is allocated from a
// claim, and the program ends with exit value 1 (a claim beyond the limits is refused at once).
TEST_P(LyingCounts, ClaimsAreNeverTrusted) {
    for (const LyingCase &c : lyingCases()) {
        SCOPED_TRACE(c.name);
        const Bytes stream = concat({helloNow(), dataFrame(c.tokens)});
        EXPECT_EQ(
            serveBytes(GetParam(), {limitExecProgram(), lyingLimitBytes, GetParam().path()}, stream, c.closeAfter),
            exitFailed);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LyingCounts, ::testing::ValuesIn(programs), programName);

// Writes `pending` while reading everything the program sends, until `enough` says that the output
// is complete (or, without it, until the program closes). False on a time-out or a broken link.
template <typename Enough>
bool exchange(int fd, const Bytes &pending, Bytes &output, Enough enough) {
    std::size_t sent = 0;
    const auto start = Clock::now();
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        if (Clock::now() - start > std::chrono::milliseconds(endLimitMs * 4)) return false;
        pollfd p{fd, static_cast<short>(POLLIN | (sent < pending.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < pending.size()) {
            const ssize_t n = send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n == 0) return sent == pending.size();
            if (n > 0) {
                output.insert(output.end(), chunk.begin(), chunk.begin() + n);
                if (sent == pending.size() && enough(output)) return true;
            } else if (errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
    }
}

// Whether the output holds `count` whole replies; decodes only when it ends with an end of packet.
bool hasReplies(const Bytes &output, std::size_t count) {
    if (output.empty() || output.back() != mlwire::tagEnd) return false;
    std::vector<Token> tokens;
    std::string why;
    return decodeProgramOutput(output, tokens, why) && replyLists(tokens).size() >= count;
}

// While the program writes an answer of 8 MB, the host sends 20,000 messages with a code that is
// to be ignored, then a small call; once both answers are in, message code 1. Both answers arrive
// whole and correct, and the program ends with exit value 0.
TEST(MessageFlood, DuringALargeAnswer) {
    const std::vector<double> r = decayingRow(floodOrder, 0.5);
    Bytes stream = concat({helloNow(), dataFrame(inverseCallTokens(r, eps))});
    for (int i = 0; i < floodMessages; ++i) {
        const Bytes m = messageFrame(ignoredCode, i);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    stream = concat({stream, dataFrame(smallInverseCall())});
    RawProgram p;
    std::string error;
    ASSERT_TRUE(launchRaw({inverseProgram()}, p, error)) << error;
    Bytes output;
    EXPECT_TRUE(exchange(p.fd, stream, output, [](const Bytes &o) { return hasReplies(o, 2); }));
    EXPECT_TRUE(exchange(p.fd, messageFrame(terminateCode, 0), output, [](const Bytes &) { return false; }));
    int exitValue = -1;
    EXPECT_TRUE(finishRaw(p, endLimitMs, exitValue));
    EXPECT_EQ(exitValue, exitDone);

    std::vector<Token> tokens;
    std::string why;
    ASSERT_TRUE(decodeProgramOutput(output, tokens, why)) << why;
    const auto replies = replyLists(tokens);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0] == expectedInverse(r, eps));
    EXPECT_TRUE(replies[1] == expectedInverse({1.0, 0.5}, eps));
}

// Waits until the program has written at least `bytes` that the test has not read.
bool waitUnread(int fd, int bytes) {
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(endLimitMs)) {
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) == 0 && unread >= bytes) return true;
        poll(nullptr, 0, 10);
    }
    return false;
}

enum class StallEnd { terminateMessage, endSignal, close };

struct StallCase {
    const char *name;
    StallEnd end;
    int exitValue;
};

std::string stallName(const ::testing::TestParamInfo<StallCase> &param) { return param.param.name; }
void PrintTo(const StallCase &c, std::ostream *out) { *out << c.name; }

class StalledHost : public ::testing::TestWithParam<StallCase> {};

// The host stops reading in the middle of an answer far larger than the socket holds, then sends
// message code 1 or the desktop asks the program to end (SIGTERM): the program ends with exit value
// 0; or the host closes the link: exit value 1.
TEST_P(StalledHost, ProgramEndsWithoutHanging) {
    const std::vector<double> r = decayingRow(stalledOrder, 0.5);
    RawProgram p;
    std::string error;
    ASSERT_TRUE(launchRaw({inverseProgram()}, p, error)) << error;
    const Bytes stream = concat({helloNow(), dataFrame(inverseCallTokens(r, eps))});
    ASSERT_TRUE(writeAll(p.fd, stream.data(), stream.size()));
    ASSERT_TRUE(waitUnread(p.fd, stalledBytes)) << "the program never started its answer";
    if (GetParam().end != StallEnd::close) {
        if (GetParam().end == StallEnd::endSignal) {
            ASSERT_EQ(kill(p.pid, SIGTERM), 0);
        } else {
            const Bytes m = messageFrame(terminateCode, 0);
            ASSERT_TRUE(writeAll(p.fd, m.data(), m.size()));
        }
        int exitValue = -1;
        EXPECT_TRUE(waitExit(p.pid, endLimitMs, exitValue)) << "the program hangs in its write";
        if (exitValue >= 0) p.pid = -1;
        EXPECT_EQ(exitValue, GetParam().exitValue);
    }
    int exitValue = -1;
    if (p.pid > 0) {
        EXPECT_TRUE(finishRaw(p, endLimitMs, exitValue)) << "the program hangs after the close";
        EXPECT_EQ(exitValue, GetParam().exitValue);
    } else {
        finishRaw(p, endLimitMs, exitValue);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, StalledHost,
                         ::testing::Values(StallCase{"Terminate", StallEnd::terminateMessage, exitDone},
                                           StallCase{"EndSignal", StallEnd::endSignal, exitDone},
                                           StallCase{"Close", StallEnd::close, exitFailed}),
                         stallName);

}  // namespace
}  // namespace reliability

// SPDX-License-Identifier: BSD-3-Clause
// serve_test.cpp: serving a link, with the frame in a forked child and the test as its host: the
// refusal to act as a front end, the endings and their exit values, the callbacks, the title, and
// the icon window (close, restore, show command 0).
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/desktop/desktop_test_hooks.h"
#include "tests/frame/harness.h"

namespace {

using frametest::Child;

constexpr double eps = 1e-9;
// Kept apart from 0 and 1, the values that serving itself ends with. One body adds up to 4 to it,
// so 3 to 7 all mean a failed check.
constexpr int checkFailed = 3;  // a child's exit value when its own check failed

// The inverse for r = {1, 0.5} row by row, then status 0, as readExpr prints it with 17 digits.
const std::string goodAnswer =
    "List[1.3333333333333333, -0.66666666666666663, -0.66666666666666663, 1.3333333333333333, 0]";

// Puts the arguments only. The row comes from sendCall or, where a packet is built by hand, from
// the test.
void putGoodCall(MLLink link) {
    const double r[] = {1.0, 0.5};
    MLPutFunction(link, "List", 2);
    MLPutRealList(link, r, 2);
    MLPutDouble(link, eps);
}

// The fatal assertion leaves only this helper, not the test that called it, so when names the
// point at which serving stopped.
void expectServing(MLLink link, const char *when) {
    ASSERT_TRUE(frametest::sendCall(link, 0, putGoodCall)) << when;
    const frametest::Reply reply = frametest::readReply(link);
    EXPECT_EQ(reply.kind, ML_PACKET_REPLY) << when;
    EXPECT_EQ(reply.expr, goodAnswer) << when;
}

// Takes a std::function, so that the content may capture, as the refusal test does with its round
// number.
void sendPacket(MLLink link, int kind, const std::function<void(MLLink)> &content) {
    MLPutPacket(link, kind);
    content(link);
    MLEndPacket(link);
    MLFlush(link);
}

// A message is not a packet, so nothing closes it; the flush sends it on its way before the test
// waits for the child to end.
void sendTerminate(MLLink link) {
    MLPutMessage(link, ML_MESSAGE_TERMINATE, 0);
    MLFlush(link);
}

// x is the request's own expression as readExpr prints it, such as LinkObject["parent", 1]. The
// refusal assigns it to $ParentLink, issues the notfe message there and gives back the old value,
// saved in me.
std::string refusalOf(const std::string &x) {
    return "EvaluatePacket[Module[List[Set[me, $ParentLink]], CompoundExpression[Set[$ParentLink, " + x +
           "], Message[MessageName[$ParentLink, \"notfe\"], me], me]]]";
}

// ---- Front-end refusal ---------------------------------------------------------------------------

TEST(Serve, RefusesFrontEndRequestsSkipsUntilResumeAndGoesOn) {
    Child child(frametest::serveBody);
    MLLink link = child.link();
    ASSERT_EQ(frametest::readInstallation(link).size(), 3u);
    // Round 0 comes right after the installation, round 1 puts other packets before the resume,
    // and round 2 shows that those left nothing behind.
    for (int round = 0; round < 3; ++round) {
        sendPacket(link, ML_PACKET_FRONTEND, [round](MLLink l) {
            MLPutFunction(l, "LinkObject", 2);
            MLPutString(l, "parent");
            MLPutInteger(l, round);
        });
        frametest::Reply request = frametest::readReply(link);
        // The library sends EvaluatePacket[...] put at the start of a packet as a packet of kind 2;
        // right after the installation, which ends in no packet end, it comes as a bare expression.
        if (request.kind == ML_PACKET_EVALUATE) request.expr = "EvaluatePacket[" + request.expr + "]";
        EXPECT_TRUE(request.kind == ML_PACKET_EVALUATE || request.kind == ML_PACKET_REPLY) << request.kind;
        // The round number is part of the request, so a refusal left over from an earlier round
        // would not match.
        EXPECT_EQ(request.expr, refusalOf("LinkObject[\"parent\", " + std::to_string(round) + "]"));
        // Packets before the resume are skipped unanswered, calls included.
        if (round == 1) {
            // No reply is read for these three packets. An answer to one of them would turn up in
            // round 2 in place of the refusal.
            sendPacket(link, ML_PACKET_EVALUATE, [](MLLink l) { MLPutSymbol(l, "x"); });
            sendPacket(link, ML_PACKET_CALL, [](MLLink l) {
                MLPutInteger(l, 0);
                putGoodCall(l);
            });
            sendPacket(link, ML_PACKET_REPLY, [](MLLink l) { MLPutSymbol(l, "Null"); });
        }
        // Ends the skipping; without it the next request, and the call after the loop, would be
        // passed over as well.
        sendPacket(link, ML_PACKET_RESUME, [](MLLink l) { MLPutSymbol(l, "Null"); });
    }
    expectServing(link, "after the refusals");
    sendTerminate(link);
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(Serve, AnEmptyFrontEndRequestNeverHangs) {
    Child child(frametest::serveBody);
    MLLink link = child.link();
    ASSERT_EQ(frametest::readInstallation(link).size(), 3u);
    // The packet ends without any expression, so the refusal has nothing to put in place of x.
    sendPacket(link, ML_PACKET_FRONTEND, [](MLLink) {});
    sendPacket(link, ML_PACKET_RESUME, [](MLLink l) { MLPutSymbol(l, "Null"); });
    // Whatever the refusal could send, serving either goes on or ends with 1; it never hangs.
    frametest::Reply reply = frametest::readReply(link);
    // Two outcomes are accepted: the link still works, and then the terminate message must end the
    // child with 0, or it has failed, and then the child must have ended with 1.
    if (MLError(link) == ML_OK && reply.kind != ML_PACKET_NONE) {
        sendTerminate(link);
        EXPECT_EQ(child.waitExit(), 0);
    } else {
        EXPECT_EQ(child.waitExit(), 1);
    }
}

// ---- Endings -------------------------------------------------------------------------------------

TEST(Serve, MessageCodeOneWhileWaitingEndsWithZero) {
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    // The answered call brings the frame back to waiting, which is the state in which the message
    // has to reach it.
    expectServing(child.link(), "before the message");
    sendTerminate(child.link());
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(Serve, ACallThatArrivedIsAnsweredBeforeMessageCodeOneEndsServing) {
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    ASSERT_TRUE(frametest::sendCall(child.link(), 0, putGoodCall));
    // Sent before the reply is read, so the done flag may be set while the call is still being
    // worked on; the answer must come out all the same.
    sendTerminate(child.link());
    const frametest::Reply reply = frametest::readReply(child.link());
    EXPECT_EQ(reply.expr, goodAnswer);
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(Serve, OtherMessageCodesAreIgnored) {
    Child child(frametest::serveBody);
    MLLink link = child.link();
    ASSERT_EQ(frametest::readInstallation(link).size(), 3u);
    for (const int code : {0, 2, 7, -1}) {
        MLPutMessage(link, code, 1);
        MLFlush(link);
        // The temporary string lives until the end of this statement, so its c_str() stays valid
        // throughout the call.
        expectServing(link, ("after code " + std::to_string(code)).c_str());
    }
    child.closeLink();  // a dead peer: the done flag was never set
    EXPECT_EQ(child.waitExit(), 1);
}

TEST(Serve, AnUnservedKindEndsWithOneUnanswered) {
    Child child(frametest::serveBody);
    MLLink link = child.link();
    ASSERT_EQ(frametest::readInstallation(link).size(), 3u);
    sendPacket(link, 3, [](MLLink l) { MLPutSymbol(l, "x"); });
    // Waiting first makes sure that the child has closed its end, so the read below cannot block
    // on a live peer.
    EXPECT_EQ(child.waitExit(), 1);
    EXPECT_EQ(MLNextPacket(link), ML_PACKET_NONE);  // the link was closed without an answer
}

TEST(Serve, ADeadPeerEndsWithOne) {
    Child child(frametest::serveBody);
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    // No terminate message goes first, and that is the whole difference from the ending with 0.
    child.closeLink();
    EXPECT_EQ(child.waitExit(), 1);
}

TEST(Serve, DoneBeforeTheFirstPacketReadsNothingAndEndsWithZero) {
    // answerCalls on its own: the call packet waiting on the link stays unread.
    Child child([](std::vector<char *> &arguments) {
        MLEnvironment env = MLInitialize(nullptr);
        int error = 0;
        MLLink link = MLOpenArgv(env, arguments.data(), arguments.data() + arguments.size(), &error);
        // The host completes its side of the handshake inside Child's constructor, so a body that
        // does not use serveLink has to connect its own end.
        if (!link || !MLConnect(link)) return checkFailed;
        // linkDone is global to the process, but this is the forked child, so no other scenario
        // sees the change.
        linkDone = 1;
        const int kind = answerCalls(link);
        // The call must still be the next packet; had answerCalls read it, something else or
        // nothing would be found here.
        const bool unread = MLNextPacket(link) == ML_PACKET_CALL;
        MLClose(link);
        MLDeinitialize(env);
        return kind == ML_PACKET_NONE && unread ? 0 : checkFailed;
    });
    ASSERT_TRUE(frametest::sendCall(child.link(), 0, putGoodCall));
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(Serve, DoneBeforeServingEndsWithZeroAndNoAnswer) {
    Child child([](std::vector<char *> &arguments) {
        // Set before the link is even opened, as if the end had been asked for during start-up.
        linkDone = 1;
        return frametest::serveBody(arguments);
    });
    // The result is ignored on purpose: the child may have closed its end before the call is sent.
    frametest::sendCall(child.link(), 0, putGoodCall);
    EXPECT_EQ(child.waitExit(), 0);
    // Takes off the link whatever part of the installation was sent, so that the check below sees
    // only an answer, if there were one.
    frametest::readInstallation(child.link());  // whatever was installed
    EXPECT_EQ(MLNextPacket(child.link()), ML_PACKET_NONE);
}

TEST(Serve, ALinkThatCannotBeOpenedAlertsOnceWithTheLibraryText) {
    // Writable arrays, because the argument list is made of char *; 16 bytes hold the longest
    // word, -linkprotocol, with its terminator.
    char bad[][16] = {"-linkmode", "sideways", "-linkprotocol", "fd", "-linkname", "3"};
    char *badArguments[] = {bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]};
    MLEnvironment env = MLInitialize(nullptr);
    int error = 0;
    // The same arguments fail here first, to get the library's own text for the comparison with
    // the child's alert.
    ASSERT_EQ(MLOpenArgv(env, badArguments, badArguments + 6, &error), nullptr);
    const std::string text = MLErrorString(env, error);
    MLDeinitialize(env);
    // An empty text would be found at position 0 of any output, and the search below would prove
    // nothing.
    ASSERT_FALSE(text.empty());

    // Capturing by reference works across the fork: the child has its own copy of this stack
    // frame, and the arrays outlive the body.
    Child child([&](std::vector<char *> &) { return serveLink(badArguments, badArguments + 6); },
                /*connect=*/false);
    EXPECT_EQ(child.waitExit(), 1);
    const std::string alerts = child.errorOutput();
    const std::size_t at = alerts.find(text);
    EXPECT_NE(at, std::string::npos) << alerts;
    // Searching on from at + 1 finds a second copy of the text, so the alert must have come
    // exactly once.
    EXPECT_EQ(alerts.find(text, at + 1), std::string::npos) << alerts;
}

TEST(Serve, AFailedConnectSendsNothingAndEndsWithOne) {
    Child child(frametest::serveBody, /*connect=*/false);
    child.closeLink();  // the handshake can never complete
    EXPECT_EQ(child.waitExit(), 1);
}

TEST(Serve, AMissingEvaluableStringSendsNothing) {
    Child child([](std::vector<char *> &arguments) {
        MLEnvironment env = MLInitialize(nullptr);
        int error = 0;
        MLLink link = MLOpenArgv(env, arguments.data(), arguments.data() + arguments.size(), &error);
        if (!link || !MLConnect(link)) return checkFailed;
        // Both indexes must give 0, the one just past the first entry as well as one far beyond
        // it.
        const bool missing = sendEvaluableString(link, 1) == 0 && sendEvaluableString(link, 7) == 0;
        // A marker: had either call above sent anything, the host would read that before Probe.
        MLPutSymbol(link, "Probe");
        MLFlush(link);
        MLClose(link);
        MLDeinitialize(env);
        return missing ? 0 : checkFailed;
    });
    EXPECT_EQ(frametest::readExpr(child.link()), "Probe");  // nothing came before it
    EXPECT_EQ(child.waitExit(), 0);
}

// ---- Callbacks -----------------------------------------------------------------------------------

int dispatched = 0;
// Counts whatever is dispatched to the window. The expected counts of 1 and 2 also rely on the
// window's creation sending nothing here.
LRESULT CALLBACK countingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ++dispatched;
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST(Serve, YieldHandlesOneMessagePerCallAndReturnsTheDoneFlag) {
    Child child(
        [](std::vector<char *> &) {
            WNDCLASSA c{};
            c.lpfnWndProc = countingProc;
            c.lpszClassName = "countingClass";
            RegisterClassA(&c);
            HWND w = CreateWindowExA(0, "countingClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
            desktopPostMessage(w, 0x400, 0, 0);
            desktopPostMessage(w, 0x401, 0, 0);
            // Two messages are waiting, and one call may take only the first of them. Once ok is
            // false, the && keeps the later steps from running.
            bool ok = yieldToDesktop(nullptr, nullptr) == 0 && dispatched == 1;
            ok = ok && yieldToDesktop(nullptr, nullptr) == 0 && dispatched == 2;
            ok = ok && yieldToDesktop(nullptr, nullptr) == 0 && dispatched == 2;  // nothing waiting
            linkDone = 1;
            // Asked twice, because reading the flag must not clear it.
            ok = ok && yieldToDesktop(nullptr, nullptr) == 1 && yieldToDesktop(nullptr, nullptr) == 1;
            return ok ? 0 : checkFailed;
        },
        false);
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(Serve, OnlyMessageCodeOneSetsTheDoneFlag) {
    Child child(
        [](std::vector<char *> &) {
            // 0x10001 has 1 in its low 16 bits, so a code cut to 16 bits would pass for code 1.
            for (const int code : {0, 2, -1, 17, 0x10001}) {
                handleLinkMessage(nullptr, code, 1);
                if (linkDone) return checkFailed;
            }
            // The last argument is 0 here and 1 in the loop, so the flag has to follow the code
            // and not that argument.
            handleLinkMessage(nullptr, 1, 0);
            return linkDone == 1 ? 0 : checkFailed;
        },
        false);
    EXPECT_EQ(child.waitExit(), 0);
}

// ---- Title ---------------------------------------------------------------------------------------

struct TitleCase {
    std::string base;
    std::string name;
    std::string expected;
};

// The limit covers the parentheses too: a base of 40 leaves 63 - 40 - 2 = 21 characters for the
// name, and a base of 61 leaves none, which gives empty parentheses.
TEST(Title, BaseNameThenTheLinkNameInParenthesesWithin63) {
    const std::string base40(40, 'b');
    const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string base61(61, 'c');
    const std::vector<TitleCase> cases = {
        {"solver", "port7", "solver(port7)"},
        {base40, name30, base40 + "(" + name30.substr(0, 21) + ")"},
        {base61, "port7", base61 + "()"},
        {"", "port7", "(port7)"},
        {"a", "", "a()"},
    };
    for (const TitleCase &c : cases) {
        // Zeroed, so that the base copied in without its terminator is still a proper string;
        // composeTitle extends it in place.
        char title[titleBytes] = {};
        std::memcpy(title, c.base.data(), c.base.size());
        composeTitle(title, c.name.c_str());
        EXPECT_EQ(std::string(title), c.expected);
        EXPECT_LE(std::strlen(title), 63u);
    }
    char title[titleBytes] = {};
    std::memcpy(title, base40.data(), base40.size());
    composeTitle(title, name30.c_str());
    // The loop accepts shorter titles; this one requires that cutting the name uses the whole 63.
    EXPECT_EQ(std::strlen(title), 63u);
}

struct BaseCase {
    const char *path;
    const char *expected;
};

// Both kinds of slash separate directories, and the name ends at its first dot, so a.b.exe gives
// a. A path that ends in a slash gives an empty name.
TEST(Title, BaseNameOfTheProgramPath) {
    const BaseCase cases[] = {
        {"C:\\tools\\solver.old.exe", "solver"},
        {"/opt/bin/a.b.exe", "a"},
        {"C:\\tools/mixed\\name.exe", "name"},
        {"/usr/bin/toeplitz_inverse", "toeplitz_inverse"},
        {"plain", "plain"},
        {"dir/", ""},
        {"", ""},
    };
    for (const BaseCase &c : cases) {
        // Left uninitialised, so baseName has to write the terminator itself, also when the name
        // is empty.
        char base[pathBytes];
        baseName(c.path, base);
        EXPECT_STREQ(base, c.expected) << c.path;
    }
}

// The command line that carries the child's link arguments.
std::string commandLineOf(const std::vector<char *> &arguments) {
    // Joins with single spaces and no quoting, so it suits only arguments that contain no space.
    std::string line;
    for (const char *a : arguments) line += std::string(line.empty() ? "" : " ") + a;
    return line;
}

TEST(Title, OnceTheLinkIsOpenTheWindowShowsItsName) {
    Child child([](std::vector<char *> &arguments) {
        // Has to come before WinMain, because the title's base is taken from this path: a.b.exe
        // becomes a.
        desktopSetProgramPath("/opt/tools/a.b.exe");
        std::string line = commandLineOf(arguments);
        // The link name is the last of the link arguments, and the title must show it in
        // parentheses.
        const std::string name = arguments.back();
        const int result = WinMain(GetModuleHandleA(nullptr), nullptr, line.data(), 1);
        char title[titleBytes];
        // WinMain returns only when serving has ended, so the title is read afterwards; the
        // terminate message must leave the window in place for this.
        GetWindowTextA(iconWindow, title, titleBytes);
        return result == 0 && std::string(title) == "a(" + name + ")" ? 0 : checkFailed;
    });
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    sendTerminate(child.link());
    EXPECT_EQ(child.waitExit(), 0);
}

// ---- Icon window ---------------------------------------------------------------------------------

TEST(IconWindow, ComesUpMinimisedWithTheLinkLibraryIconAndRefusesToBeRestored) {
    Child child(
        [](std::vector<char *> &) {
            desktopSetProgramPath("/opt/tools/a.b.exe");
            HWND w = initIconWindow(GetModuleHandleA(nullptr), 1);
            if (!w || w != iconWindow || !desktopIsMinimised(w)) return checkFailed;
            char title[titleBytes];
            GetWindowTextA(w, title, titleBytes);
            // Each step has its own exit value, so the failure can be told from the number: 3
            // window, 4 title, 5 module, 6 icon, 7 restore.
            if (std::string(title) != "a") return checkFailed + 1;
            // The icon: MLIcon from the link library where it carries one.
            HMODULE module = GetModuleHandleA("ml32i2");
            if (!module) return checkFailed + 2;
            // Passing the module handle to dlsym relies on GetModuleHandleA giving a handle that
            // the dynamic loader accepts.
            const void *icon = dlsym(static_cast<void *>(module), "MLIcon");
            // The default icon must differ from MLIcon, or the next check would also pass for a
            // class that fell back to the default.
            if (icon == nullptr || static_cast<const void *>(desktopDefaultIcon()) == icon) return checkFailed + 3;
            if (static_cast<const void *>(desktopClassIcon("mprepIcon")) != icon) return checkFailed + 3;
            desktopPostRestore(w);
            // The restore request is only posted; this one call handles it, and the window must
            // then still exist, still be minimised, and have left the done flag alone.
            yieldToDesktop(nullptr, nullptr);
            return desktopIsMinimised(w) && desktopIsWindow(w) && !linkDone ? 0 : checkFailed + 4;
        },
        false);
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(IconWindow, ACloseEndsServingWithZeroAndDestroysTheWindow) {
    Child child([](std::vector<char *> &arguments) {
        if (!initIconWindow(GetModuleHandleA(nullptr), 1)) return checkFailed;
        // Posted, not handled: the message waits in the queue until serving yields to the desktop,
        // so the close has to take effect from inside the link's wait.
        desktopPostMessage(iconWindow, WM_CLOSE, 0, 0);
        const int result = frametest::serveBody(arguments);
        return result == 0 && linkDone == 1 && !desktopIsWindow(iconWindow) ? 0 : checkFailed;
    });
    EXPECT_EQ(child.waitExit(), 0);
}

TEST(IconWindow, ShowCommandZeroEndsAtOnceWithOneAndOpensNoLink) {
    Child child(
        [](std::vector<char *> &arguments) {
            std::string line = commandLineOf(arguments);
            // The last argument is the show command. With 0 neither the icon window nor its
            // class's window may exist afterwards.
            const int result = WinMain(GetModuleHandleA(nullptr), nullptr, line.data(), 0);
            return result == 1 && !iconWindow && !desktopFindWindow("mprepIcon") ? 0 : checkFailed;
        },
        false);
    EXPECT_EQ(child.waitExit(), 0);
    // Nothing ever came from the child's end.
    EXPECT_FALSE(MLConnect(child.link()));
}

// Arguments that the split cannot keep (more than 32, or more than 512 bytes) are not dropped
// silently: the program says that its command line is too long, opens no link and ends with 1.
TEST(IconWindow, ACommandLineTooLongIsReportedAsSuch) {
    // 30 short words come to 110 bytes, far below the byte limit, so this front goes over the
    // count of 32 only once the link arguments follow it.
    const std::string many = [] {
        std::string words;
        for (int i = 0; i < 30; ++i) words.append("a").append(std::to_string(i)).append(" ");
        return words;
    }();
    // The second front is a single word of 500 characters, which exceeds the byte limit together
    // with the link arguments while the word count stays low.
    for (const std::string &front : {many, std::string(500, 'x') + " "}) {
        Child child(
            [&](std::vector<char *> &arguments) {
                // The link arguments come last, so they are what a split that silently stopped at
                // its limit would lose.
                std::string line = front + commandLineOf(arguments);
                return WinMain(GetModuleHandleA(nullptr), nullptr, line.data(), 1);
            },
            false);
        EXPECT_EQ(child.waitExit(), 1);
        const std::string alerts = child.errorOutput();
        EXPECT_NE(alerts.find("command line too long: "), std::string::npos) << alerts;
        // A link error such as the one for a missing -linkmode would contain this text, so its
        // absence shows that the link was not tried with a shortened list.
        EXPECT_EQ(alerts.find("-link"), std::string::npos) << alerts;
        EXPECT_FALSE(MLConnect(child.link()));
    }
}

TEST(IconWindow, TheCommandLineIsSplitIntoTheLinkArguments) {
    // WinMain hands the split arguments to the link service, which serves on them.
    Child child([](std::vector<char *> &arguments) {
        std::string line = commandLineOf(arguments);
        return WinMain(GetModuleHandleA(nullptr), nullptr, line.data(), 1);
    });
    ASSERT_EQ(frametest::readInstallation(child.link()).size(), 3u);
    // An answered call proves more than the installation does: the arguments from the split carry
    // traffic both ways.
    expectServing(child.link(), "through WinMain");
    sendTerminate(child.link());
    EXPECT_EQ(child.waitExit(), 0);
}

}  // namespace

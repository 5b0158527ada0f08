// SPDX-License-Identifier: BSD-3-Clause
// serve.cpp: serving one link from opening to closing: the answer loop, the refusal to act as a
// front end, and the two callbacks that the link library calls while it waits (the yield function,
// which keeps the desktop's messages flowing, and the message handler, which turns the host's code 1
// into the done flag). Owns the frame's process-wide handles and flag.
#include <cstring>

#include "frame/frame.h"

MLEnvironment linkEnvironment = nullptr;
MLYielder linkYielder = nullptr;
MLHandler linkHandler = nullptr;
int linkDone = 0;
HWND iconWindow = nullptr;

namespace {

constexpr int titleReadBytes = 62;  // GetWindowTextA's limit: at most 61 characters of the title
constexpr int titleNameEnd = 62;    // everything before ")" ends at this position

constexpr UINT terminateCode = 1;  // the host's message code that ends serving

// The icon window's new title: its base name followed by the link's name in parentheses.
void showLinkName(MLLink link) {
    if (!iconWindow) return;
    char title[titleBytes] = {};
    GetWindowTextA(iconWindow, title, titleReadBytes);
    composeTitle(title, MLName(link));
    SetWindowTextA(iconWindow, title);
}

// Serves packets until done, a link error, an unserved kind or a failed refusal.
void servePackets(MLLink link) {
    while (answerCalls(link) == ML_PACKET_FRONTEND) {
        if (!refuseFrontEnd(link)) break;
    }
}

}  // namespace

void composeTitle(char *title, const char *name) {
    title[titleBytes - 1] = '\0';
    std::size_t d = std::strlen(title);
    if (d > static_cast<std::size_t>(titleReadBytes - 1)) d = titleReadBytes - 1;
    title[d] = '(';
    const std::size_t room = static_cast<std::size_t>(titleReadBytes - 1) - d;
    std::strncpy(title + d + 1, name ? name : "", room);
    title[titleNameEnd] = '\0';
    std::strcat(title, ")");
}

int linkMain(int argc, char **argv) { return serveLink(argv, argv + argc); }

int serveLink(char **first, char **pastLast) {
    linkEnvironment = MLInitialize(nullptr);
    if (!linkEnvironment) return linkDone ? exitDone : exitFailed;
    linkYielder = MLCreateYieldFunction(linkEnvironment, yieldToDesktop, nullptr);
    linkHandler = MLCreateMessageHandler(linkEnvironment, handleLinkMessage, nullptr);

    int error = ML_OK;
    MLLink link = MLOpenArgv(linkEnvironment, first, pastLast, &error);
    if (!link) {
        MLAlert(linkEnvironment, MLErrorString(linkEnvironment, error));
    } else {
        showLinkName(link);
        if (linkYielder) MLSetYieldFunction(link, linkYielder);
        if (linkHandler) MLSetMessageHandler(link, linkHandler);
        if (installFunctions(link)) servePackets(link);
        MLClose(link);
    }
    MLDeinitialize(linkEnvironment);
    linkEnvironment = nullptr;
    return linkDone ? exitDone : exitFailed;
}

int answerCalls(MLLink link) {
    int kind = ML_PACKET_NONE;
    while (!linkDone && MLError(link) == ML_OK) {
        kind = MLNextPacket(link);
        if (kind != ML_PACKET_CALL) break;
        if (!doCallPacket(link)) kind = ML_PACKET_NONE;
    }
    return kind;
}

int refuseFrontEnd(MLLink link) {
    // EvaluatePacket[Module[{me = $ParentLink}, $ParentLink = X; Message[$ParentLink::notfe, me]; me]]
    MLPutFunction(link, "EvaluatePacket", 1);
    MLPutFunction(link, "Module", 2);
    MLPutFunction(link, "List", 1);
    MLPutFunction(link, "Set", 2);
    MLPutSymbol(link, "me");
    MLPutSymbol(link, "$ParentLink");
    MLPutFunction(link, "CompoundExpression", 3);
    MLPutFunction(link, "Set", 2);
    MLPutSymbol(link, "$ParentLink");
    MLTransferExpression(link, link);
    MLPutFunction(link, "Message", 2);
    MLPutFunction(link, "MessageName", 2);
    MLPutSymbol(link, "$ParentLink");
    MLPutString(link, "notfe");
    MLPutSymbol(link, "me");
    MLPutSymbol(link, "me");
    MLEndPacket(link);

    int kind = MLNextPacket(link);
    while (kind != ML_PACKET_RESUME && kind != ML_PACKET_NONE) {
        MLNewPacket(link);
        kind = MLNextPacket(link);
    }
    MLNewPacket(link);
    return MLError(link) == ML_OK;
}

int yieldToDesktop(MLLink, void *) {
    MSG message;
    if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return linkDone;
}

void handleLinkMessage(MLLink, int code, int) {
    if (static_cast<UINT>(code) == terminateCode) linkDone = 1;
}

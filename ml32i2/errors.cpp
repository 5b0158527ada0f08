// SPDX-License-Identifier: BSD-3-Clause
// errors.cpp: the environment (MLInitialize and the callback handles), the one table of error
// texts, the sticky error state of a link, and the alert. Error texts live in fixed-size storage
// owned by the link (or by the thread, for open failures): no error path allocates.
#include "link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct ErrorEntry {
    int code;
    const char *text;
};

// The one table of error texts; codes are those of ml32i2.h.
constexpr ErrorEntry errorTable[] = {
    {ML_OK, "no error"},
    {ML_E_WRONG_TYPE, "the next expression is not of the requested type"},
    {ML_E_ABANDONED, "the wait on the link was abandoned by the yield function"},
    {ML_E_CLOSED, "the peer closed the link"},
    {ML_E_PROTOCOL, "the peer sent malformed data"},
    {ML_E_HANDSHAKE, "the peer is not a link of this library (wrong greeting)"},
    {ML_E_VERSION, "the peer speaks another version of the link protocol"},
    {ML_E_LIMIT_DEPTH, "an expression is nested too deeply"},
    {ML_E_LIMIT_STRING, "a string is longer than the link allows"},
    {ML_E_LIMIT_LIST, "a list is longer than the link allows"},
    {ML_E_LIMIT_NAME, "a head or symbol is longer than the link allows"},
    {ML_E_LIMIT_ARGUMENTS, "a function has more elements than the link allows"},
    {ML_E_MEMORY, "out of memory"},
    {ML_E_SYSTEM, "a system call on the link failed"},
    {ML_E_BAD_ARGUMENT, "an operation was given an invalid argument"},
    {ML_E_SEQUENCE, "link operations were called out of order"},
    {ML_E_LINK_ARGUMENTS, "the link arguments are missing or invalid"},
    {ML_E_CONNECT, "cannot connect"},
    {ML_E_LISTEN, "cannot listen"},
    {ML_E_DESCRIPTOR, "the inherited descriptor is not a connected socket"},
    {ML_E_LAUNCH, "cannot launch the program"},
    {ML_E_UNSUPPORTED, "not supported on this platform"},
    {ML_E_KEY, "the link's key is malformed, unreadable or not private to its owner"},
    {ML_E_AUTHENTICATION, "the two ends of the link do not share a key"},
};
constexpr const char *unknownErrorText = "unknown error code";

// The detailed text of the last open failure on this thread, with the environment and code it
// belongs to. One per thread, so that threads opening links at once never share it.
struct OpenFailure {
    MLEnvironment env = nullptr;
    int code = ML_OK;
    char text[mlink::errorTextBytes] = {};
};
thread_local OpenFailure lastOpenFailure;

}  // namespace

namespace mlink {

const char *errorTableText(int code) {
    for (const ErrorEntry &e : errorTable)
        if (e.code == code) return e.text;
    return unknownErrorText;
}

OsErrorText osErrorText(int osError) {
    OsErrorText t;
    mlos::errorText(osError, t.text, sizeof t.text);
    return t;
}

void copyText(char *to, std::size_t size, const char *text) {
    if (size == 0) return;
    std::snprintf(to, size, "%s", text != nullptr ? text : "");
}

void fail(MLLink link, int code, bool fatal, const char *detail) {
    if (link == nullptr || link->error != ML_OK) return;
    link->error = code;
    link->fatal = fatal;
    copyText(link->detail, sizeof link->detail, detail);
}

void failf(MLLink link, int code, bool fatal, const char *format, ...) {
    if (link == nullptr || link->error != ML_OK) return;
    link->error = code;
    link->fatal = fatal;
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(link->detail, sizeof link->detail, format, arguments);
    va_end(arguments);
}

void failSystem(MLLink link, int code, int osError, const char *what) {
    failf(link, code, true, "%s: %s", what, osErrorText(osError).text);
}

void setOpenError(MLEnvironment env, int code, int *error, const char *format, ...) {
    lastOpenFailure.env = env;
    lastOpenFailure.code = code;
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(lastOpenFailure.text, sizeof lastOpenFailure.text, format, arguments);
    va_end(arguments);
    if (error != nullptr) *error = code;
}

const char *openErrorText(MLEnvironment env, int code) {
    if (code != ML_OK && lastOpenFailure.env == env && lastOpenFailure.code == code) return lastOpenFailure.text;
    return nullptr;
}

}  // namespace mlink

extern "C" {

static MLEnvironment MLInitializeUnguarded() {
    int err = 0;
    if (mlos::startup(&err) != 0) return nullptr;
    auto *env = new (std::nothrow) MLEnvironmentRecord;
    if (env == nullptr) mlos::cleanup();
    return env;
}

MLAPI MLEnvironment MLInitialize(void *) {
    return mlink::guarded(nullptr, MLEnvironment{}, [] { return MLInitializeUnguarded(); });
}

MLAPI void MLDeinitialize(MLEnvironment environment) {
    if (environment == nullptr) return;
    if (lastOpenFailure.env == environment) lastOpenFailure = OpenFailure{};
    delete environment;
    mlos::cleanup();
}

// The records live in the environment itself: creating one never allocates, so a program that runs
// short of memory still gets the callbacks through which its host can stop it.
MLAPI MLYielder MLCreateYieldFunction(MLEnvironment environment, MLYieldProc proc, void *) {
    if (environment == nullptr || proc == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(environment->lock);
    if (environment->yielderCount == mlink::maxCallbackRecords) return nullptr;
    MLYielderRecord &record = environment->yielders[environment->yielderCount++];
    record.proc = proc;
    return &record;
}

MLAPI MLHandler MLCreateMessageHandler(MLEnvironment environment, MLMessageProc proc, void *) {
    if (environment == nullptr || proc == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(environment->lock);
    if (environment->handlerCount == mlink::maxCallbackRecords) return nullptr;
    MLHandlerRecord &record = environment->handlers[environment->handlerCount++];
    record.proc = proc;
    return &record;
}

MLAPI const char *MLErrorString(MLEnvironment environment, int error) {
    const char *detailed = mlink::openErrorText(environment, error);
    return detailed != nullptr ? detailed : mlink::errorTableText(error);
}

MLAPI void MLAlert(MLEnvironment, const char *text) { mlos::alert(text); }

MLAPI int MLError(MLLink link) { return link == nullptr ? ML_E_BAD_ARGUMENT : link->error; }

MLAPI int MLClearError(MLLink link) {
    if (link == nullptr) return 0;
    if (link->error != ML_OK && link->fatal) return 0;
    link->error = ML_OK;
    link->detail[0] = '\0';
    return 1;
}

MLAPI const char *MLErrorMessage(MLLink link) {
    if (link == nullptr) return mlink::errorTableText(ML_E_BAD_ARGUMENT);
    const char *table = mlink::errorTableText(link->error);
    if (link->detail[0] == '\0') return table;
    std::snprintf(link->errorMessageText, sizeof link->errorMessageText, "%s: %s", table, link->detail);
    return link->errorMessageText;
}

}  // extern "C"

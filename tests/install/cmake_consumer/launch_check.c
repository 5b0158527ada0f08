// SPDX-License-Identifier: BSD-3-Clause
/* launch_check.c: a host of its own, in C99 on the installed link library: launches the installed
 * toeplitz_inverse (its path is the first argument), reads its installation up to End, calls
 * TrenchM once, checks the answer against the installed core's toeplitzInverse to the bit, and ends
 * the program with message code 1. Exit value 0 when all went well. */
#include <stdio.h>
#include <string.h>

#include <ml32i2.h>
#include <toeplitz.h>

enum { order = 4, maxItems = 16, maxDepth = 8, exitWaitMs = 30000 };

/* Reads one expression and drops it; 1 when it was the symbol End, -1 on a failure, else 0. */
static int skipExpression(MLLink link, int depth) {
    const char *text = NULL;
    int count = 0, i = 0, value = 0;
    double real = 0.0, *list = NULL;
    if (depth > maxDepth) return -1;
    switch (MLGetNext(link)) {
    case ML_TYPE_FUNCTION:
        if (!MLGetFunction(link, &text, &count)) return -1;
        MLReleaseFunction(link, text);
        for (i = 0; i < count; ++i)
            if (skipExpression(link, depth + 1) < 0) return -1;
        return 0;
    case ML_TYPE_SYMBOL: {
        int end = 0;
        if (!MLGetSymbol(link, &text)) return -1;
        end = strcmp(text, "End") == 0;
        MLReleaseSymbol(link, text);
        return end;
    }
    case ML_TYPE_STRING:
        if (!MLGetString(link, &text, &count)) return -1;
        MLReleaseString(link, text);
        return 0;
    case ML_TYPE_INTEGER: return MLGetInteger(link, &value) ? 0 : -1;
    case ML_TYPE_REAL: return MLGetDouble(link, &real) ? 0 : -1;
    case ML_TYPE_REAL_LIST:
        if (!MLGetRealList(link, &list, &count)) return -1;
        MLDisownRealList(link, list, count);
        return 0;
    default: return -1;
    }
}

static int check(MLLink link) {
    const double r[order] = {1.0, 0.5, 0.25, 0.125};
    double want[order * order], *got = NULL;
    int items = 0, seen = 0, count = 0, matches = 0;
    while (items++ < maxItems && (seen = skipExpression(link, 0)) == 0) {}
    if (seen != 1) return printf("launch_check: no End in the installation\n"), 0;

    /* TrenchM[r, EPS] is row 0 of the program's table. */
    MLPutPacket(link, ML_PACKET_CALL);
    MLPutInteger(link, 0);
    MLPutFunction(link, "List", 2);
    MLPutRealList(link, r, order);
    MLPutDouble(link, 1e-9);
    if (!MLEndPacket(link) || !MLFlush(link)) return printf("launch_check: %s\n", MLErrorMessage(link)), 0;
    if (MLNextPacket(link) != ML_PACKET_REPLY || MLGetNext(link) != ML_TYPE_REAL_LIST ||
        !MLGetRealList(link, &got, &count))
        return printf("launch_check: no list in the answer: %s\n", MLErrorMessage(link)), 0;

    if (toeplitzInverse(r, order, 1e-9, want) != toeplitzStatusSuccess)
        return printf("launch_check: the core failed\n"), 0;
    matches = count == order * order + 1 && memcmp(got, want, sizeof want) == 0 && got[order * order] == 0.0;
    if (!matches) printf("launch_check: the answer (%d reals) differs from the core's\n", count);
    MLDisownRealList(link, got, count);
    MLNewPacket(link);
    return matches;
}

int main(int argc, char **argv) {
    MLEnvironment environment = NULL;
    MLLink link = NULL;
    char *program[2] = {NULL, NULL};
    long pid = 0;
    int error = 0, ok = 0, exitValue = -1;
    if (argc != 2) return printf("usage: launch_check PATH-OF-toeplitz_inverse\n"), 2;
    program[0] = argv[1];
    environment = MLInitialize(NULL);
    if (environment == NULL) return printf("launch_check: MLInitialize failed\n"), 1;
    link = MLLaunch(environment, program, &pid, &error);
    if (link == NULL) {
        printf("launch_check: %s\n", MLErrorString(environment, error));
        MLDeinitialize(environment);
        return 1;
    }
    if (MLConnect(link))
        ok = check(link);
    else
        printf("launch_check: no handshake: %s\n", MLErrorMessage(link));
    MLPutMessage(link, ML_MESSAGE_TERMINATE, 0);
    MLFlush(link);
    if (!MLWaitProcess(pid, exitWaitMs, &exitValue) || exitValue != 0) {
        printf("launch_check: the program ended with %d\n", exitValue);
        ok = 0;
    }
    MLClose(link);
    MLDeinitialize(environment);
    if (ok) printf("launch_check: the installed toeplitz_inverse answered as the installed core\n");
    return ok ? 0 : 1;
}

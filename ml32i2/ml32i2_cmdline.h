// SPDX-License-Identifier: BSD-3-Clause
/* ml32i2_cmdline.h: the inverse of MLScanString, for platform start-up code that has an argument
 * vector and must hand a program one command line, and a count of a command line's arguments. */
#ifndef ML32I2_CMDLINE_H
#define ML32I2_CMDLINE_H

#include "ml32i2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The number of arguments in commandLine by MLScanString's rules, however many of them its slots
 * and buffer can hold: more than MLScanString stored means that some were dropped. */
MLAPI int MLCountArguments(const char *commandLine);
/* Quotes argv[0 .. count-1] into out (outSize bytes, NUL-terminated) so that MLScanString splits
 * the text back into the same arguments. Returns the length written, or -1 when it does not fit
 * (out then holds an empty text when outSize > 0). */
MLAPI int MLQuoteArguments(char *const *argv, int count, char *out, int outSize);

#ifdef __cplusplus
}
#endif

#endif /* ML32I2_CMDLINE_H */

// SPDX-License-Identifier: BSD-3-Clause
// help.cpp: what toeplitz_qform prints for --help and --version; its manual page is made from this
// text, so the two cannot drift apart.
#include "frame/frame.h"

const char programName[] = "toeplitz_qform";

// The text as it prints, one line of output to a line here; the shared parts (frame/frame.h) and the
// status texts (LINK_STATUS) stand on lines of their own. Out of clang-format's reach, which would
// break the lines where the output does not.
// clang-format off
const char programHelp[] =
    "Usage: toeplitz_qform -linkmode MODE -linkprotocol PROTOCOL -linkname NAME\n"
    "  or:  toeplitz_qform --help | --version\n"
    "\n"
    LINK_PROGRAM_INTRO
    "It offers TrenchQFM[r_List,z_List,EPS_Real]: for the symmetric Toeplitz matrix T whose first row\n"
    "is r (r[0] equal to 1 within EPS), the quadratic form S = z'T^-1 z and the natural logarithm of\n"
    "the determinant of T, by the Levinson-Durbin recursion and the Trench algorithm in O(n^2) time.\n"
    "The answer is {S, log(det T), status}, with the status:\n"
    "  0  " LINK_STATUS(0) "\n"
    "  1  " LINK_STATUS(1) "\n"
    "  2  " LINK_STATUS(2) "\n"
    "  3  " LINK_STATUS(3) "\n"
    "With a status other than 0, S and log(det T) are 0. A call that cannot be answered (no memory)\n"
    "is answered $Failed.\n"
    "\n"
    LINK_ARGUMENTS_AND_ENVIRONMENT
    "\n"
    "Examples:\n"
    "  linkhost -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]' toeplitz_qform\n"
    "      {1.3333333333333333, -0.2876820724517809, 0.}\n"
    "\n"
    "  linkhost --new-key key\n"
    "  ML32I2_KEY_FILE=key toeplitz_qform -linkmode listen -linkprotocol tcp -linkname 4000 &\n"
    "  linkhost --connect 4000 --key-file key -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]'\n"
    "\n"
    LINK_PROGRAM_EXIT;
// clang-format on

// SPDX-License-Identifier: BSD-3-Clause
// help.cpp: what toeplitz_inverse prints for --help and --version; its manual page is made from
// this text, so the two cannot drift apart.
#include "frame/frame.h"

const char programName[] = "toeplitz_inverse";

// The text as it prints, one line of output to a line here; the shared parts (frame/frame.h) and the
// status texts (LINK_STATUS) stand on lines of their own. Out of clang-format's reach, which would
// break the lines where the output does not.
// clang-format off
const char programHelp[] =
    "Usage: toeplitz_inverse -linkmode MODE -linkprotocol PROTOCOL -linkname NAME\n"
    "  or:  toeplitz_inverse --help | --version\n"
    "\n"
    LINK_PROGRAM_INTRO
    "It offers TrenchM[r_List,EPS_Real]: the inverse of the symmetric Toeplitz matrix T whose first\n"
    "row is r (r[0] equal to 1 within EPS), by the Levinson-Durbin recursion and the Trench\n"
    "algorithm in O(n^2) time. The answer is the n*n elements of the inverse, row by row, followed by\n"
    "a status:\n"
    "  0  " LINK_STATUS(0) "\n"
    "  1  " LINK_STATUS(1) "\n"
    "  2  " LINK_STATUS(2) "\n"
    "With a status other than 0 every element is 0. A call that cannot be answered (an order whose\n"
    "answer does not fit, or no memory) is answered $Failed.\n"
    "\n"
    LINK_ARGUMENTS_AND_ENVIRONMENT
    "  ML32I2_SHARED_LIST_BYTES\n"
    "                      the size in bytes (at least 1048576, the default) from which an answer\n"
    "                      goes to a launching host as shared memory instead of its bytes\n"
    "  ML32I2_SHARED_LISTS the forms that such an answer may take: auto (the default), or some of\n"
    "                      sealed, reusable, read (comma-separated), or none for the bytes alone\n"
    "\n"
    "Examples:\n"
    "  linkhost -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' toeplitz_inverse\n"
    "      {1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}\n"
    "\n"
    "  linkhost --new-key key\n"
    "  ML32I2_KEY_FILE=key toeplitz_inverse -linkmode listen -linkprotocol tcp -linkname 4000 &\n"
    "  linkhost --connect 4000 --key-file key -e 'TrenchM[{1.0, 0.5, 0.25}, 1.*^-9]'\n"
    "\n"
    LINK_PROGRAM_EXIT;
// clang-format on

# SPDX-License-Identifier: BSD-3-Clause
# Runs the toolkit's worked example, built from docs/library.md as the page shows it, and compares
# what it prints with the page's "It prints" block. -DPROGRAM=the program -DEXPECTED=the block.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example exited with ${status}")
endif()
file(READ ${EXPECTED} expected)
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "the example prints\n${printed}\nbut docs/library.md says\n${expected}")
endif()

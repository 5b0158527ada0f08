# SPDX-License-Identifier: BSD-3-Clause
# tl_link_program: builds one link program from its folder's sources.
#
#   tl_link_program(PROGRAM CALL_LIBRARY SOURCE...)
#
# CALL_LIBRARY (a static library of SOURCE...) holds the program's definition data, its trampoline,
# its call body and its --help text; PROGRAM is the executable made of the shared frame, that library
# and the core. CALL_LIBRARY compiles against the frame and the core's header, with the statuses'
# short names of the programs' design (deprecated for other callers: core/toeplitz.h). Link order: the frame refers to the program's table, the table to its trampoline, the
# trampoline and the frame (its help text's statuses) to the core. CALL_LIBRARY does not name the core
# itself: a program links the public libtoeplitz, and a test that also calls the core's internals
# (its storage hook) links the static toeplitz_steps in its place, so that one copy of the core
# serves both. On Windows PROGRAM is a desktop program that needs only ml32i2.dll and the
# system's DLLs; elsewhere it runs on the headless desktop stand-in.
function(tl_link_program program call_library)
  add_library(${call_library} STATIC ${ARGN})
  target_link_libraries(${call_library} PUBLIC link_frame toeplitz_headers ml32i2)
  target_compile_definitions(${call_library} PRIVATE TOEPLITZ_SHORT_STATUS_NAMES)

  add_executable(${program} ${PROJECT_SOURCE_DIR}/frame/program.cpp)
  target_link_libraries(${program} PRIVATE link_frame ${call_library} toeplitz ml32i2)
  if(WIN32)
    set_target_properties(${program} PROPERTIES WIN32_EXECUTABLE ON)
    target_link_libraries(${program} PRIVATE user32 gdi32)
    target_link_options(${program} PRIVATE -static-libgcc -static-libstdc++)
  else()
    target_link_libraries(${program} PRIVATE desktop)
  endif()
endfunction()

# SPDX-License-Identifier: BSD-3-Clause
# exports_check.cmake: fails unless every name that LIBRARY gives a program that links it carries
# one of the library's prefixes, so that a program with names of its own (dotProduct, newVector,
# statusSuccess ...) cannot collide with it. Run as
#   cmake -DLIBRARY=path [-DPREFIX=toeplitz|ML] [-DREQUIRED="name;..."] -P exports_check.cmake
# A shared object (.so): every symbol of its dynamic table begins with PREFIX (default toeplitz; the
# steps and the C++ helpers are local), and the REQUIRED names are among them (default: the two
# whole answers, the status texts and the version). A static archive (.a): every global symbol that
# a member defines strongly is a C name that begins with PREFIX, or a C++ name in one of the
# library's own namespaces (toeplitz::, the toolkit's stats:: and superfast::); weak definitions
# (inline functions and templates, which the linker merges) and OpenMP's named locks
# (.gomp_critical_user_toeplitz...) are the compiler's, not names of ours.
cmake_minimum_required(VERSION 3.25)
find_program(NM NAMES nm REQUIRED)
if(NOT DEFINED PREFIX)
  set(PREFIX toeplitz)
endif()
if(NOT DEFINED REQUIRED AND PREFIX STREQUAL "toeplitz")
  set(REQUIRED toeplitzInverse toeplitzQuadraticForm toeplitzStatusString toeplitzVersion)
endif()

set(foreign)
set(names)
if(LIBRARY MATCHES "[.]a$")
  execute_process(COMMAND ${NM} -C -g --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -C -g --defined-only ${LIBRARY} failed")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME" for each global definition of each member.
    if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name "${CMAKE_MATCH_2}")
    # Weak (W, V) and unique (u) definitions are merged by the linker; C is a common block.
    if(type MATCHES "^[WVwvu]$" OR name MATCHES "^[.]gomp_critical_user_${PREFIX}")
      continue()
    endif()
    string(REGEX REPLACE "^(typeinfo name for|typeinfo for|vtable for|guard variable for|TLS init function for|TLS wrapper function for) " "" bare "${name}")
    list(APPEND names "${bare}")
    if(bare MATCHES "::" OR bare MATCHES "[(]")
      if(NOT bare MATCHES "^(${PREFIX}|stats|superfast)::")
        list(APPEND foreign "${bare}")
      endif()
    elseif(NOT bare MATCHES "^${PREFIX}")
      list(APPEND foreign "${bare}")
    endif()
  endforeach()
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only ${LIBRARY} failed")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME"; absolute symbols (type A) are the linker's version nodes, not functions.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
      if(NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND names ${CMAKE_MATCH_2})
        if(NOT CMAKE_MATCH_2 MATCHES "^${PREFIX}")
          list(APPEND foreign ${CMAKE_MATCH_2})
        endif()
      endif()
    endif()
  endforeach()
endif()
if(foreign)
  list(REMOVE_DUPLICATES foreign)
  string(REPLACE ";" "\n  " foreign "${foreign}")
  message(FATAL_ERROR "${LIBRARY} gives a program names without the ${PREFIX} prefix:\n  ${foreign}")
endif()
foreach(required IN LISTS REQUIRED)
  if(NOT required IN_LIST names)
    message(FATAL_ERROR "${LIBRARY} does not export ${required}")
  endif()
endforeach()
list(LENGTH names count)
message(STATUS "${LIBRARY}: ${count} names given to a program, each beginning with ${PREFIX}")

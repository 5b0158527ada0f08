# SPDX-License-Identifier: BSD-3-Clause
# libtoeplitz from its layers (docs/architecture.md): core/ (toeplitz_core), superfast/
# (toeplitz_superfast, on the core) and stats/ (toeplitz_stats, on both). Each layer is an object
# library whose target_link_libraries name the layers below it; the libraries are assembled here from
# all three, so that there is one libtoeplitz:
#   toeplitz        libtoeplitz, the public library (toeplitz.h, toeplitz_stats.h): shared, with a
#                   SONAME, exporting only the names that begin with "toeplitz" (core/toeplitz.map; a
#                   test checks it); on Windows a static library linked into each program, which then
#                   needs no DLL but the link library's. The programs link it.
#   toeplitz_steps  a static library of the same objects for the tests and the benchmarks, which also
#                   call the steps (core/toeplitz_steps.h) and the layers' C++ helpers. Not installed.
# Neither archive puts a generic name into a program's global namespace: the core's steps and
# helpers are in the namespace toeplitz, the layers' in stats and superfast (tests/core checks it).

# tl_library_layer(TARGET SOURCE...): one layer's object library, compiled for a shared object with
# everything hidden that is not marked TOEPLITZ_API (the version script has the last word).
function(tl_library_layer target)
  add_library(${target} OBJECT ${ARGN})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_features(${target} PRIVATE cxx_std_20)
endfunction()

# tl_libtoeplitz(): toeplitz and toeplitz_steps, after the three layers' folders.
function(tl_libtoeplitz)
  set(layers toeplitz_stats toeplitz_superfast toeplitz_core)
  set(objects)
  foreach(layer ${layers})
    list(APPEND objects $<TARGET_OBJECTS:${layer}>)
  endforeach()
  if(WIN32)
    add_library(toeplitz STATIC ${objects})
  else()
    add_library(toeplitz SHARED ${objects})
    set_target_properties(toeplitz PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/core/toeplitz.map)
    target_link_options(toeplitz PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/core/toeplitz.map")
  endif()
  set_target_properties(toeplitz PROPERTIES LINKER_LANGUAGE CXX
    PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/core/toeplitz.h;${PROJECT_SOURCE_DIR}/stats/toeplitz_stats.h")
  target_link_libraries(toeplitz PUBLIC $<BUILD_INTERFACE:toeplitz_headers>)
  # What the layers' objects need at the link: OpenMP's runtime (and FFTW in a TL_FFTW build).
  if(MINGW)
    target_link_options(toeplitz INTERFACE -fopenmp)
  else()
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    target_link_libraries(toeplitz PRIVATE OpenMP::OpenMP_CXX)
  endif()
  if(TL_FFTW)
    target_link_libraries(toeplitz PRIVATE ${TL_FFTW_LIBRARY})
  endif()

  # Linked directly, the object libraries give their objects and their usage requirements (headers,
  # OpenMP, the FFT) to the tests.
  add_library(toeplitz_steps STATIC)
  target_link_libraries(toeplitz_steps PUBLIC ${layers})
  set_target_properties(toeplitz_steps PROPERTIES LINKER_LANGUAGE CXX)
  if(MINGW)
    target_link_options(toeplitz_steps INTERFACE -fopenmp)
  endif()
endfunction()

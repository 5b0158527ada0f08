# GCC before 13 accepts -fexcess-precision=standard only for C. On x86-64 all double arithmetic is
# SSE2 and has no excess precision to discard, so the core's C++ sources go without the flag there.
# Included by the core's, its tests' and its benchmarks' folders; it changes only the folder it is in.
get_directory_property(tl_dir_options COMPILE_OPTIONS)
if("-fexcess-precision=standard" IN_LIST tl_dir_options AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(REMOVE_ITEM tl_dir_options -fexcess-precision=standard)
  list(APPEND tl_dir_options $<$<COMPILE_LANGUAGE:C>:-fexcess-precision=standard>)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${tl_dir_options}")
endif()

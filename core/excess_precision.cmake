# GCC before 13 accepts -fexcess-precision=standard only for C. The top level now adds it for C
# alone there; this guard stays for folders that include it, and does nothing unless a folder's
# options still carry the flag for every language.
get_directory_property(tl_dir_options COMPILE_OPTIONS)
if("-fexcess-precision=standard" IN_LIST tl_dir_options AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(REMOVE_ITEM tl_dir_options -fexcess-precision=standard)
  list(APPEND tl_dir_options $<$<COMPILE_LANGUAGE:C>:-fexcess-precision=standard>)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${tl_dir_options}")
endif()

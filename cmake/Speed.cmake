# Build settings that make the program faster; included by the top file.
#
# A run on a small page is mostly start-up, and the loader's work on the
# shared C++ runtime (libstdc++, libgcc_s, libm) is the larger part of it.
# The program links that runtime in; only the C library stays shared. Only
# the program itself, and the benchmark's floor so that both start alike:
# the tests link GoogleTest, which brings its own.
option(KLAMMERER_STATIC_RUNTIME "Link the C++ runtime into the program" ON)
if(KLAMMERER_STATIC_RUNTIME AND NOT KLAMMERER_SANITIZE AND NOT KLAMMERER_FUZZ
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_link_options(
    "$<$<OR:$<STREQUAL:$<TARGET_PROPERTY:NAME>,klammerer>,$<STREQUAL:$<TARGET_PROPERTY:NAME>,copy_floor>>:-static-libstdc++;-static-libgcc>")
endif()

# Portable executables: they start on Astra Linux 1.7 (Debian 10 base: glibc
# 2.28, GCC 8's libgcc_s) as well as on the build machine. scripts/check_portable.sh
# judges the result.
#
# - The C++ runtime is linked in (no GLIBCXX/CXXABI versions). libgcc stays
#   shared: GCC 12's static unwinder asks for glibc 2.35's _dl_find_object.
# - compat/ binds every glibc function to a version at or below 2.28, or
#   provides it (the start-up entry, stat, arc4random, clock waits).
# - libpthread, libdl and librt are named even where they are empty (glibc
#   2.34 and later): on older systems the old versions live there.
# - libarchive and PCRE2 are linked in, with the compression libraries
#   libarchive reads and writes through; their shared objects would be further
#   dependencies that an older system may lack or hold in other versions
#   (compat/archive_stubs.c answers the libxml2 and libacl calls they name).

enable_language(ASM)
add_library(qvt_glibc_compat OBJECT
  ${CMAKE_SOURCE_DIR}/compat/glibc_compat.c
  ${CMAKE_SOURCE_DIR}/compat/glibc_forwards.S
  ${CMAKE_SOURCE_DIR}/compat/archive_stubs.c)
set_target_properties(qvt_glibc_compat PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The static archives of the libraries that portable executables link in.
function(qvt_find_static out)
  set(paths)
  foreach(name IN LISTS ARGN)
    find_library(QVT_STATIC_${name} NAMES lib${name}.a REQUIRED)
    list(APPEND paths ${QVT_STATIC_${name}})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
qvt_find_static(QVT_PORTABLE_STATIC_LIBS archive pcre2-8 nettle lzma bz2 z)

# qvt_make_portable(<target>): the executable links as described above. A
# sanitizer build stays as it is: its runtimes want the shared C++ runtime.
function(qvt_make_portable target)
  if(NOT QVT_SANITIZE STREQUAL "")
    return()
  endif()
  set_target_properties(${target} PROPERTIES QVT_PORTABLE ON)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:qvt_glibc_compat>)
  # GNU ld: mold drops the versioned references of compat/ (stat@ -> __xstat@GLIBC_2.2.5
  # and the forwards), leaving calls into nowhere.
  target_link_options(${target} PRIVATE -static-libstdc++ -fuse-ld=bfd)
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed" -l:libpthread.so.0 -l:libdl.so.2 -l:librt.so.1 "-Wl,--pop-state")
endfunction()

# qvt_write_release_key_header(<dir> <pem file>): writes <dir>/release_key.h,
# the Ed25519 public key of the releases as QVT_RELEASE_PUBLIC_KEY_PEM, for the
# entry point to hand to the self-updater.
function(qvt_write_release_key_header dir pem_file)
  file(READ ${pem_file} QVT_RELEASE_KEY_TEXT)
  # The file's name alone: the header is the same in every checkout (the
  # compiler cache shares what includes it).
  get_filename_component(pem_name ${pem_file} NAME)
  file(CONFIGURE OUTPUT ${dir}/release_key.h CONTENT
"// Generated from ${pem_name}.
#pragma once
inline constexpr const char QVT_RELEASE_PUBLIC_KEY_PEM[] = R\"PEM(@QVT_RELEASE_KEY_TEXT@)PEM\";
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pem_file})
endfunction()

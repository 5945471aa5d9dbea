# qvt_write_release_key_header(<dir> <pem file>): writes <dir>/release_key.h,
# the Ed25519 public key of the releases as QVT_RELEASE_PUBLIC_KEY_PEM, for the
# entry point to hand to the self-updater.
function(qvt_write_release_key_header dir pem_file)
  file(READ ${pem_file} QVT_RELEASE_KEY_TEXT)
  file(CONFIGURE OUTPUT ${dir}/release_key.h CONTENT
"// Generated from ${pem_file}.
#pragma once
inline constexpr const char QVT_RELEASE_PUBLIC_KEY_PEM[] = R\"PEM(@QVT_RELEASE_KEY_TEXT@)PEM\";
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pem_file})
endfunction()

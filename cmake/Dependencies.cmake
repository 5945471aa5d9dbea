# Every library comes from Debian's packages (see scripts/deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# ISA-L inflates every gzip archive the program reads; zlib where ISA-L is
# missing or of another release (src/utils/kits/tar/gzip_stream.cpp).
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
find_package(ZLIB REQUIRED)
# Tcl/Tk: headers at build time; the libraries are opened at run time.
pkg_check_modules(TCLTK REQUIRED tcl8.6 tk8.6)

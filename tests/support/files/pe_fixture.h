// Tiny Windows programs made at test time: an icon group built from PNGs the
// test writes (icotool -c), compiled with Debian's mingw-w64 binutils
// (windres --preprocessor=cat, as, ld; no compiler), and the same program
// without resources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvt::test {

// Writes a `width` x `height` PNG of one RGBA colour (stored deflate blocks).
void write_png(const std::filesystem::path& path, int width, int height, std::uint32_t rgba);

// Empty when the tools are there; otherwise which one is missing.
std::string pe_tools_missing();

// A program whose icon group holds one icon per size; empty on success,
// else what failed. `scratch` takes the intermediate files.
std::string build_pe_with_icons(const std::filesystem::path& exe, const std::vector<int>& sizes,
                                const std::filesystem::path& scratch);
std::string build_pe_without_resources(const std::filesystem::path& exe, const std::filesystem::path& scratch);

}  // namespace qvt::test

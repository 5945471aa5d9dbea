/*
 * Builds PNG images byte by byte and turns them into small Windows executables by running external
 * tools. Each build assembles a one-instruction entry point; the icon variant also packs the PNGs
 * into an .ico, compiles it as a resource and links both objects. Steps hand files to each other
 * through the scratch folder and report errors as text, where an empty string means success, so a
 * build stops at the first non-empty result.
 */
#include "support/files/pe_fixture.h"

#include <array>
#include <fstream>

#include "core/process/child_process.h"
#include "support/process/subprocess.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

const char* const TOOLS[] = {"icotool", "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-as",
                             "x86_64-w64-mingw32-ld"};

// The CRC-32 that PNG chunks carry, computed a byte at a time from a table built on the first
// call.
std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG fields and the zlib checksum need: 0x01020304 becomes 01 02
// 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts only the data, while the CRC covers the type as well.
std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  put32(out, crc32(type + data));
  return out;
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& data) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  // The body runs at least once, so empty data still yields the final block a stream must have.
  do {
    // A stored block's length field has 16 bits: 70000 bytes become blocks of 65535 and 4465.
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    // The length goes low byte first, followed by its complement, unlike the big-endian checksum
    // at the end.
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  // Adler-32 over the uncompressed data; 65521 is the largest prime below 65536.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

std::string run(const std::vector<std::string>& argv) {
  auto r = run_subprocess(argv);
  // The text on failure always holds the program name, so it cannot be mistaken for success.
  return r.exit_code == 0 ? "" : argv[0] + ": " + r.all();
}

std::string assemble_entry(const fs::path& scratch) {
  fs::create_directories(scratch);
  // The temporary stream closes at the end of this statement, so the source is on disk before the
  // assembler reads it.
  std::ofstream(scratch / "start.s") << ".globl _start\n_start:\n ret\n";
  return run({"x86_64-w64-mingw32-as", (scratch / "start.s").string(), "-o", (scratch / "start.o").string()});
}

}  // namespace

void write_png(const fs::path& path, int width, int height, std::uint32_t rgba) {
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
  std::string pixels;
  for (int y = 0; y < height; ++y) {
    // Every row starts with its own filter byte, so a 2 x 2 image has 2 * (1 + 8) = 18 bytes
    // before wrapping.
    pixels += '\0';  // filter: none
    for (int x = 0; x < width; ++x) put32(pixels, rgba);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr) << chunk("IDAT", zlib_stored(pixels))
      << chunk("IEND", "");
}

std::string pe_tools_missing() {
  for (const char* tool : TOOLS)
    if (find_program(tool).empty()) return tool;
  return "";
}

std::string build_pe_with_icons(const fs::path& exe, const std::vector<int>& sizes, const fs::path& scratch) {
  if (auto error = assemble_entry(scratch); !error.empty()) return error;
  std::vector<std::string> ico = {"icotool", "-c", "-o", (scratch / "app.ico").string()};
  for (int size : sizes) {
    const fs::path png = scratch / ("icon" + std::to_string(size) + ".png");
    // Adding the size gives different sizes different pixels. The sum carries across channels: 16
    // gives 0x2060A10F.
    write_png(png, size, size, 0x2060A0FFu + static_cast<std::uint32_t>(size));
    ico.push_back(png.string());
  }
  if (auto error = run(ico); !error.empty()) return error;
  std::ofstream(scratch / "app.rc") << "1 ICON \"" << (scratch / "app.ico").string() << "\"\n";
  // Using cat as the preprocessor passes the script through unchanged, so no C preprocessor is
  // needed.
  if (auto error = run({"x86_64-w64-mingw32-windres", "--preprocessor=cat", "-i", (scratch / "app.rc").string(), "-o",
                        (scratch / "app.res.o").string()});
      !error.empty())
    return error;
  // The entry option names the symbol from start.s, as no startup code is linked in.
  return run({"x86_64-w64-mingw32-ld", (scratch / "start.o").string(), (scratch / "app.res.o").string(), "-o",
              exe.string(), "--entry=_start"});
}

std::string build_pe_without_resources(const fs::path& exe, const fs::path& scratch) {
  if (auto error = assemble_entry(scratch); !error.empty()) return error;
  return run({"x86_64-w64-mingw32-ld", (scratch / "start.o").string(), "-o", exe.string(), "--entry=_start"});
}

}  // namespace qvt::test

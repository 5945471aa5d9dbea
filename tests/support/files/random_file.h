// Files of bytes that do not compress, for fixtures whose size must survive
// gzip (kits, images). The same seed gives the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace qvt::test {

inline void write_random_file(const std::filesystem::path& file, std::uint64_t size, std::uint64_t seed) {
  std::filesystem::create_directories(file.parent_path());
  FILE* f = std::fopen(file.c_str(), "wb");
  std::vector<std::uint64_t> buf(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& v : buf) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      v = x * 0x2545F4914F6CDD1Dull;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size() * 8));
    std::fwrite(buf.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

}  // namespace qvt::test

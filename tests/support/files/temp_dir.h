// A fresh temporary folder per test, removed with everything below it.
#pragma once

#include <filesystem>
#include <string>

namespace qvt::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `content` to `rel` (parents created) and returns the full path.
  std::filesystem::path write(const std::string& rel, const std::string& content, int mode = 0644) const;
  // Reads a whole file; empty when it cannot be read.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace qvt::test

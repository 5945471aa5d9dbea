/*
 * Makes a uniquely named folder in the system's temporary directory, lets a test write and read
 * files below it, and deletes the tree when the object dies; failing to create the folder throws,
 * while errors on deletion are dropped.
 */
#include "support/files/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qvt::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in this buffer, so `tmpl` holds the real name only after the
  // call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvt-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // remove_all does not follow symbolic links, so links to "/" are safe here.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  auto file = path_ / rel;
  std::filesystem::create_directories(file.parent_path());
  {
    // The inner block closes the stream, so the content is flushed before the mode changes and the
    // path is returned.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
  return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qvt::test

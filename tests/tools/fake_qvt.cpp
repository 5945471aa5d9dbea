// Stands in for a new release's executable in the self-update tests. It
// writes how it was started next to itself, as <own path>.record: the real
// uid, the working folder, the parent's command name, every argument and
// every environment variable, one per line; written under a temporary name
// and renamed, so a reader never sees half of it. Like the program, it ends at
// once with 0 for --check-sudo (the updater's trial start), recording nothing.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--check-sudo") return 0;
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 3;
  const std::string record = std::string(self, static_cast<size_t>(n)) + ".record";

  std::ostringstream out;
  out << "uid=" << ::getuid() << "\n";
  char cwd[4096] = {};
  out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
  std::ifstream comm("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string parent;
  std::getline(comm, parent);
  out << "parent=" << parent << "\n";
  for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";

  const std::string tmp = record + ".tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.str();
    if (!file) return 4;
  }
  return std::rename(tmp.c_str(), record.c_str()) == 0 ? 0 : 5;
}

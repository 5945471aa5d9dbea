/*
 * Keeps the process's arguments in one mutex-guarded list and answers questions about them.
 * set_command_line has to fill the list before the lookups find anything, and removals show in
 * later lookups. check_command_line and command_line_usage touch no shared state and work on their
 * parameters alone.
 */
#include "runtime/command_line.h"

#include <algorithm>
#include <mutex>

namespace qvt {
namespace {
std::mutex ARGS_MUTEX;
std::vector<std::string> ARGS;
}  // namespace

void set_command_line(int argc, char** argv) {
  std::lock_guard lock(ARGS_MUTEX);
  ARGS.clear();
  for (int i = 1; i < argc; ++i) ARGS.emplace_back(argv[i]);
}

std::vector<std::string> command_line_args() {
  std::lock_guard lock(ARGS_MUTEX);
  // The copy is made under the lock, so the caller's list is unaffected by later removals.
  return ARGS;
}

bool has_command_line_flag(const std::string& flag) {
  std::lock_guard lock(ARGS_MUTEX);
  return std::find(ARGS.begin(), ARGS.end(), flag) != ARGS.end();
}

std::string command_line_value(const std::string& flag) {
  std::lock_guard lock(ARGS_MUTEX);
  auto it = std::find(ARGS.begin(), ARGS.end(), flag);
  // The increment steps from the flag to its value, so a flag in last place gives an empty string
  // just as an absent one does.
  if (it == ARGS.end() || ++it == ARGS.end()) return {};
  return *it;
}

void remove_command_line_flag(const std::string& flag) {
  std::lock_guard lock(ARGS_MUTEX);
  ARGS.erase(std::remove(ARGS.begin(), ARGS.end(), flag), ARGS.end());
}

CommandLineVerdict check_command_line(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") return {CommandLineRequest::help, {}};
    if (a == "--console" || a == "--check-sudo" || a == "--update-restart") continue;
    if (a == "--log-file") {
      // The value may not begin with '-': "--log-file --help" is invalid, not a request for help.
      // With "--log-file a.txt --help" the path is skipped and help is returned.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-')
        return {CommandLineRequest::invalid, "Параметру --log-file нужен путь к файлу журнала"};
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') return {CommandLineRequest::invalid, "Неизвестный параметр: " + a};
    // An empty argument also ends here, as it has no leading '-'.
    return {CommandLineRequest::invalid, "Лишний аргумент: " + a};
  }
  return {};
}

std::string command_line_usage(const std::string& program) {
  return "Использование: " + program +
         " [параметры]\n"
         "Без параметров открывает окно программы.\n"
         "\n"
         "  --console          проверить репозитории, обновить систему и установить\n"
         "                     все недостающие компоненты за один проход, без окна\n"
         "  --log-file <путь>  файл журнала анализа\n"
         "  --check-sudo       сразу завершиться с кодом 0\n"
         "  --update-restart   первый запуск после самообновления\n"
         "  --help             показать эту справку и выйти\n";
}

}  // namespace qvt

/*
 * Takes a file through four gates, each with its own log line: it must be a regular file, be
 * readable, parse, and hold an object at the top. Failing the first gate logs a warning, the later
 * ones an error.
 */
#include "core/config/catalog_file.h"

#include <fstream>
#include <sstream>

#include "core/log/print.h"
#include "core/config/json_error_text.h"

namespace qvt {

std::optional<Json> read_json_object_file(const std::filesystem::path& file, const std::string& what) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    log_warning("[WARNING] Файл " + what + " не найден: " + file.string() + ", используются пустые таблицы");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a failed open; an empty file passes here and is refused by the parser below.
  if (!in.good() && !in.eof()) {
    log_error("[ERROR] Не удалось прочитать файл " + what + ": " + file.string());
    return std::nullopt;
  }
  Json data;
  try {
    data = Json::parse(text.str());
  } catch (const std::exception& e) {
    log_error("[ERROR] Файл " + what + " " + file.string() + " не является корректным JSON (UTF-8): " +
              json_error_text(e.what()));
    return std::nullopt;
  }
  if (!data.is_object()) {
    log_error("[ERROR] Файл " + what + " " + file.string() + ": ожидался JSON-объект, получено: " +
              data.type_name());
    return std::nullopt;
  }
  return data;
}

}  // namespace qvt

/*
 * Downloads one file from an SMB share by having smbclient write it into the part file, from byte
 * 0 each time. _download_smb splits the URL, refuses names the command text cannot carry, builds
 * the login, asks for the size with a separate ls, then starts the child and watches it. The size
 * serves progress alone, and 0 means unknown. Ordinary failures come back as a DownloadResult,
 * while DownloadCancelled and SmbLoginError are thrown. The login stays in scope until the child
 * has ended, because it may own the file the child reads its password from.
 */
#include "core/transfer/smb/smb_transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <regex>
#include <sstream>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/part_file.h"
#include "core/transfer/smb/smb_query.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

using Clock = std::chrono::steady_clock;

// The transfer waits for this query, and it can go ahead without a size, so the wait is bounded.
constexpr auto SIZE_QUERY_LIMIT = std::chrono::seconds(15);

// The file's size from an `ls` of its folder; 0 when unknown.
std::uint64_t get_smb_file_size(const DownloadSettings& s, const SmbTarget& target, const SmbLogin& login) {
  auto slash = target.file_path.rfind('/');
  // "dir/a.iso" leads to the command cd "dir"; ls and the name a.iso, and a file at the share root
  // uses cd . instead. The quotes keep a folder with spaces in one piece. The path must have
  // passed smb_command_value_error first, since a quote or semicolon in it would change the
  // command.
  std::string folder = slash == std::string::npos ? "." : "\"" + target.file_path.substr(0, slash) + "\"";
  std::string name = slash == std::string::npos ? target.file_path : target.file_path.substr(slash + 1);
  auto run = run_smb_query(s, target.server, target.share, login, "cd " + folder + "; ls", SIZE_QUERY_LIMIT);
  if (!run.started || run.timed_out) {
    log_debug("[DEBUG] SMB _get_smb_file_size: " + run.error);
    return 0;
  }
  if (run.exit_code != 0) return 0;
  std::string output = run.out + run.err;
  auto size = parse_smb_ls_size(output, name);
  if (size == 0 && !output.empty())
    log_debug("[DEBUG] SMB ls не распарсил размер, file='" + name + "', raw:\n" + output);
  return size;
}

}  // namespace

std::optional<SmbTarget> parse_smb_url(const std::string& url, std::string* error) {
  auto parsed = parse_download_url(url);
  if (!parsed) {
    if (error) *error = "Некорректный SMB путь: отсутствует share и путь к файлу";
    return std::nullopt;
  }
  return smb_target_of(*parsed, error);
}

// "/share/dir/a.iso" gives the share "share" and the file path "dir/a.iso". Both "/share" and
// "/share/" are refused, because no file is left after the share.
std::optional<SmbTarget> smb_target_of(const ParsedUrl& url, std::string* error) {
  std::string path = url.path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) {
    if (error) *error = "Некорректный SMB путь: отсутствует share и путь к файлу";
    return std::nullopt;
  }
  auto slash = path.find('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    if (error) *error = "Некорректный SMB путь: отсутствует путь к файлу";
    return std::nullopt;
  }
  return SmbTarget{url.host, path.substr(0, slash), path.substr(slash + 1)};
}

// The value is placed inside a -c text, where a quote would end it, a semicolon or line break
// separates commands, and a leading ! asks smbclient for a local shell command. The result is the
// refusal message, so nullopt means the value can be used.
std::optional<std::string> smb_command_value_error(const std::string& value) {
  if (value.find_first_of("\";\n\r") != std::string::npos || (!value.empty() && value.front() == '!'))
    return "Некорректный SMB путь: недопустимые символы (\", ;, перевод строки или ! в начале): " + value;
  return std::nullopt;
}

namespace {

// A size column: ASCII digits only (a name's bytes may be anything), within 64 bits.
std::optional<std::uint64_t> size_word(const std::string& word) {
  // Taking the byte as unsigned char matters: isdigit is undefined for the negative values a plain
  // char can have.
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars reports overflow through ec and neither throws nor wraps, so 18446744073709551616,
  // one past the largest value, gives nullopt.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t parse_smb_ls_size(const std::string& output, const std::string& file_name) {
  // Finds digits between blanks with two more words and a blank after them: in "  a.iso  A
  // 1048576  Mon Jan  1" it captures 1048576.
  static const std::regex SIZE_RE(R"(\s+(\d+)\s+\S+\s+\S+\s)");
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (file_name.empty() || line.find(file_name) == std::string::npos) continue;
    // The length test leaves at least one character from offset 37 on. When the first word there
    // is not a number, the pattern below tries the whole line, and if that fails too the next line
    // is read.
    if (line.size() >= 38) {
      std::istringstream rest(line.substr(37));
      std::string word;
      if (rest >> word) {
        if (auto size = size_word(word)) return *size;
      }
    }
    std::smatch m;
    if (std::regex_search(line, m, SIZE_RE)) {
      if (auto size = size_word(m[1].str())) return *size;
    }
  }
  return 0;
}

DownloadResult _download_smb(const ParsedUrl& url, const std::filesystem::path& part, const TransportContext& ctx) {
  const auto& s = ctx.settings;
  // A failed removal is only logged here, because create_empty_part_file removes what is at the
  // path again before the transfer and its failure ends the download.
  if (part_file_size(part)) {
    std::string error;
    if (remove_part_file(part, &error))
      log_info("Удален существующий .part файл для SMB (дозагрузка не поддерживается): " + part.string());
    else
      log_warning("Не удалось удалить .part файл " + part.string() + ": " + error);
  }
  std::string error;
  auto target = smb_target_of(url, &error);
  if (!target) return {false, error};
  // Both the remote and the local path go into the quoted get command, so both are checked before
  // a login file or a child exists.
  for (const std::string& value : {target->file_path, part.string()}) {
    if (auto refused = smb_command_value_error(value)) return {false, *refused};
  }

  try {
    auto login = SmbLogin::build(s, ctx.auth, &error);
    if (!login) return {false, "Ошибка SMB: " + error};
    const std::uint64_t total = get_smb_file_size(s, *target, *login);
    if (total == 0) log_debug("Не удалось получить размер файла SMB, прогресс будет без процента");

    auto argv = smbclient_base_command(s, target->server, target->share, *login);
    // The whole command is one argument, for example get "dir/a.iso" "/data/a.iso.smb.part".
    argv.insert(argv.end(), {"-c", "get \"" + target->file_path + "\" \"" + part.string() + "\""});
    log_info("Запуск smbclient: //" + target->server + "/" + target->share + "/" + target->file_path);
    // A cancel may have come during the size query. It is tested before the part file is created,
    // so there is nothing to remove yet.
    if (get_cancel_operation()) throw DownloadCancelled();
    // The PartFile exists with mode 0600 before smbclient writes its first byte.
    if (!create_empty_part_file(part, &error)) return {false, "Ошибка SMB: " + error};

    auto child = ChildProcess::start(argv, {}, &error);
    if (!child) {
      remove_part_file(part);
      return {false, "Ошибка SMB: " + error};
    }
    auto last_progress = Clock::time_point{};
    auto report = [&](std::uint64_t size) {
      auto now = Clock::now();
      // Lets through at most one report per 300 ms, and none while both the size and the total are
      // 0. The time is stored before the callback runs, so a callback that throws still counts,
      // and its exception is dropped so that a display failure cannot end the transfer.
      if (ctx.progress && now - last_progress >= std::chrono::milliseconds(300) && (total > 0 || size > 0)) {
        last_progress = now;
        try {
          ctx.progress(size, total);
        } catch (...) {
        }
      }
    };
    // Bytes of a stopped transfer cannot be resumed over SMB, so both early ends remove the part
    // file. A stall is an ordinary failure result, while a cancel is thrown.
    switch (watch_child_transfer(*child, part, s.smb_idle_timeout, s.poll_interval, "SMB", report)) {
      case ChildTransferEnd::stalled:
        remove_part_file(part);
        return {false, "Таймаут скачивания SMB"};
      case ChildTransferEnd::cancelled:
        remove_part_file(part);
        throw DownloadCancelled();
      case ChildTransferEnd::exited:
        break;
    }
    std::uint64_t size = part_file_size(part).value_or(0);
    if (ctx.progress && size > 0) {
      try {
        // This last report skips the 300 ms spacing so that the final size is shown. With an
        // unknown total the size stands in for it, so 5000 bytes are reported as 5000 of 5000.
        ctx.progress(size, total > 0 ? total : size);
      } catch (...) {
      }
    }
    // A cancel that arrives while the child is finishing takes precedence over both success and
    // the child's error.
    if (get_cancel_operation()) {
      remove_part_file(part);
      throw DownloadCancelled();
    }
    if (child->exit_code() == 0) {
      // Exit code 0 alone proves nothing was stored: the part file was created empty beforehand,
      // so its size has to show that bytes arrived.
      if (size > 0) return finish_transport_success(ctx, part, "SMB");
      std::string err = utf8_lossy(child->err());
      remove_part_file(part);
      return {false, "smbclient завершился успешно, но файл не создан или пуст. Stderr: " +
                         (err.empty() ? std::string("Нет вывода") : err)};
    }
    // Both streams are joined so that the checks below see a status text in either one.
    std::string output = trim(utf8_lossy(child->err() + "\n" + child->out()), BLANKS_AND_LINE_ENDS);
    if (output.empty()) output = "Неизвестная ошибка";
    remove_part_file(part);
    // The refused login is tested first and thrown as its own type, so the caller can tell it from
    // a failed transfer.
    if (smb_output_refuses_login(output, "")) throw SmbLoginError();
    if (output.find("NT_STATUS_OBJECT_NAME_NOT_FOUND") != std::string::npos)
      return {false, "Файл не найден на SMB сервере"};
    return {false, "Ошибка smbclient (код " + std::to_string(child->exit_code()) + "): " + output};
  } catch (const DownloadCancelled&) {
    // Rethrown ahead of the general handler, which would turn an exception derived from
    // std::exception into an ordinary failure result.
    throw;
  } catch (const SmbLoginError&) {
    throw;
  } catch (const std::exception& e) {
    // The exception may come before the part file exists; removal ignores a missing file, so this
    // works at any stage.
    remove_part_file(part);
    return {false, std::string("Ошибка SMB: ") + e.what()};
  }
}

}  // namespace qvt

/*
 * Adds or removes one kernel parameter in the text of the GRUB defaults, touching no file itself.
 * Both functions split the text into lines, parse one command-line line, change its parameters,
 * render it and join everything again, so the other lines keep their bytes. When nothing changes,
 * the caller gets the original text back with the flag false.
 */
#include "handlers/system/grub_cmdline.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text/strings.h"

namespace qvt {

namespace {

struct CmdlineLine {
  std::string name;
  char quote = '"';
  std::vector<std::string> params;
};

// The lines of `text`, each with its line feed (the last one may have none).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb" gives "a\n" and "b"; a final line feed adds no empty line, so joining restores the text
  // exactly.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

std::optional<CmdlineLine> parse_cmdline_line(const std::string& line) {
  CmdlineLine parsed;
  for (const char* name : {"GRUB_CMDLINE_LINUX_DEFAULT=", "GRUB_CMDLINE_LINUX="}) {
    const std::string prefix = name;
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = trim_right(std::string_view(line).substr(prefix.size()));
    // The length test keeps a lone quote from passing as both opening and closing one.
    if (rest.size() < 2 || (rest.front() != '"' && rest.front() != '\'') || rest.back() != rest.front())
      return std::nullopt;
    parsed.name = prefix.substr(0, prefix.size() - 1);
    parsed.quote = rest.front();
    parsed.params = split_words(std::string_view(rest).substr(1, rest.size() - 2));
    return parsed;
  }
  return std::nullopt;
}

std::string render(const CmdlineLine& line) {
  return line.name + "=" + line.quote + join(line.params, " ") + line.quote + "\n";
}

}  // namespace

GrubEdit grub_text_with_param(const std::string& text, const std::string& param) {
  auto lines = lines_of(text);
  for (auto& line : lines) {
    if (line.rfind("GRUB_CMDLINE_LINUX", 0) != 0) continue;
    auto parsed = parse_cmdline_line(line);
    // The search ends at the first matching line, even one that cannot be parsed; nothing is
    // appended then.
    if (!parsed || std::find(parsed->params.begin(), parsed->params.end(), param) != parsed->params.end())
      return {text, false};
    parsed->params.push_back(param);
    line = render(*parsed);
    return {joined(lines), true};
  }
  std::string appended = text;
  if (!appended.empty() && appended.back() != '\n') appended += '\n';
  appended += "GRUB_CMDLINE_LINUX=\"" + param + "\"\n";
  return {appended, true};
}

GrubEdit grub_text_without_param(const std::string& text, const std::string& param) {
  auto lines = lines_of(text);
  for (auto& line : lines) {
    auto parsed = parse_cmdline_line(line);
    // Unlike adding, removal passes over lines it cannot parse and tries the next.
    if (!parsed) continue;
    // Only whole parameters match: removing "quiet" leaves "quiet=1", and repeats all go.
    std::erase_if(parsed->params, [&](const std::string& p) { return p == param; });
    const std::string rebuilt = render(*parsed);
    // render ends with a line feed, so a last line without one counts as changed.
    if (rebuilt == line) return {text, false};
    line = rebuilt;
    return {joined(lines), true};
  }
  return {text, false};
}

}  // namespace qvt

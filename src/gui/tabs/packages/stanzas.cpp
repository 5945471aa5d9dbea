/*
 * Rebuilds package records from text fed one line at a time. One record is open at once, with the
 * index of the field touched last, so wrapped lines land in the right value. A blank line, the
 * next "Package" line or finish() files it by name; without finish() a last record with no blank
 * line after it is lost.
 */
#include "gui/tabs/packages/stanzas.h"

#include "core/text/strings.h"

namespace qvt {

const std::string& PackageStanza::field(std::string_view name) const {
  static const std::string none;
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return none;
}

bool PackageStanza::has(std::string_view name) const {
  for (const auto& f : fields)
    if (f.first == name) return true;
  return false;
}

void PackageStanzaReader::store_open() {
  if (open_ && !current_.fields.empty()) {
    // A copy, since the record that owns the text is moved away below.
    const std::string name = current_.field("Package");
    auto [it, fresh] = place_.try_emplace(name, stored_.size());
    if (fresh)
      stored_.push_back(std::move(current_));
    else
      stored_[it->second] = std::move(current_);
  }
  current_ = PackageStanza{};
  open_ = false;
}

void PackageStanzaReader::feed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    store_open();
    return;
  }
  if (continues_field(line)) {
    // A continuation of the field added last; a blank-only line closes nothing.
    if (!open_) return;
    const std::string text = trim(line);
    if (!text.empty() && last_field_ < current_.fields.size()) {
      std::string& value = current_.fields[last_field_].second;
      value += ' ';
      value += text;
    }
    return;
  }
  // Splits at the first colon only, so "Version: 1:2.0" keeps "1:2.0" whole.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  if (name == "Package") {
    store_open();
    open_ = true;
    current_.fields.emplace_back(std::move(name), std::move(value));
    last_field_ = 0;
    return;
  }
  if (!open_) return;  // fields before any "Package"
  // A field repeated within one record is joined: "a", then "b", gives "a b", and later
  // continuations go to that field.
  for (std::size_t i = 0; i < current_.fields.size(); ++i) {
    if (current_.fields[i].first == name) {
      current_.fields[i].second += ' ';
      current_.fields[i].second += value;
      last_field_ = i;
      return;
    }
  }
  current_.fields.emplace_back(std::move(name), std::move(value));
  last_field_ = current_.fields.size() - 1;
}

void PackageStanzaReader::finish() { store_open(); }

}  // namespace qvt

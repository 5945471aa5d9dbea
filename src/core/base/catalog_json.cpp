/*
 * Looks up a field through json_field, which yields a pointer into the record or nullptr, then
 * lets each typed reader test the stored type before converting. The container readers hand back
 * references, so a result lives as long as the record does, or for the rest of the process when
 * the shared empty value stands in.
 */
#include "core/base/catalog_json.h"

namespace qvt {
namespace {
// Built once on first use and kept, because json_list returns a reference and a local would
// dangle.
const Json& empty_list() {
  static const Json value = Json::array();
  return value;
}
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}
}  // namespace

const Json* json_field(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string json_text(const Json& record, std::string_view key, std::string_view def) {
  const Json* v = json_field(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(def);
}

bool json_flag(const Json& record, std::string_view key, bool def) {
  const Json* v = json_field(record, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

long long json_int(const Json& record, std::string_view key, long long def) {
  const Json* v = json_field(record, key);
  if (!v) return def;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) return static_cast<long long>(v->get<unsigned long long>());
  // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v->is_number_float()) return static_cast<long long>(v->get<double>());
  return def;
}

std::vector<std::string> json_text_list(const Json& record, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = json_field(record, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const Json& json_list(const Json& record, std::string_view key) {
  const Json* v = json_field(record, key);
  return v && v->is_array() ? *v : empty_list();
}

const Json& json_object(const Json& record, std::string_view key) {
  const Json* v = json_field(record, key);
  return v && v->is_object() ? *v : empty_object();
}

}  // namespace qvt

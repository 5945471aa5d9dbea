// JSON type of the catalog and sources tables, and typed reads of record fields.
//
// Records are kept as ordered JSON objects (file order survives), so fields the
// code does not know yet travel unchanged. Readers use the helpers below, which
// never throw: a missing field, or one of the wrong type, gives the default.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

using Json = nlohmann::ordered_json;

// The field `key` of `record` when `record` is an object holding it; else nullptr.
const Json* json_field(const Json& record, std::string_view key);

// Text field; `def` when absent, null or not a text.
std::string json_text(const Json& record, std::string_view key, std::string_view def = "");
// Truth value; `def` when absent or not a boolean.
bool json_flag(const Json& record, std::string_view key, bool def);
// Whole number (a float is truncated); `def` when absent or not a number.
long long json_int(const Json& record, std::string_view key, long long def);
// List of texts: the text elements of a list field (others dropped); empty when absent.
std::vector<std::string> json_text_list(const Json& record, std::string_view key);
// A list field as is; an empty list when absent or not a list.
const Json& json_list(const Json& record, std::string_view key);
// An object field as is; an empty object when absent or not an object.
const Json& json_object(const Json& record, std::string_view key);

}  // namespace qvt

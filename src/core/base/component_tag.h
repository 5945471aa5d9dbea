// The status tags of a component row: the transient ones (an operation is
// waiting, under way or failed), in order of precedence, then the installed
// test's two answers. The words the window shows for them and the names the
// Tk tree tags its rows with are spelt here and nowhere else.
#pragma once

namespace qvt {

enum class ComponentTag {
  none,  // no tag applies (no transient status held, or nothing known)
  pending,
  installing,
  extracting,
  removing,
  reinstalling,
  pending_reboot,
  error,
  ok,
  missing,
};

namespace component_tag_words {
struct Words {
  const char* name;
  const char* text;
};
// Indexed by the tag's value.
inline constexpr Words TABLE[] = {
    {"", ""},
    {"pending", "[Ожидание]"},
    {"installing", "[Установка]"},
    {"extracting", "[Распаковка]"},
    {"removing", "[Удаление]"},
    {"reinstalling", "[Переустановка]"},
    {"pending_reboot", "[Перезагрузка]"},
    {"error", "[Ошибка]"},
    {"ok", "[OK]"},
    {"missing", "[---]"},
};
}  // namespace component_tag_words

// The name the Tk tree tags a row with ("installing", "ok", ...; empty for none).
constexpr const char* component_tag_name(ComponentTag tag) {
  return component_tag_words::TABLE[static_cast<int>(tag)].name;
}

// The word the window shows ("[Установка]", "[OK]", ...; empty for none).
constexpr const char* component_tag_text(ComponentTag tag) {
  return component_tag_words::TABLE[static_cast<int>(tag)].text;
}

// Held by the status manager until lifted; ok and missing come from the installed test.
constexpr bool is_transient_tag(ComponentTag tag) {
  return tag >= ComponentTag::pending && tag <= ComponentTag::error;
}

// A log line or a test's failure message shows the tag's name.
template <class Out>
auto operator<<(Out& out, ComponentTag tag) -> decltype(out << "") {
  return out << (tag == ComponentTag::none ? "none" : component_tag_name(tag));
}

}  // namespace qvt

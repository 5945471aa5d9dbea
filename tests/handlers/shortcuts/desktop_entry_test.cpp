// Exec= arguments as the desktop entry standard wants them (launchers hand
// the program exactly the value meant), and the control characters that
// would start a new key in the file.
#include "handlers/shortcuts/desktop_entry.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(DesktopEntry, ExecArguments) {
  struct Case {
    std::string value;
    // True forces the quotes even on a value that needs none, such as /usr/bin/tool.
    bool always;
    std::string written;
  };
  // Two layers of escaping stack up: quoting turns one backslash into two, and the file's string
  // escaping doubles those to four. A double quote, $ or backtick gains one backslash, which then
  // becomes two. A percent sign is doubled because a single one starts a field code, and an empty
  // value needs "" to remain an argument.
  const Case cases[] = {
      {"/usr/bin/tool", false, "/usr/bin/tool"},
      {"/usr/bin/tool", true, "\"/usr/bin/tool\""},
      {"C:\\Program Files\\App\\app.exe", false, "\"C:\\\\\\\\Program Files\\\\\\\\App\\\\\\\\app.exe\""},
      {"a b", false, "\"a b\""},
      {"say \"hi\"", false, "\"say \\\\\"hi\\\\\"\""},
      {"$HOME", false, "\"\\\\$HOME\""},
      {"`id`", false, "\"\\\\`id\\\\`\""},
      {"100%", false, "100%%"},
      {"50% off", false, "\"50%% off\""},
      {"", false, "\"\""},
      {"it's;(x)", false, "\"it's;(x)\""},
  };
  for (const auto& k : cases) EXPECT_EQ(desktop_exec_argument(k.value, k.always), k.written) << k.value;
}

TEST(DesktopEntry, ControlCharactersAreFound) {
  EXPECT_FALSE(has_control_characters("Инструмент № 1 ~/x \\ \"q\""));
  // The explicit length 3 keeps the NUL byte; without it the string would end after "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\tb"), std::string("a\x7f"),
                                std::string("a\0b", 3)})
    EXPECT_TRUE(has_control_characters(bad));
  DesktopApplicationEntry app;
  app.name = "App";
  app.exec = "tool\nExec=evil";
  // The result is the key whose value holds the control character, not the value itself.
  EXPECT_EQ(desktop_entry_control_key(app), "Exec");
  DesktopLinkEntry link{"Tool", "ok", "file:///opt/x", "icon\n"};
  EXPECT_EQ(desktop_entry_control_key(link), "Icon");
}

TEST(DesktopEntry, FileTexts) {
  // Empty fields still produce their keys, with nothing after the equals sign.
  EXPECT_EQ(desktop_link_text({"Tool", "", "file:///opt/data", ""}),
            "[Desktop Entry]\nType=Link\nName=Tool\nComment=\nURL=file:///opt/data\nIcon=\nNoDisplay=false\nHidden=false\n");
  DesktopApplicationEntry app;
  app.name = "App";
  // The quotes are already part of exec, and the expected text carries them over without escaping
  // them again.
  app.exec = "\"/opt/app\"";
  EXPECT_EQ(desktop_application_text(app),
            "[Desktop Entry]\nVersion=1.0\nType=Application\nName=App\nExec=\"/opt/app\"\nTerminal=false\n"
            "StartupNotify=true\nComment=\nIcon=\nPath=\nCategories=Development;\n");
}

}  // namespace
}  // namespace qvt

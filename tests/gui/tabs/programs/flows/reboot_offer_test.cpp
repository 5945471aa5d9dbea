// The reboot question's text and the reboot commands' environment; the
// question and the command chain on a window are in the install flow's tests.
#include "gui/tabs/programs/flows/reboot_offer.h"

#include <gtest/gtest.h>

#include "support/files/scoped_env.h"

namespace qvt {
namespace {

TEST(WineRebootOffer, MessageListsEachComponentByName) {
  EXPECT_EQ(reboot_offer_message({{"cfg", "Настройка ядра"}, {"grub", ""}}),
            "Для применения следующих настроек требуется перезагрузка системы:\n\n"
            "• Настройка ядра\n• grub\n\n"
            "Конфигурация сохранена и будет применена после перезагрузки.\n"
            "Хотите перезагрузить компьютер сейчас?");
}

TEST(WineRebootOffer, CommandsGetOnlyPathAndTheLocale) {
  struct Case {
    const char* lang;  // null: unset
    const char* lc_all;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"ru_RU.UTF-8", nullptr, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=ru_RU.UTF-8", "LC_ALL=C"}},
      {nullptr, "C.UTF-8", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C.UTF-8"}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
    test::ScopedEnv lc_all("LC_ALL", c.lc_all ? std::optional<std::string>(c.lc_all) : std::nullopt);
    EXPECT_EQ(reboot_command_env(), c.env);
  }
  const RebootCommands table;
  ASSERT_EQ(table.commands.size(), 5u);
  EXPECT_EQ(table.commands.front(), (std::vector<std::string>{"systemctl", "reboot"}));
  EXPECT_EQ(table.commands.back(), (std::vector<std::string>{"reboot", "-f"}));
}

}  // namespace
}  // namespace qvt

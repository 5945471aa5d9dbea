// The question after an install that left settings waiting for a restart,
// and the restart itself: the commands are tried in order, off the Tk thread,
// each within a time limit, until one starts the reboot. Tk thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qvt {

class Window;

struct RebootCommands {
  // Tried in order; the last is the forced reboot.
  std::vector<std::vector<std::string>> commands = {
      {"systemctl", "reboot"}, {"/sbin/reboot"}, {"/usr/sbin/reboot"}, {"shutdown", "-r", "now"}, {"reboot", "-f"}};
  // A command still running then is ended with its process group.
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// The question's text over (id, catalog name) of each component; an empty name shows the id.
std::string reboot_offer_message(const std::vector<std::pair<std::string, std::string>>& components);

// The environment a reboot command gets: PATH and the program's LANG and LC_ALL ("C" when unset).
std::vector<std::string> reboot_command_env();

// Asks, and on "yes" tries the commands. True when one started the reboot.
bool offer_reboot(Window& window, const std::vector<std::pair<std::string, std::string>>& components,
                  const RebootCommands& commands = {});

}  // namespace qvt

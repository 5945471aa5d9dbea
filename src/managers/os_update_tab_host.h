// What the apt output parser (and the system updater around it) needs of the
// window's OS-update tab. The application object implements it beside
// GuiInstance; the parser finds it through its updater's GUI instance, so
// console mode (no instance) simply has none and the table is still kept.
#pragma once

#include <functional>
#include <string>

namespace qvt {

class OsUpdateTabHost {
 public:
  virtual ~OsUpdateTabHost() = default;
  // Queues `fn` on the Tk thread (delay 0); false when there is no Tk root.
  virtual bool post_to_tk(std::function<void()> fn) = 0;
  // The notebook index of the OS-update tab.
  virtual int main_tab_index() const = 0;
  // Whether the notebook tab `tab_index` is the selected one; may throw.
  virtual bool is_tab_active(int tab_index) = 0;
  // True when the tab's detail line and the Tk root exist.
  virtual bool has_detail_label() const = 0;
  // Writes the detail line. Tk thread only.
  virtual void set_detail_text(const std::string& text) = 0;
};

}  // namespace qvt

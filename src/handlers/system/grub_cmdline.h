// Editing the kernel command line in the text of /etc/default/grub, as pure
// text functions. A command-line line is `GRUB_CMDLINE_LINUX=` or
// `GRUB_CMDLINE_LINUX_DEFAULT=`, a quote (double or single), the parameters
// separated by white space, the same quote, and nothing but white space to the
// line end. A rewritten line is the name, "=", the quote, the parameters
// joined by single blanks, the quote and a line feed.
#pragma once

#include <string>

namespace qvt {

struct GrubEdit {
  std::string text;
  bool changed = false;
};

// The first line that begins with "GRUB_CMDLINE_LINUX" gets `param` at its end
// when it is a quoted command-line line without it; a line of another shape
// stays as it is. Without such a line, `GRUB_CMDLINE_LINUX="<param>"` is
// appended as a line of its own.
GrubEdit grub_text_with_param(const std::string& text, const std::string& param);

// The first quoted command-line line is rebuilt without `param` and without
// empty parameters; it counts as changed when the rebuilt line differs from
// the line as read, spacing included. Other lines stay.
GrubEdit grub_text_without_param(const std::string& text, const std::string& param);

}  // namespace qvt

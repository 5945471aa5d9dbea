// The repositories tab's edit and add dialogs over one entry form (active,
// trusted, type, URI, distribution, components). Both are non-modal, several
// may be open at once, and each keeps working while an operation runs.
// Tk thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct ReposTab;

// What the add dialog starts with.
struct RepoTemplate {
  std::string repo_type = "deb";
  std::string uri, distribution, components;
  bool active = true;
  bool trusted = false;
  std::optional<std::string> title;
};

// Why the (trimmed) fields cannot be written as one list line, or nothing.
// Empty URI or distribution; blanks or control characters in the URI (a
// cdrom:[label] may hold blanks inside its brackets) or the distribution; a
// URI starting with "[", which apt would read as an option block; control
// characters in the components.
std::optional<std::string> repo_form_error(const std::string& uri, const std::string& distribution,
                                           const std::string& components);

// An entry's option block after the trust box: unchanged while the box keeps
// the file's value; otherwise only trusted= and check-valid-until= change,
// so signed-by=, arch= and the rest stay.
std::string edited_repo_options(const std::string& options, bool was_trusted, bool trusted);

// The edit dialog of a row whose cells are `values` (status, type, uri,
// distribution, components, file).
void show_repo_details_impl(ReposTab& tab, const std::string& row, const std::vector<std::string>& values);
// The add dialog; the new entry goes into the main list file.
void show_add_repo_dialog(ReposTab& tab, const std::optional<RepoTemplate>& template_values = std::nullopt);
// The add dialog prefilled from a row (trust from its file).
void make_repo_copy(ReposTab& tab, const std::string& row);

}  // namespace qvt

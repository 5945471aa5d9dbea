// Reading Debian dependency texts the way the Wine packages archive resolves
// them: one alternative cut down to a package name apt can be asked about, the
// groups of a Depends or Pre-Depends field, and the two apt-cache outputs it
// reads (the candidate line of `apt-cache policy`, the relation lines of
// `apt-cache depends`), in English or Russian. Text only: nothing here runs apt.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

// Architecture qualifiers kept on a name ("libfoo:amd64"); any other
// qualifier (":any", ":native") is dropped.
inline constexpr std::array<std::string_view, 8> _KNOWN_DPKG_ARCH_SUFFIX = {
    "all", "i386", "amd64", "arm64", "armhf", "s390x", "mipsel", "ppc64el"};

// One alternative without its "[arch]" restrictions and "(op version)"
// constraints; "libc6:i386" becomes "libc6-i386" (the multilib package Astra
// installs), a known architecture qualifier stays, any other is dropped.
std::string _normalize_dep_name(std::string_view alternative);
// The alternatives of one group ("a | b"), normalized; empty names and
// apt-cache's "<virtual>" names dropped.
std::vector<std::string> _split_dep_alternatives(std::string_view group);
// The groups of a whole field ("a, b | c"), groups without a name dropped.
std::vector<std::vector<std::string>> _parse_depends_field(std::string_view field);

// Whether `apt-cache policy` output names an install candidate: the first line
// "Candidate: <value>" (or "Кандидат:") with a value other than "(none)",
// "none", "нет" or "(отсутствует)".
bool policy_output_has_candidate(std::string_view output);
// The alternatives of the "Depends:" and "PreDepends:" lines ("Зависит:",
// "Предзависит:") of `apt-cache depends` output, one group per line. A line
// starting "|" (an alternative followed by another of its group), other
// relations and the provider lines under a virtual package do not count, so
// an or-group comes down to its last alternative.
std::vector<std::vector<std::string>> depends_output_groups(std::string_view output);

}  // namespace qvt

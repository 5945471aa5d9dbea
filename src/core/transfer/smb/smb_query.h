// Short smbclient queries of the probes, the version reads and the size read
// of a transfer: one command text (-c) against one share, with a login of
// smb_login.h, a time limit, and the output captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/download_settings.h"
#include "core/transfer/smb/smb_login.h"

namespace qvt {

struct SmbQueryResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string out;    // UTF-8, bad bytes dropped
  std::string err;
  std::string error;  // why it did not start or finish
};

// smbclient //server/share --option=name resolve order=bcast <login> -c <command>.
SmbQueryResult run_smb_query(const DownloadSettings& settings, const std::string& server, const std::string& share,
                             const SmbLogin& login, const std::string& command, std::chrono::milliseconds limit);

// One of smbclient's refused-login phrases in the lower-cased stderr + " " + stdout.
bool smb_output_refuses_login(const std::string& err, const std::string& out);

// The remote path "<path>/<name>" (or the name alone) split into the folder to
// cd into ("" for the share root) and the file name.
std::pair<std::string, std::string> smb_split_remote_path(const std::string& remote);

}  // namespace qvt

namespace qvt {

// The size column of `name`'s own line in smbclient's `ls` output (the name,
// blanks, optional attribute letters, then the size); nullopt without one.
std::optional<std::uint64_t> smb_ls_line_size(const std::string& output, const std::string& name);

}  // namespace qvt

// The two download failures that leave download_file as exceptions; every
// other failure travels as a result pair.
#pragma once

#include <stdexcept>
#include <string>

namespace qvt {

// The operator asked to cancel while a transfer ran.
class DownloadCancelled : public std::runtime_error {
 public:
  DownloadCancelled() : std::runtime_error("Операция отменена пользователем") {}
};

// smbclient reported a refused login. The component download fills in the
// source it was talking to.
class SmbLoginError : public std::runtime_error {
 public:
  SmbLoginError() : std::runtime_error("Ошибка авторизации SMB") {}
  std::string source_url;
  std::string source_name;
};

}  // namespace qvt

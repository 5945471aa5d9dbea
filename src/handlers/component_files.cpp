/*
 * Finds a component's files at a web address, inside a tar archive or at a path on disk, and puts
 * them into a target folder or the user's cache. References from the component record are sorted
 * by kind, and _resolve_single_file tries them kind by kind until one gives a file;
 * _resolve_component_files runs it for a common file or for a pair of architecture files.
 * _prepare_component_files first unpacks the component's archive and then, if fallback is allowed,
 * copies what the resolver found. Downloaded and unpacked files sit in temporary folders that pass
 * to the caller on success and are removed on failure.
 */
#include "handlers/component_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "core/config/catalog.h"
#include "core/download/downloader.h"
#include "core/log/print.h"
#include "core/transfer/download_checksum.h"
#include "core/transfer/download_url.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/text/strings.h"
#include "utils/kits/tar/tar_extract.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// A text, or the texts of a list, without empty ones.
std::vector<std::string> references_of(const Json& value) {
  // The order of the list is kept, because the resolver tries references of one kind in that
  // order. Null, numbers and objects give an empty list, which callers read as "no reference
  // given".
  std::vector<std::string> out;
  if (value.is_string()) {
    if (!value.get<std::string>().empty()) out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes the error_code form so that an unreadable or missing path counts as "not a file" instead
// of throwing.
bool component_is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A fresh folder "<system temp>/<prefix>XXXXXX".
std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("не удалось создать временную папку " + pattern);
  return pattern;
}

// Removal errors are dropped, as this also runs inside catch blocks. The list is emptied so that a
// later call on it does not go over the same folders again.
void remove_folders(std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  folders.clear();
}

// The name a downloaded file is stored under inside its temporary folder.
std::string download_file_name(const std::string& url, const Json& config) {
  std::string name = ComponentRecord(config).download_filename();
  if (name.empty()) {
    std::string path = url;
    if (auto scheme = path.find("://"); scheme != std::string::npos) path = path.substr(scheme + 3);
    path = path.substr(0, path.find_first_of("?#"));
    if (auto slash = path.find('/'); slash != std::string::npos)
      name = path.substr(path.rfind('/') + 1);
  }
  // Only a plain name: the file must stay inside its temporary folder.
  name = fs::path(name).filename().string();
  // "." and ".." survive filename() but name folders, so they are replaced as well.
  if (name.empty() || name == "." || name == "..") name = "downloaded_file";
  return name;
}

// The first regular file named `base` below `folder`, links not followed.
std::string find_by_base_name(const std::string& folder, const std::string& base) {
  // A folder that cannot be read ends the walk and gives an empty string, the same answer as for
  // no match.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so the separate is_symlink test is what keeps a link to a
    // regular file out.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().filename() == base) return it->path().string();
  }
  return {};
}

// Copies a file and its access and modification times.
void copy_with_times(const std::string& from, const std::string& to) {
  // An existing target is replaced, and a failed copy throws. The times are set after the copy,
  // since writing the target would change them; failing to set them is ignored.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
}

const char* PREPARE = "[PREPARE FILES] ";

}  // namespace

// The callback from the settings comes before the program default. An exception from either
// becomes a warning and an empty string, so callers have to be ready for an empty folder.
std::string file_sources_kelmora_folder(const FileSourceSettings& settings) {
  try {
    return settings.kelmora_folder ? settings.kelmora_folder() : get_kelmora_dir();
  } catch (const std::exception& e) {
    log_warning(std::string("Папка Kelmora не определена: ") + e.what());
    return {};
  }
}

// Same contract as file_sources_kelmora_folder: callback first, then the default, and an empty
// string when either throws.
std::string file_sources_dunvale_folder(const FileSourceSettings& settings) {
  try {
    return settings.dunvale_folder ? settings.dunvale_folder() : get_dunvale_dir();
  } catch (const std::exception& e) {
    log_warning(std::string("Папка Dunvale не определена: ") + e.what());
    return {};
  }
}

std::string file_source_kind(const std::string& reference) {
  const std::string head = to_lower_ascii(reference.substr(0, 8));
  if (head.starts_with("http://") || head.starts_with("https://")) return "url";
  if (reference.find(".tar.gz/") != std::string::npos || reference.find(".tar/") != std::string::npos)
    return "archive";
  return "direct";
}

bool is_plain_http_url(const std::string& reference) {
  return to_lower_ascii(reference.substr(0, 7)) == "http://";
}

// Cuts at the first path part with an archive suffix: "a/kit.tar.gz/bin/x.dll" gives archive
// "a/kit.tar.gz" and member "bin/x.dll". Nothing is returned when no part has the suffix or when
// nothing follows it.
std::optional<ArchiveMemberPath> split_archive_member_path(const std::string& reference) {
  const std::vector<std::string> parts = split(reference, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].ends_with(".tar.gz") && !parts[i].ends_with(".tar")) continue;
    ArchiveMemberPath out;
    out.archive = join(std::span(parts).first(i + 1), "/");
    out.member = join(std::span(parts).subspan(i + 1), "/");
    if (out.member.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Without a priority the standard order is used and fallback has no effect. With a priority and no
// fallback the list holds that one kind, so an unknown kind then matches no reference; with
// fallback an unknown kind gets the standard order.
std::vector<std::string> source_kind_order(const std::optional<std::string>& source_priority, bool fallback) {
  const std::vector<std::string> standard = {"url", "archive", "direct"};
  if (!source_priority) return standard;
  const std::string& p = *source_priority;
  if (!fallback) return {p};
  if (p == "archive") return {"archive", "url", "direct"};
  if (p == "direct") return {"direct", "archive", "url"};
  return standard;
}

// The first filled field decides: a folder, a path, a list of names, a pair of architecture names,
// a single name, the installer file. With none of them the component id is taken as the folder
// name.
ComponentExtractInfo get_component_extract_info(const Json& config, const std::string& component_id) {
  const ComponentRecord record(config);
  if (!record.download_folder().empty()) return {{}, {record.download_folder()}, "folder"};
  if (!record.download_path().empty()) return {{}, {record.download_path()}, "folder"};
  if (auto names = record.download_filenames(); !names.empty()) return {names, {}, "files"};
  for (const auto& [first, second] : {std::pair{"x86", "x64"}, std::pair{"32", "64"}}) {
    const std::string first_name = record.download_filename(first), second_name = record.download_filename(second);
    // Both names of a pair are required; a record with just the x86 name falls through to the next
    // pair and then to the single name.
    if (!first_name.empty() && !second_name.empty()) return {{first_name, second_name}, {}, "files"};
  }
  if (!record.download_filename().empty()) return {{record.download_filename()}, {}, "files"};
  if (!record.installer_file().empty()) return {{record.installer_file()}, {}, "files"};
  return {{}, {component_id}, "folder"};
}

// An archive without regular files gives an empty list, which is a success; nothing is returned,
// and the error text is set, when opening or reading fails.
std::optional<std::vector<std::string>> list_archive_regular_files(const std::string& archive_path,
                                                                   std::string& error) {
  TarReader reader;
  if (!reader.open(archive_path)) {
    error = reader.error();
    return std::nullopt;
  }
  std::vector<std::string> files;
  archive_entry* entry = nullptr;
  while (true) {
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) break;
    // A read failure midway discards the names gathered so far, so a caller does not take a
    // partial list for the whole archive.
    if (next == TarReader::Next::failed) {
      error = reader.error();
      return std::nullopt;
    }
    if (archive_entry_filetype(entry) == AE_IFREG) {
      // libarchive can return null for a name it cannot convert; such an entry is left out.
      const char* name = archive_entry_pathname(entry);
      if (name) files.emplace_back(name);
    }
  }
  return files;
}

ComponentFiles::ComponentFiles(std::string kelmora_dir, FileSourceSettings settings, HandlerProgress progress)
    : kelmora_dir_(std::move(kelmora_dir)),
      settings_(std::move(settings)),
      progress_(std::move(progress)),
      downloader_(std::make_unique<UniversalDownloader>()) {}

// Defaulted here, where downloader.h is included, so that the downloader's full type is known when
// it is destroyed.
ComponentFiles::~ComponentFiles() = default;

// A callback in the settings replaces the program's own start folder.
std::string ComponentFiles::script_dir() const {
  return settings_.script_dir ? settings_.script_dir() : get_script_dir();
}

// A picker in the settings replaces the window's picker. The pointer is handed out without passing
// ownership.
FilePicker* ComponentFiles::file_picker() const {
  return settings_.file_picker ? settings_.file_picker : window_file_picker();
}

// ---- single files and a component's files ----

ResolvedFile ComponentFiles::_resolve_single_file(const Json& file_path, const Json& config,
                                                  const std::string& script_dir, bool /*cleanup_temp*/,
                                                  const std::optional<std::string>& source_priority,
                                                  bool fallback, const std::string& component_id) {
  const FileSourceSettings& settings = settings_;
  const std::vector<std::string> references = references_of(file_path);
  // Temporary folders made for references that did not give the file.
  std::vector<std::string> made;

  for (const std::string& kind : source_kind_order(source_priority, fallback)) {
    for (const std::string& reference : references) {
      if (file_source_kind(reference) != kind) continue;

      if (kind == "url") {
        // The masked form is the one for the log; the download itself needs the full reference.
        const std::string shown = mask_url_credentials(reference);
        try {
          const std::string folder = make_temp_dir("astra_download_");
          // Recorded right after creation, so the catch block below can remove the folder if a
          // later step throws.
          made.push_back(folder);
          const std::string target = (fs::path(folder) / download_file_name(reference, config)).string();
          log_info("Загрузка файла из интернета: " + shown);
          // This download gets a downloader of its own, because the timeout and CA file for direct
          // addresses come from the settings.
          DownloadSettings download_settings;
          download_settings.http_timeout = settings.direct_http_timeout;
          download_settings.ca_file = settings.direct_ca_file;
          UniversalDownloader direct(download_settings);
          DownloadResult result = direct.download_file(reference, target);
          // One more attempt at the same target before the reference is given up.
          if (!result.ok) result = direct.download_file(reference, target);
          if (!result.ok) throw std::runtime_error(result.text);

          // The checksum is read from the config that was passed in, which for an architecture
          // file is a small object built by _resolve_component_files. An empty checksum skips the
          // test.
          const std::string expected = ComponentRecord(config).download_sha256();
          if (!expected.empty()) {
            std::string error;
            auto actual = file_digest_hex(target, "sha256", &error);
            if (!actual) throw std::runtime_error(error);
            // Letter case and blanks around the expected value do not matter, so "AB12" with a
            // line end matches "ab12". On a mismatch the folder is deleted and the next reference
            // is tried.
            if (to_lower_ascii(*actual) != to_lower_ascii(trim(expected, BLANKS_AND_LINE_ENDS))) {
              log_error("SHA256 не совпадает! Ожидался: " + expected + ", получен: " + *actual);
              remove_folders(made);
              continue;
            }
            log_info("SHA256 проверка пройдена: " + *actual);
          }
          log_info("Файл успешно загружен: " + target);
          made.pop_back();  // the caller's now
          // What is left in the list now belongs to earlier references that failed; the returned
          // folder was taken out first so that it survives.
          remove_folders(made);
          return {target, folder, "url"};
        } catch (const std::exception& e) {
          // The exception text may repeat the address, so it is masked too.
          log_error("Ошибка загрузки файла из " + shown + ": " + mask_url_credentials(e.what()));
          remove_folders(made);
        }
        continue;
      }

      if (kind == "archive") {
        // Just the member part of the reference is used here: the archive is looked up by
        // component_id. _resolve_named_archive_member is the variant that searches by the archive
        // name in the reference.
        auto member = split_archive_member_path(reference);
        if (!member) continue;
        std::string archive;
        try {
          const std::string kelmora = file_sources_kelmora_folder(settings);
          // The folder given to the constructor comes before the one from the settings.
          const std::string search_base = kelmora_dir().empty() ? kelmora : kelmora_dir();
          auto found = _find_archive(search_base, component_id);
          if (!found) {
            const Json* record = find_component(component_id);
            const std::string source_dir = record ? ComponentRecord(*record).source_dir() : "";
            // The place where the archive is expected, passed on to the dialog: the record's
            // source_dir under Kelmora, else the script_dir argument, else the object's own start
            // folder. _resolve_component_files passes an empty script_dir, so its calls end at the
            // last one.
            std::string expected = source_dir.empty()
                                       ? (script_dir.empty() ? this->script_dir() : script_dir)
                                       : (fs::path(kelmora) / source_dir).string();
            found = _resolve_archive_path_with_dialog("", component_id, _resolve_archive_name(component_id).value_or(""),
                                                      expected);
          }
          if (!found || !component_is_file(*found)) continue;
          archive = *found;
          const std::string folder = make_temp_dir("astra_extract_");
          made.push_back(folder);
          ExtractResult extracted = extract_archive(archive, folder, ExtractItems::files({member->member}, 0));
          // Leaving here does not delete the folder at once; it stays in the list and goes with
          // the next cleanup, at the latest at the end of the method.
          if (!extracted.success) continue;
          // Searching by base name makes the folder layout left by the extraction irrelevant: for
          // member "bin/x.dll" any "x.dll" below the folder is accepted.
          const std::string file = find_by_base_name(folder, fs::path(member->member).filename().string());
          if (file.empty()) continue;
          log_info("Файл извлечен из архива: " + archive + " -> " + file);
          made.pop_back();
          remove_folders(made);
          return {file, folder, "archive"};
        } catch (const std::exception& e) {
          log_error("Ошибка извлечения файла из архива " + archive + ": " + e.what());
          remove_folders(made);
        }
        continue;
      }

      if (kind == "direct") {
        // An absolute path is used as it is. A relative one is joined to the Kelmora folder and
        // skipped if that folder is unknown, so it is not resolved against the working directory.
        fs::path path(reference);
        if (path.is_relative()) {
          const std::string kelmora = file_sources_kelmora_folder(settings);
          if (kelmora.empty()) continue;
          path = fs::path(kelmora) / path;
        }
        std::error_code ec;
        // Existence is the whole test, so a folder passes as well. The returned temp_dir is empty
        // because the path is the original, which the caller must not clean up.
        if (fs::exists(path, ec)) {
          remove_folders(made);
          return {path.string(), "", "direct"};
        }
      }
    }
  }
  // No reference gave a file: the remaining folders are removed, and the empty result reports
  // found() as false.
  remove_folders(made);
  return {};
}

// Resolves one "archive/member" reference through _find_named_archive, without trying other kinds.
// On success the caller takes over the temporary folder; on failure it is removed here and an
// empty result is returned.
ResolvedFile ComponentFiles::_resolve_named_archive_member(const std::string& reference,
                                                          const std::string& component_id) {
  auto member = split_archive_member_path(reference);
  if (!member) {
    log_error("Ссылка не указывает на файл в архиве: " + reference);
    return {};
  }
  auto archive = _find_named_archive(member->archive, component_id);
  if (!archive) return {};
  std::string folder;
  try {
    folder = make_temp_dir("astra_extract_");
    ExtractResult extracted = extract_archive(*archive, folder, ExtractItems::files({member->member}, 0));
    const std::string file =
        extracted.success ? find_by_base_name(folder, fs::path(member->member).filename().string()) : "";
    if (!file.empty()) {
      log_info("Файл извлечен из архива: " + *archive + " -> " + file);
      return {file, folder, "archive"};
    }
    log_error("Файл " + member->member + " не найден в архиве " + *archive);
  } catch (const std::exception& e) {
    log_error("Ошибка извлечения файла из архива " + *archive + ": " + e.what());
  }
  // The folder name is still empty if creating it was what failed, and then there is nothing to
  // remove.
  std::vector<std::string> made;
  if (!folder.empty()) made.push_back(folder);
  remove_folders(made);
  return {};
}

// Tries package_file, then the common download_url, then the x86/x64 pair, then 32/64, and stops
// at the first that gives a file. cleanup_temp is merely passed on in the result; the temporary
// folders are for the caller to delete.
std::optional<ResolvedComponentFiles> ComponentFiles::_resolve_component_files(
    const std::string& component_id, bool cleanup_temp, const std::optional<std::string>& source_priority,
    bool fallback) {
  const Json* record = find_component(component_id);
  if (!record) {
    log_error("Компонент " + component_id + " не найден в конфигурации");
    return std::nullopt;
  }
  auto resolve = [&](const Json& refs, const Json& config) {
    return _resolve_single_file(refs, config, "", cleanup_temp, source_priority, fallback, component_id);
  };
  const ComponentRecord component(*record);
  // Turns a missing field into a JSON null, which references_of reads as no references. The null
  // is static so that the returned reference stays valid after the call.
  auto given = [](const Json* value) -> const Json& {
    static const Json none;
    return value ? *value : none;
  };

  // A file found here serves all architectures and is stored under the key "default"; the
  // architecture pairs are then not looked at.
  for (const Json* refs : {component.package_file(), component.download_url()}) {
    if (references_of(given(refs)).empty()) continue;
    ResolvedFile file = resolve(given(refs), *record);
    if (!file.found()) continue;
    ResolvedComponentFiles out;
    out.files["default"] = file.path;
    out.temp_dir = file.temp_dir;
    if (!file.temp_dir.empty()) out.temp_dirs.push_back(file.temp_dir);
    out.cleanup = cleanup_temp;
    out.source = file.source;
    return out;
  }

  const std::pair<const char*, const char*> pairs[] = {{"x86", "x64"}, {"32", "64"}};
  // One file of a pair is enough for a result, so callers must check which keys are present. The
  // 32/64 pair is reached when x86/x64 gave no file at all.
  for (const auto& [first, second] : pairs) {
    ResolvedComponentFiles out;
    out.cleanup = cleanup_temp;
    for (const std::string key : {first, second}) {
      const Json& refs = given(component.download_url(key));
      if (references_of(refs).empty()) continue;
      // _resolve_single_file reads the checksum and name without an architecture key, so the
      // values for this key are put under the plain names.
      Json config = Json::object();
      config["download_sha256"] = component.download_sha256(key);
      config["download_filename"] = component.download_filename(key);
      ResolvedFile file = resolve(refs, config);
      if (!file.found()) continue;
      out.files[key] = file.path;
      out.sources[key] = file.source;
      if (!file.temp_dir.empty()) {
        // temp_dir holds the first folder of the pair, while temp_dirs holds both; cleaning up by
        // temp_dir alone would leave the second behind.
        if (out.temp_dir.empty()) out.temp_dir = file.temp_dir;
        out.temp_dirs.push_back(file.temp_dir);
      }
    }
    if (out.files.empty()) continue;
    // files and sources are filled together, so if the first key is absent the second is present.
    out.source = out.sources.count(first) ? out.sources[first] : out.sources[second];
    return out;
  }
  return std::nullopt;
}

ComponentExtractInfo ComponentFiles::_get_component_extract_info(const Json& config,
                                                                 const std::string& component_id) const {
  return get_component_extract_info(config, component_id);
}

// ---- placing files in a target folder ----

namespace {

// The extraction step of the preparation: the record's folder or files from
// the archive into the target.
bool extract_prepared_files(const std::string& archive, const Json& record, const std::string& component_id,
                            const std::string& target, const std::string& target_subdir) {
  const std::string p = PREPARE;
  log_info(p + "Найден архив: " + archive);
  const ComponentExtractInfo info = get_component_extract_info(record, component_id);
  log_info(p + "Режим извлечения: " + info.extract_mode);

  ExtractItems items;
  if (info.extract_mode == "folder") {
    // The path is asked before the folder here, the reverse of get_component_extract_info, so a
    // record with both fields is unpacked by its path. After that come the target subfolder and
    // the folder from the extract info.
    std::string folder = ComponentRecord(record).download_path();
    if (folder.empty()) folder = ComponentRecord(record).download_folder();
    folder = trim(folder, " \t\r\n/");
    if (folder.empty()) folder = target_subdir;
    if (folder.empty() && !info.folders.empty()) folder = info.folders.front();
    // The slashes are changed in a copy used just for the prefix test; the extraction gets the
    // folder as written in the record.
    std::string slashed = folder;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // The leading parts are dropped so that the content lands directly in the target:
    // "winetricks-cache/foo/a.exe" loses two parts and "foo/a.exe" loses one, both giving "a.exe".
    const int strip = slashed.starts_with("winetricks-cache/") ? 2 : 1;
    log_info(p + "Извлечение папки: " + folder + " (strip_components=" + std::to_string(strip) + ")");
    items = ExtractItems::folder(folder, strip);
  } else {
    // The depth is judged by the first member whose base name equals the first wanted file, and
    // then applies to the whole list. For target_subdir "sub", member "sub/a.dll" gives 1 and
    // lands as "a.dll"; a member outside both known folders leaves 0.
    int strip = 0;
    std::string error;
    auto members = list_archive_regular_files(archive, error);
    if (!members) {
      // An archive that could not be listed is still tried, with the files assumed to be one
      // folder deep.
      strip = 1;
      log_warning(p + "Ошибка проверки структуры: " + error + ", используем strip_components=1");
    } else if (!info.files.empty()) {
      for (const auto& member : *members) {
        if (fs::path(member).filename() != info.files.front()) continue;
        if (!target_subdir.empty() && member.starts_with(target_subdir + "/")) {
          strip = 1;
          log_info(p + "Файлы в папке " + target_subdir + "/, strip_components=1");
        } else if (member.starts_with(component_id + "/")) {
          strip = 1;
          log_info(p + "Файлы в папке " + component_id + "/, strip_components=1");
        } else {
          log_info(p + "Файлы в корне архива, strip_components=0");
        }
        break;
      }
    }
    std::string names;
    for (const auto& name : info.files) names += (names.empty() ? "" : ", ") + name;
    log_info(p + "Извлечение файлов: " + names);
    items = ExtractItems::files(info.files, strip);
  }

  log_info(p + "Извлечение в: " + target);
  ExtractResult result = extract_archive(archive, target, items);
  if (!result.success) {
    log_error(p + "[FAIL] Ошибка извлечения: " + result.error.value_or("неизвестная ошибка"));
    return false;
  }
  log_info(p + "Извлечено файлов из архива: " + std::to_string(result.extracted_count));
  return true;
}

}  // namespace


// Returns true once the archive step succeeds or at least one file is copied. The archive step
// unpacks straight into the target, while the second step goes through temporary folders.
bool ComponentFiles::_prepare_component_files(const std::string& component_id, const std::string& target_dir,
                                              const std::string& target_subdir) {
  const Json* record = find_component(component_id);
  if (!record) {
    log_error("Компонент " + component_id + " не найден в конфигурации");
    return false;
  }
  const std::string target = target_subdir.empty() ? target_dir : (fs::path(target_dir) / target_subdir).string();
  fs::create_directories(target);  // a target that cannot be made fails the call
  fix_permissions(target, true);

  const std::string priority = ComponentRecord(*record).source_priority();
  const bool fallback = ComponentRecord(*record).source_fallback();
  const std::string p = PREPARE;
  log_info(p + "========== ПОДГОТОВКА ФАЙЛОВ КОМПОНЕНТА ==========");
  log_info(p + "Компонент: " + component_id);
  log_info(p + "Целевая директория: " + target);
  log_info(p + "Приоритет источника: " + priority + ", Fallback: " + (fallback ? "true" : "false"));

  bool prepared = false;
  // With fallback allowed the archive is tried first even if the record's priority is another
  // kind; the priority then orders the kinds in step 2.
  if (!kelmora_dir().empty() && (priority == "archive" || fallback)) {
    log_info(p + "Шаг 1: Поиск в архиве...");
    auto found = _find_archive(kelmora_dir(), component_id);
    std::string group = ComponentRecord(*record).archive_group();
    if (group.empty()) group = ComponentRecord(*record).source_dir();
    const std::string expected = group.empty() ? kelmora_dir() : (fs::path(kelmora_dir()) / group).string();
    // Called whether or not an archive was found: a found path goes in as the first argument, else
    // an empty one with the expected folder as a hint.
    auto archive = _resolve_archive_path_with_dialog(found.value_or(""), component_id,
                                                     _resolve_archive_name(component_id).value_or(""), expected);
    if (archive && component_is_file(*archive)) {
      prepared = extract_prepared_files(*archive, *record, component_id, target, target_subdir);
    } else {
      log_warning(p + "[FAIL] Архив не найден");
    }
  }

  if (!prepared && fallback) {
    log_info(p + "Шаг 2: Fallback - получение через _resolve_component_files...");
    // Cleanup is passed as false because the folders are still needed for the copy below and are
    // deleted after it.
    auto resolved = _resolve_component_files(component_id, false, priority, fallback);
    if (resolved) {
      log_info(p + "Файлы получены из источника: " + (resolved->source.empty() ? "unknown" : resolved->source));
      int copied = 0;
      for (const auto& [key, path] : resolved->files) {
        if (!component_is_file(path)) continue;
        // "default" stands for the record's plain file name, other keys for their own, such as
        // "x64". Without a configured name the file keeps the one it was found under.
        std::string name = ComponentRecord(*record).download_filename(key == "default" ? "" : key);
        if (name.empty()) name = fs::path(path).filename().string();
        try {
          const std::string destination = (fs::path(target) / name).string();
          // Copied, not moved, since a "direct" source is the original file and has to stay in
          // place.
          copy_with_times(path, destination);
          fix_permissions(destination, false);
          std::string kind = resolved->sources.count(key) ? resolved->sources.at(key) : resolved->source;
          if (kind.empty()) kind = "unknown";
          log_info(p + "Скопирован " + name + " (" + std::to_string(fs::file_size(destination)) + " байт) из " + kind);
          ++copied;
        } catch (const std::exception& e) {
          // A failed copy is logged and the loop goes on, so the remaining files still get their
          // chance.
          log_error(p + "[FAIL] Ошибка копирования " + name + ": " + e.what());
        }
      }
      if (copied > 0) {
        prepared = true;
        log_info(p + "Скопировано файлов: " + std::to_string(copied));
      }
      // Runs after all copies, whether they succeeded or not. A folder that cannot be deleted
      // gives a warning and does not change the result.
      for (const auto& folder : resolved->temp_dirs) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec)
          log_warning(p + "Предупреждение: не удалось удалить временную директорию " + folder + ": " + ec.message());
      }
    }
  }

  if (prepared)
    log_info(p + "УСПЕХ: Файлы подготовлены");
  else
    log_warning(p + "[FAIL] НЕУДАЧА: Файлы не получены из всех источников");
  log_info(p + "========== КОНЕЦ ПОДГОТОВКИ ФАЙЛОВ ==========");
  return prepared;
}


// ---- extraction into the real user's cache ----

int ComponentFiles::_extract_from_archive(const std::string& archive_path, const ComponentExtractInfo& extract_info,
                                          const std::string& component_id, const std::string& user_cache_dir) {
  fs::create_directories(user_cache_dir);  // a target that cannot be made fails the call
  fix_permissions(user_cache_dir, true);
  // Each component gets a subfolder of its own in the cache, named by its id.
  const std::string target = (fs::path(user_cache_dir) / component_id).string();
  fs::create_directories(target);
  fix_permissions(target, true);
  // From here on a failure is logged and returned as 0, unlike the folder creation above, which
  // throws.
  try {
    const Json* record = find_component(component_id);
    ExtractItems items;
    if (extract_info.extract_mode == "folder") {
      std::string path = record ? ComponentRecord(*record).download_path() : "";
      // Without a configured path one is built from the id and the first folder: id "foo" and
      // folder "bar" give "winetricks-cache/foo/bar", of which the last part, "bar", is what gets
      // extracted.
      if (path.empty())
        path = "winetricks-cache/" + component_id + "/" +
               (extract_info.folders.empty() ? std::string() : extract_info.folders.front());
      // A trailing slash would make filename() empty, as with "winetricks-cache/foo/" when no
      // folder is given; trimmed, it yields "foo".
      path = trim(path, "/");
      items = ExtractItems::folder(fs::path(path).filename().string());
    } else {
      // Files under "winetricks-cache/<id>/" lose both leading parts, so
      // "winetricks-cache/foo/a.exe" lands as "a.exe". Other layouts keep 0, and so does an
      // archive that cannot be listed, where extract_prepared_files would assume 1.
      int strip = 0;
      std::string error;
      auto members = list_archive_regular_files(archive_path, error);
      if (members && !extract_info.files.empty()) {
        for (const auto& member : *members) {
          if (fs::path(member).filename() != extract_info.files.front()) continue;
          if (member.starts_with("winetricks-cache/" + component_id + "/")) strip = 2;
          // The first member with the wanted name settles the depth for all files.
          break;
        }
      }
      items = ExtractItems::files(extract_info.files, strip);
    }
    ExtractResult result = extract_archive(archive_path, target, items);
    if (!result.success) {
      log_error("Ошибка распаковки: " + result.error.value_or("неизвестная ошибка"));
      return 0;
    }
    log_info("[INFO] Извлечено файлов: " + std::to_string(result.extracted_count));
    return result.extracted_count;
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка при извлечении из архива: ") + e.what());
    return 0;
  }
}

}  // namespace qvt

// Small tar archives for tests, written with libarchive's writer so that
// hostile names, links and device nodes need no special host rights.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::test {

struct TarEntry {
  enum Type { file, dir, symlink, hardlink, chardev, fifo };
  std::string name;
  Type type = file;
  std::string data;  // file contents
  std::string link;  // target of a symlink or hardlink
  int mode = 0644;
  // A sparse file: its full size, and (offset, bytes) pieces; holes elsewhere.
  std::int64_t sparse_size = -1;
  std::vector<std::pair<std::int64_t, std::string>> pieces{};
};

inline TarEntry tar_file(std::string name, std::string data, int mode = 0644) {
  return {std::move(name), TarEntry::file, std::move(data), "", mode};
}
inline TarEntry tar_sparse(std::string name, std::int64_t size,
                           std::vector<std::pair<std::int64_t, std::string>> pieces) {
  TarEntry e{std::move(name), TarEntry::file, "", "", 0644};
  e.sparse_size = size;
  e.pieces = std::move(pieces);
  for (const auto& [offset, bytes] : e.pieces) e.data += bytes;  // the bytes the archive stores
  return e;
}
// The contents a sparse entry expands to.
inline std::string sparse_contents(const TarEntry& e) {
  std::string out(static_cast<std::size_t>(e.sparse_size), '\0');
  for (const auto& [offset, bytes] : e.pieces) out.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  return out;
}
inline TarEntry tar_dir(std::string name) { return {std::move(name), TarEntry::dir, "", "", 0755}; }
inline TarEntry tar_symlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::symlink, "", std::move(target), 0777};
}
inline TarEntry tar_hardlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::hardlink, "", std::move(target), 0644};
}

// gzip: a gzip tar (level 0..9 through `level`); otherwise a plain tar.
inline void write_tar(const std::string& path, const std::vector<TarEntry>& entries, bool gzip,
                      int level = 6) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) {
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* ent = archive_entry_new();
    archive_entry_set_pathname(ent, e.name.c_str());
    archive_entry_set_mtime(ent, 1700000000, 0);
    switch (e.type) {
      case TarEntry::file:
        archive_entry_set_filetype(ent, AE_IFREG);
        archive_entry_set_size(ent, static_cast<la_int64_t>(e.sparse_size >= 0 ? e.sparse_size : e.data.size()));
        for (const auto& [offset, bytes] : e.pieces)
          archive_entry_sparse_add_entry(ent, offset, static_cast<la_int64_t>(bytes.size()));
        break;
      case TarEntry::dir:
        archive_entry_set_filetype(ent, AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(ent, AE_IFLNK);
        archive_entry_set_symlink(ent, e.link.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(ent, AE_IFREG);
        archive_entry_set_hardlink(ent, e.link.c_str());
        break;
      case TarEntry::chardev:
        archive_entry_set_filetype(ent, AE_IFCHR);
        archive_entry_set_rdevmajor(ent, 1);
        archive_entry_set_rdevminor(ent, 3);
        break;
      case TarEntry::fifo:
        archive_entry_set_filetype(ent, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(ent, static_cast<mode_t>(e.mode));
    if (archive_write_header(a, ent) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.sparse_size >= 0) {
      // The writer takes the whole contents and keeps only the pieces; holes
      // cost it no more than counting.
      static const std::string zeros(1 << 20, '\0');
      std::int64_t at = 0;
      auto zeros_to = [&](std::int64_t to) {
        for (; at < to; at += std::min<std::int64_t>(static_cast<std::int64_t>(zeros.size()), to - at))
          archive_write_data(a, zeros.data(), static_cast<std::size_t>(std::min<std::int64_t>(zeros.size(), to - at)));
      };
      for (const auto& [offset, bytes] : e.pieces) {
        zeros_to(offset);
        archive_write_data(a, bytes.data(), bytes.size());
        at += static_cast<std::int64_t>(bytes.size());
      }
      zeros_to(e.sparse_size);
    } else if (e.type == TarEntry::file && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ent);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// `data` as one gzip member, written by libarchive's gzip filter (its header
// carries no name, so it is 10 bytes long).
inline std::string gzip_bytes(const std::string& data, int level = 6) {
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out(data.size() + data.size() / 8 + 4096, '\0');
  std::size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_entry_free(e);
  if (!data.empty()) archive_write_data(a, data.data(), data.size());
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A Dunvale kit: the manifest text first (as given, or built from `listed`:
// archive id -> member name, with the size declared in `sizes` or 0), then
// `members` in order.
inline std::string kit_manifest(const std::vector<std::pair<std::string, std::string>>& listed,
                                const std::map<std::string, std::int64_t>& sizes = {}) {
  std::string out = "{\"entries\": [";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) out += ", ";
    auto size = sizes.count(listed[i].first) ? sizes.at(listed[i].first) : 0;
    out += "{\"archive_id\": \"" + listed[i].first + "\", \"member_path\": \"" + listed[i].second +
           "\", \"size_bytes\": " + std::to_string(size) + "}";
  }
  return out + "]}";
}

inline void write_kit(const std::string& path, const std::string& manifest_text, std::vector<TarEntry> members,
                      int level = 6) {
  members.insert(members.begin(), tar_file("Astra/Kelmora/Dunvale/.dunvale_manifest.json", manifest_text));
  write_tar(path, members, true, level);
}

}  // namespace qvt::test

// Constants fixed at build time.
#pragma once

#include <array>

namespace qvt {

// Inline constexpr makes each constant here one entity shared by all units that include the
// header; changing a value takes effect only in units that are rebuilt.
inline constexpr bool DEBUG_MODE = false;
// In a sudoers.d folder sudo reads files in lexical order and the last matching rule wins, so the
// 99- prefix sorts this one late; names containing a dot are skipped there, so keep the name free
// of dots.
inline constexpr const char* SUDOERS_NOPASSWD_ALL_FILE = "99-astra-nopasswd-all";
inline constexpr const char* SUDOERS_NOPASSWD_GROUP = "sudo";
inline constexpr const char* ASTRA_ADMIN_GROUP = "astra-admin";
inline constexpr std::array<const char*, 2> ASTRA_SUDO_CONTROL_NAMES = {
    "astra-sudo-control", "/usr/sbin/astra-sudo-control"};
inline constexpr const char* VERSION_FILE = "Version.txt";

// Time limits, seconds.
inline constexpr int TIMEOUT_CHECK = 10;
inline constexpr int TIMEOUT_DOWNLOAD = 300;
inline constexpr int TIMEOUT_LONG = 600;

inline constexpr long DXVK_MIN_SIZE = 512000;
// The leading zero makes this octal: owner reads and writes, others only read. Written as 644 it
// would set different bits.
inline constexpr unsigned FILE_PERMISSIONS = 0644;
inline constexpr unsigned DIR_PERMISSIONS = 0755;
inline constexpr int SYSCTL_PRIORITY_ASTRA = 999;
inline constexpr int SYSCTL_PRIORITY_MAX = 9999;
inline constexpr int MAX_HISTORY_SIZE = 100;

inline constexpr const char* MONOLITH_ROOT_DIR_NAME = "Astra";
inline constexpr const char* KELMORA_DIR_NAME = "Kelmora";
inline constexpr const char* DUNVALE_DIR_NAME = "Dunvale";
inline constexpr const char* OFFLINE_UPDATE_SUBDIR = "Update";
inline constexpr const char* OFFLINE_REPO_UNPACK_PATH = "/var/cache/apt/offline-repo";
inline constexpr const char* OFFLINE_APT_CACHE_DIR = "/var/cache/apt/offline-cache";

inline constexpr const char* SOURCES_LIST_PATH = "/etc/apt/sources.list";
inline constexpr const char* SOURCES_LIST_D_PATH = "/etc/apt/sources.list.d";
// Lies beside sources.list.d, not inside it, so apt does not read the saved files as active
// sources.
inline constexpr const char* SOURCES_LIST_D_ORIG_BACKUP_DIR = "/etc/apt/sources.list.d.orig";
inline constexpr const char* SOURCES_LIST_D_BACKUP_EMPTY_MARKER = ".qvt_no_dropins";

inline constexpr int REPO_CHECK_TIMEOUT_DEFAULT = 3;
inline constexpr int REPO_PREPARE_MAX_SECONDS = 10;
inline constexpr int REPO_APT_VERIFY_TIMEOUT = 90;
inline constexpr int REPO_APT_VERIFY_PHASE_MAX_SECONDS = 240;
inline constexpr int REPO_APT_MAX_PARALLEL = 6;

inline constexpr const char* OFFLINE_MANIFEST_FILENAME = "manifest.txt";
// The trailing hyphen is part of each prefix, so a longer word that merely starts the same does
// not match.
inline constexpr std::array<const char*, 3> OFFLINE_KERNEL_PACKAGE_PREFIXES = {
    "linux-image-", "linux-headers-", "linux-modules-"};
// Inserted into installing and downloading apt commands.
inline constexpr std::array<const char*, 2> APT_KEEP_DOWNLOADED_PACKAGES_OPT = {
    "-o", "APT::Keep-Downloaded-Packages=true"};

}  // namespace qvt

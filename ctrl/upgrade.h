// Plug-in upgrade: the version rule, the package download, its
// signature check, unpacking and the install script.
#pragma once

#include <cstdint>

inline constexpr const char *UPGRADE_PACKAGE_PATH = "/tmp/install.tar.gz";
inline constexpr const char *UPGRADE_TREE_PATH = "/tmp/tavuro";
inline constexpr const char *UPGRADE_INSTALL_SCRIPT = "/tmp/tavuro/install.sh";
// JSON key of the package signature in the version information.
inline constexpr const char *UPGRADE_SIGNATURE_KEY = "signature";
inline constexpr int UPGRADE_DOWNLOAD_TRIES = 3;

// 0: new_version is newer; 1: the same or older; 3: an argument is
// missing or either text is not a version a.b.c.d.
[[nodiscard]] uint8_t upgrade_check_version(const char *new_version, const char *cur_version);

// Downloads the package to UPGRADE_PACKAGE_PATH; 0, or 4 after the
// last failed attempt.
[[nodiscard]] uint8_t upgrade_get_file();

// Checks the package against the base64 Ed25519 signature with the PEM
// public key at key_path. 0 when it may be unpacked; otherwise the
// package is deleted and the result is 4, as for a failed download.
[[nodiscard]] uint8_t upgrade_verify_package(const char *key_path, const char *signature_b64);

// Lists the package, refuses unsafe entries, extracts it into a fresh
// directory and moves its tavuro/ tree to UPGRADE_TREE_PATH. 0 or 5.
[[nodiscard]] uint8_t upgrade_unpack();

// Runs "sh UPGRADE_INSTALL_SCRIPT upgrade" and waits. 0 or 6.
[[nodiscard]] uint8_t upgrade_install();

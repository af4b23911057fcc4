#pragma once
// What the tests of the Debian package in real Debian systems share.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/newc_reader.h"

namespace tovrel::testing {

// The lines after which a boot of a Debian system goes no further: its report is done, or the
// image's init gave up and started its rescue shell (which would try the boot again and again
// until the time limit).
inline const std::vector<std::string> kSystemBootEnds = {"tovrel-report: done", ": exit it to try the boot again"};

// Where the package under test is: TOVREL_DEBIAN_PACKAGE_DIR when set (the build directory's
// package-trixie for Debian 13's native package, which scripts/package --release makes), else the
// build directory, where scripts/package leaves the package it builds on this machine.
std::filesystem::path package_dir();

// The newest tovrel_*_amd64.deb in package_dir().
std::optional<std::filesystem::path> built_package();

// The names in a tovrel image (a zstd-compressed newc archive), or nothing if it is not one.
std::optional<std::map<std::string, NewcRecord>> image_entries(const std::filesystem::path& image);

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// How many times `part` is in `text`.
size_t count_of(const std::string& text, const std::string& part);

}  // namespace tovrel::testing

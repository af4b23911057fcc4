#pragma once
// An image under construction as tests compare it: path -> what it is.

#include <map>
#include <string>

#include "archive/archive_builder.h"

namespace tovrel::testing {

// The archive's entries other than directories: a file as "file <mode>" (octal, four digits), a
// link as "-> target".
std::map<std::string, std::string> entry_listing(const ArchiveBuilder& archive);

}  // namespace tovrel::testing

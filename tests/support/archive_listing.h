#pragma once
// An image under construction as tests compare it: path -> what it is.

#include <functional>
#include <map>
#include <string>

#include "archive/archive_builder.h"

namespace tovrel::testing {

// The archive's entries other than directories: a file as "file <mode>" (octal, four digits), a
// link as "-> target".
std::map<std::string, std::string> entry_listing(const ArchiveBuilder& archive);

// The other way round, for a test's fixture: each "-> target" becomes a link (0777), anything else
// a 0755 file whose bytes `content` gives for that text.
void add_listed_entries(ArchiveBuilder& archive, const std::map<std::string, std::string>& listing,
                        const std::function<std::string(const std::string&)>& content);

}  // namespace tovrel::testing

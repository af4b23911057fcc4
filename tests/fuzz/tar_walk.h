#pragma once
// Reads an archive the way the backend stage does, for the fuzz target and for the replay of its
// corpus: every entry's path, link name and mode, and every payload. Aborts if the reader breaks
// its own contract; errors are expected and end the walk.

#include <cstdlib>
#include <string_view>

#include "archive/byte_source.h"
#include "archive/tar_reader.h"

namespace tovrel::testing {

inline void walk_tar(std::string_view bytes) {
  StringSource source(bytes);
  TarReader reader(source);
  for (;;) {
    auto next = reader.next();
    if (!next || !*next) return;
    const TarEntry& entry = **next;
    (void)entry.path();
    (void)entry.link_name();
    (void)entry.mode();
    if (entry.type_flag() == '0' || entry.type_flag() == '\0') {
      auto payload = reader.read_payload();
      if (payload && payload->size() != entry.size()) std::abort();
      // Nothing of the payload is left to read after the whole of it was taken.
      if (payload && !reader.read_payload().value_or("x").empty()) std::abort();
    }
  }
}

}  // namespace tovrel::testing

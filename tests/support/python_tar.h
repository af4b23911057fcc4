#pragma once
// Tar archives written by Python's tarfile module: an outside oracle for the reader and the stage.

#include <string>

namespace tovrel::testing {

// Runs `body` inside `with tarfile.open(out, 'w', format=tarfile.<format>) as t:` (body lines
// indented by two spaces) and returns the archive's bytes. The body may call
//   add(name, type=tarfile.REGTYPE, data=b'', mode=0o644, link='')
// Names are str; bytes that are not UTF-8 go in as surrogate escapes. Throws if python3 fails.
std::string python_tar(const std::string& format, const std::string& body);

}  // namespace tovrel::testing

/*
 * Wraps the caller's Python statements in a script that opens a tar file for writing, runs it, and
 * reads the finished file back. The output path travels as a program argument, so it needs no
 * quoting inside the script.
 */
#include "support/python_tar.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_tree.h"

namespace tovrel::testing {

std::string python_tar(const std::string& format, const std::string& body) {
  // format and body are pasted in as source text. The body becomes the block of the with
  // statement, so wrong indentation or an empty body is a Python syntax error and ends in the
  // exception below.
  const std::string script =
      "import io, sys, tarfile\n"
      "def add(name, type=tarfile.REGTYPE, data=b'', mode=0o644, link=''):\n"
      "  info = tarfile.TarInfo(name)\n"
      "  info.type, info.mode, info.linkname, info.size = type, mode, link, len(data)\n"
      "  t.addfile(info, io.BytesIO(data) if data else None)\n"
      "with tarfile.open(sys.argv[1], 'w', format=tarfile." + format +
      ", encoding='utf-8', errors='surrogateescape') as t:\n" + body;
  TempTree scratch;
  const auto out = scratch.path("out.tar");
  // Debian's interpreter directly: a version manager's shim on the search path costs seconds a call.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  RunResult r = run_command({python, "-c", script, out.string()});
  if (r.status != 0) throw std::runtime_error("python3 failed: " + r.err);
  std::ifstream in(out, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace tovrel::testing

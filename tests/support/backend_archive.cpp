/*
 * Makes xz-compressed tar archives by passing tar bytes through the external xz program.
 * write_minimal_backend assembles the tar, write_backend_archive stores it on disk, and
 * xz_compress does the compression with an input file in a scratch tree of its own.
 */
#include "support/backend_archive.h"

#include <fstream>
#include <stdexcept>

#include "support/process.h"
#include "support/tar_writer.h"
#include "support/temp_tree.h"

namespace tovrel::testing {
namespace fs = std::filesystem;

std::string xz_compress(const std::string& tar) {
  TempTree scratch;
  const fs::path input = scratch.write("archive.tar", tar);
  RunResult r = run_command({"xz", "--check=crc64", "-T1", "-c", input.string()});
  if (r.status != 0) throw std::runtime_error("xz failed: " + r.err);
  return r.out;
}

fs::path write_backend_archive(const fs::path& dir, std::string_view file_name, const std::string& tar) {
  fs::create_directories(dir);
  const fs::path path = dir / file_name;
  // Compressed before the output is opened, so when xz fails the exception leaves a file already
  // at that path untouched.
  const std::string xz = xz_compress(tar);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(xz.data(), static_cast<std::streamsize>(xz.size()));
  return path;
}

fs::path write_minimal_backend(const fs::path& dir, std::string_view file_name) {
  const std::string tar = tar_member({.name = "bin/toybox", .data = "#!/bin/sh\n", .mode = "0000755"}) +
                          tar_member({.name = "bin/sh", .type = '2', .linkname = "toybox", .mode = "0000777"}) +
                          tar_end();
  return write_backend_archive(dir, file_name, tar);
}

}  // namespace tovrel::testing

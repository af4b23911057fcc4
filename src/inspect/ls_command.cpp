/*
 * Runs the listing command: run_ls parses the arguments, list_file opens the image and has
 * list_image call back for each entry, and the outcome returns as a Result that run_ls turns into
 * an exit status.
 */
#include "inspect/ls_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>

#include "cli/cli.h"
#include "inspect/entry_format.h"
#include "inspect/file_source.h"
#include "inspect/image_lister.h"
#include "formats/text.h"

namespace tovrel {
namespace {

Result<void> list_file(const std::filesystem::path& path, bool long_format, std::ostream& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os("failed to open " + shown(path), errno);
  FileSource file(fd);
  // Lines are written from inside the walk, so the entries ahead of a fault are already out when
  // the error returns. The descriptor is closed on both outcomes, before the result is looked at.
  auto listed = list_image(file, [&](const NewcEntry& entry) {
    out << (long_format ? long_entry(entry) : escape_name(entry.name)) << '\n';
  });
  ::close(fd);
  if (!listed) return fail(std::move(listed.error()).context("failed to list " + shown(path)));
  return {};
}

}  // namespace

int run_ls(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Lists the entries of an initramfs image (newc archives, uncompressed or compressed with zstd, xz or gzip), "
      "checking its checksums and structure",
      "tovrel-ls");
  bool long_format = false;
  std::string image;
  app.add_flag("-l,--long", long_format, "Show mode, links, owner, group, size, time (UTC) and link target too")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("image", image, "The image to list")->required();

  if (auto exit = parse_arguments(app, args, out, err, "tovrel-ls [OPTIONS] image")) return exit->status;
  auto listed = list_file(image, long_format, out);
  // The listing is flushed before the error line is written, which keeps the two in order when
  // both streams go to one terminal.
  out << std::flush;
  if (!listed) {
    err << "error: " << listed.error().chain() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace tovrel

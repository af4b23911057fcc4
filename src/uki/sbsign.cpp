/*
 * Locates the signing program and runs it on two files the caller already holds open, so nothing
 * here opens or names the images. A failed run becomes one error line made of how the program
 * ended and what it printed.
 */
#include "uki/sbsign.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/files.h"
#include "formats/text.h"
#include "support/run_program.h"

namespace tovrel {

std::optional<std::filesystem::path> find_sbsign() {
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto dir : split_at(search, ":")) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "sbsign";
    // A file of that name that may not be executed is passed over, and the search goes on.
    if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<void> sbsign(const std::filesystem::path& program, const std::filesystem::path& key,
                    const std::filesystem::path& cert, int input_fd, int output_fd) {
  auto ran = run_program({.argv = {program.native(), "--key", key.native(), "--cert", cert.native(), "--output",
                                   "/dev/fd/4", "/dev/fd/3"},
                          .err = ProgramOutput::kToOutput,
                          .descriptors = {{3, input_fd}, {4, output_fd}},
                          .ended_on_signal = true,
                          .name = "sbsign"});
  if (!ran) return fail(std::move(ran.error()));
  if (ran->succeeded()) return {};
  std::string last;
  for (const auto line : split_at(ran->out, "\n")) {
    // Each line that is not blank replaces the one before: "warning\nbad key\n\n" reports "bad
    // key".
    if (!trim_white_space(line).empty()) last = std::string(trim_white_space(line));
  }
  return fail("sbsign failed (" + ran->ending() + ")" + (last.empty() ? "" : ": " + lossy_utf8(last)));
}

}  // namespace tovrel

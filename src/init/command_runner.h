#pragma once
// Running the image's programs (cryptsetup, lvm, mdadm) at boot. The storage code runs them
// through a CommandRunner, so that its tests can answer in their place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/error.h"

namespace tovrel::init {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Whether `program` is in the image.
  virtual bool has(const std::string& program) const = 0;

  // Runs `program` with the arguments `args` (without the program's name), never through a
  // shell, and the console as its output; with `input`, its standard input is a pipe that holds
  // those bytes and then ends, else the console. Returns the exit status, or an error when it
  // could not run or was killed.
  virtual Result<int> run(const std::string& program, const std::vector<std::string>& args,
                          std::optional<std::string_view> input = std::nullopt) = 0;
};

// The image's programs, looked for in /usr/sbin, /sbin, /usr/bin and /bin, run by fork and
// execve with an environment of their own: PATH, and no udev (libdevmapper makes the device
// nodes itself; lvm keeps quiet about the init's open descriptors).
class ImageCommandRunner : public CommandRunner {
 public:
  bool has(const std::string& program) const override;
  Result<int> run(const std::string& program, const std::vector<std::string>& args,
                  std::optional<std::string_view> input = std::nullopt) override;
};

}  // namespace tovrel::init

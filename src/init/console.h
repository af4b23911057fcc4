#pragma once
// The init's only output: lines on the console, each starting with "tovrel-init: ", or in the
// kernel log once the real system has taken over the console.

#include <string_view>

#include "init/passphrase.h"

namespace tovrel::init {

// Makes /dev/console the init's standard input, output and error. The kernel hands an initramfs
// init no console when the image has no /dev/console node, as tovrel's images have none, so
// this runs once /dev is mounted. Without a console (no device behind /dev/console) the
// standard descriptors read and write /dev/null, and say() writes to the kernel log.
void attach_console();

// Whether attach_console found a console that is a terminal: one to ask a passphrase on and to
// run a shell on.
bool console_usable();

void say(std::string_view line);

// A line of the boot's progress ("mounted ...", "unlocked ..."): said as say() does, unless the
// kernel command line has `quiet`, which leaves warnings, failures and prompts alone on the
// console. set_quiet is called once, before the module loader starts (its process inherits it).
void note(std::string_view line);
void set_quiet(bool quiet);

// From now on say() writes to `kmsg`, an open /dev/kmsg, as notices of the kernel log.
void say_to_kernel_log(int kmsg);

// The console as the storage code talks on it, so that its tests can read what it says and
// answer its prompts.
class BootConsole {
 public:
  virtual ~BootConsole() = default;
  virtual void say(std::string_view line) = 0;
  // A line of progress, which `quiet` leaves out (note()).
  virtual void note(std::string_view line) { say(line); }
  // Whether there is a terminal to ask on (console_usable()).
  virtual bool usable() const = 0;
  // Asks for one line with echo off, as read_passphrase does; errno tells why after ReadFailed.
  virtual Answer ask(std::string_view prompt, Secret& secret) = 0;
};

// The console attach_console found: say(), and read_passphrase on the standard descriptors.
class SystemConsole : public BootConsole {
 public:
  void say(std::string_view line) override;
  void note(std::string_view line) override;
  bool usable() const override;
  Answer ask(std::string_view prompt, Secret& secret) override;
};

}  // namespace tovrel::init

#pragma once
// The init's only output: lines on the console, each starting with "tovrel-init: ", or in the
// kernel log once the real system has taken over the console.

#include <string_view>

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

// From now on say() writes to `kmsg`, an open /dev/kmsg, as notices of the kernel log.
void say_to_kernel_log(int kmsg);

}  // namespace tovrel::init

#pragma once
// The init's only output: lines on the console, each starting with "tovrel-init: ", or in the
// kernel log once the real system has taken over the console.

#include <string_view>

namespace tovrel::init {

// Makes /dev/console the init's standard input, output and error. The kernel hands an initramfs
// init no console when the image has no /dev/console node, as tovrel's images have none, so
// this runs once /dev is mounted.
void attach_console();

void say(std::string_view line);

// From now on say() writes to `kmsg`, an open /dev/kmsg, as notices of the kernel log.
void say_to_kernel_log(int kmsg);

}  // namespace tovrel::init

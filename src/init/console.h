#pragma once
// The init's only output: lines on the console, each starting with "tovrel-init: ".

#include <string_view>

namespace tovrel::init {

// Makes /dev/console the init's standard input, output and error. The kernel hands an initramfs
// init no console when the image has no /dev/console node, as tovrel's images have none, so
// this runs once /dev is mounted.
void attach_console();

void say(std::string_view line);

}  // namespace tovrel::init

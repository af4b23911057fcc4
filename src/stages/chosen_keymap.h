#pragma once
// The console keymap chosen for an image (choose_keymap in stages/console_keymap.h).

#include <string>
#include <string_view>

namespace tovrel {

// A kbd keymap file on the host, and what chose it for messages ("keymap = in the configuration").
struct ChosenKeymap {
  std::string path;
  std::string_view origin;  // a constant of the program's
};

}  // namespace tovrel

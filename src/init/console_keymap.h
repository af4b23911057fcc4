#pragma once
// The image's console keymap, loaded into the kernel before anything is asked on the console.

namespace tovrel::init {

// Sets every key of the image's binary keymap (kKeymapPath) with KDSKBENT on the virtual
// console, which the keyboard types on whichever console the init talks on. Says one line: the
// keymap loaded, or why not. An image without a keymap leaves the kernel's as it is, silently.
void load_console_keymap();

}  // namespace tovrel::init

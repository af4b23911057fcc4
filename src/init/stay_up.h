#pragma once
// The init's last resort: staying up, since the kernel panics when its init ends.

namespace tovrel::init {

// Never returns: reaps the children that end (the init is their parent of last resort) and
// otherwise sleeps.
[[noreturn]] void stay_up();

}  // namespace tovrel::init

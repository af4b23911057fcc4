/*
 * Reaps ended children in a blocking loop, sleeping when waitpid fails.
 */
#include "init/stay_up.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tovrel::init {

void stay_up() {
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0) ::pause();
  }
}

}  // namespace tovrel::init

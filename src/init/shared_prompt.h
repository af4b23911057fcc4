#pragma once
// The console's prompts shared with the logins of remote unlock: a prompt is asked on the console
// and sent to every unlock program connected to the init's socket at once, and whichever answers
// first answers it; the other side's prompt goes away with a line that says where the answer came
// from. What the storage code says goes to both.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "init/console.h"
#include "init/unlock_channel.h"

namespace tovrel::init {

class SharedPrompt : public BootConsole {
 public:
  // `local` is the console, asked on the terminal `in` with the prompt written to `out`;
  // `listener` a listening unix socket, or -1 for none (then this is `local` alone). `local`
  // must outlive this; the listener stays open, each connection accepted is closed by finish(),
  // or by the destructor, which finishes with a line that says no more passphrases are asked.
  SharedPrompt(BootConsole& local, int in, int out, int listener)
      : local_(local), in_(in), out_(out), listener_(listener) {}
  ~SharedPrompt() override;
  SharedPrompt(const SharedPrompt&) = delete;
  SharedPrompt& operator=(const SharedPrompt&) = delete;

  void say(std::string_view line) override;
  // Progress goes to the logins whatever `quiet` leaves out on the console.
  void note(std::string_view line) override;
  // The console's, or a listener to wait on.
  bool usable() const override;
  // Waits for an answer on the console (when it is usable and its echo goes off) and from every
  // login, accepting new ones meanwhile: a line, or the end of input (Ctrl-D), from either.
  // A login that goes away is no answer. EchoStaysOn when there is neither a console whose echo
  // can be turned off nor a listener.
  Answer ask(std::string_view prompt, Secret& secret) override;
  // Sends `line` to the logins as their last and closes them.
  void finish(std::string_view line);

 private:
  struct Login {
    int fd = -1;
    FrameReader reader;
  };
  void send_all(const std::string& bytes, const Login* except = nullptr);
  void accept_logins(std::string_view prompt);
  void drop(size_t index);

  BootConsole& local_;
  int in_, out_;
  int listener_;
  std::vector<std::unique_ptr<Login>> logins_;
};

// "Passphrase for /dev/vda2 (root)" of the prompt "Passphrase for /dev/vda2 (root): ".
std::string prompt_subject(std::string_view prompt);

}  // namespace tovrel::init

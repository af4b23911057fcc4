#pragma once
// Errors are values: a message and an ordered chain of causes, outermost first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tovrel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The operating system's error: its description and " (os error N)".
  static Error os(int errnum);

  // Wraps this error: `outer` becomes the message and the old message the first cause.
  [[nodiscard]] Error context(std::string outer) &&;
  [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The message and every cause joined by ": ", as the final report shows it.
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The os error of `errnum` wrapped by `message`.
inline std::unexpected<Error> fail_os(std::string message, int errnum) {
  return std::unexpected(Error::os(errnum).context(std::move(message)));
}

}  // namespace tovrel

#pragma once
// A byte sink: where the archive writer puts its bytes.

#include <string>
#include <string_view>

#include "formats/error.h"

namespace tovrel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or fails; the error is returned to the caller unchanged.
  virtual Result<void> write_all(std::string_view bytes) = 0;
};

// Collects everything in memory.
class StringSink : public ByteSink {
 public:
  Result<void> write_all(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace tovrel

#pragma once
// Copies the init program to "init", the file the kernel runs after unpacking the image.

#include "stages/stage.h"

namespace tovrel {

inline constexpr std::string_view kDefaultInitPath = "/usr/share/tovrel/init";

class InitBinaryModule : public InitramfsModule {
 public:
  std::string_view name() const override { return "init-binary"; }
  Result<void> apply(const BuildContext& context, ArchiveBuilder& archive) const override;
};

}  // namespace tovrel

#pragma once
// The key devices of the machine: a USB stick, say, that holds a LUKS device's key file,
// mounted read-only while the key is read.

#include <optional>
#include <string>

#include "init/luks_unlock.h"

namespace tovrel::init {

// Waits up to 10 s for the key device, mounts it read-only at /run/tovrel-key, and unmounts it
// on release() (or when this goes).
class MountedKeyDevices : public KeyDevices {
 public:
  MountedKeyDevices() = default;
  ~MountedKeyDevices() override;
  MountedKeyDevices(const MountedKeyDevices&) = delete;
  MountedKeyDevices& operator=(const MountedKeyDevices&) = delete;

  std::optional<std::string> mount(const RootSpec& spec, const std::string& what) override;
  void release() override;

 private:
  bool made_ = false;     // the mount point is there
  bool mounted_ = false;  // and the device on it
};

}  // namespace tovrel::init

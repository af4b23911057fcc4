#pragma once
// The key devices of the machine: a USB stick, say, that holds a LUKS device's key file,
// mounted read-only while the key is read.

#include <optional>
#include <string>

#include "init/luks_unlock.h"
#include "init/module_loader.h"

namespace tovrel::init {

// Waits up to 10 s for the key device, mounts it read-only at /run/tovrel-key, and unmounts it
// on release() (or when this goes). The module of its file system type is asked of `loader`,
// which must outlive this, and waited for within the same 10 s.
class MountedKeyDevices : public KeyDevices {
 public:
  explicit MountedKeyDevices(ModuleLoader& loader) : loader_(loader) {}
  ~MountedKeyDevices() override;
  MountedKeyDevices(const MountedKeyDevices&) = delete;
  MountedKeyDevices& operator=(const MountedKeyDevices&) = delete;

  std::optional<std::string> mount(const RootSpec& spec, const std::string& what) override;
  void release() override;

 private:
  ModuleLoader& loader_;
  bool made_ = false;     // the mount point is there
  bool mounted_ = false;  // and the device on it
};

}  // namespace tovrel::init

#pragma once
// The machine's block devices as the root search sees them: sysfs lists them, libblkid probes them.

#include <string>

#include "init/root_search.h"

namespace tovrel::init {

class SystemBlockDevices : public BlockDevices {
 public:
  std::vector<BlockDevice> list() const override;
  bool is_block_device(const std::string& path) const override;
  std::optional<ProbeResult> probe(const std::string& path) const override;
  std::string node_number(const std::string& path) const override;
  std::vector<std::string> links(const BlockDevice& device) const override;
};

// "block devices present: vda, vda1", or "no block devices present".
std::string present_block_devices();

// The node of the device `spec` names, when it is there.
std::optional<std::string> find_device(const RootSpec& spec);

}  // namespace tovrel::init

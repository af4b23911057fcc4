#include "init/udev_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "init/device_mapper.h"
#include "init/read_file.h"

namespace tovrel::init {
namespace {

// udev's record format: one property a line, "E:" for an environment key, "V:" the format's
// version. DM_UDEV_PRIMARY_SOURCE_FLAG says that device mapper's own event set the device up,
// so lvm2's rules take the replayed "add" as a device that is ready.
constexpr const char* kDeviceMapperRecord = "E:DM_UDEV_PRIMARY_SOURCE_FLAG=1\nV:1\n";
// lvm2's rules mark an array that was seen running, so that a replayed "add" scans it.
constexpr const char* kMdRecord = "E:LVM_MD_PV_ACTIVATED=1\nV:1\n";

bool is_decimal_dev(const std::string& dev) {
  const size_t colon = dev.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == dev.size()) return false;
  for (size_t i = 0; i < dev.size(); ++i) {
    if (i != colon && (dev[i] < '0' || dev[i] > '9')) return false;
  }
  return true;
}

// Writes `text` to `path` through a temporary file beside it, so a reader never sees half.
bool write_whole(const std::string& path, const std::string& text) {
  const std::string part = path + ".tmp";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(part.c_str(), path.c_str()) != 0) {
    const int why = written ? errno : saved;
    ::unlink(part.c_str());
    errno = why;
    return false;
  }
  return true;
}

}  // namespace

std::vector<UdevRecord> udev_records(const std::string& root) {
  std::vector<UdevRecord> records;
  const std::string sys = root + "/sys/class/block/";
  // mapped_devices() lists the dm-* devices; md arrays are read here.
  for (const auto& device : mapped_devices(root)) {
    if (is_decimal_dev(device.dev)) records.push_back({device.dev, kDeviceMapperRecord});
  }
  std::vector<std::pair<std::string, UdevRecord>> arrays;
  if (DIR* dir = ::opendir(sys.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!name.starts_with("md")) continue;
      // A partition of an array has no md directory of its own.
      const auto state = read_first_line(sys + name + "/md/array_state");
      if (!state || state->empty() || state->starts_with("clear") || *state == "inactive") continue;
      const auto dev = read_first_line(sys + name + "/dev").value_or("");
      if (is_decimal_dev(dev)) arrays.push_back({name, {dev, kMdRecord}});
    }
    ::closedir(dir);
  }
  std::sort(arrays.begin(), arrays.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, record] : arrays) records.push_back(std::move(record));
  return records;
}

std::vector<std::string> write_udev_records(const std::string& root, const std::vector<UdevRecord>& records) {
  std::vector<std::string> problems;
  if (records.empty()) return problems;
  const std::string data = root + kUdevDataDir;
  for (const std::string& dir : {root + "/run/udev", data}) ::mkdir(dir.c_str(), 0755);
  for (const auto& record : records) {
    const std::string path = data + "/b" + record.dev;
    if (!write_whole(path, record.text)) problems.push_back(path + ": " + std::strerror(errno));
  }
  return problems;
}

}  // namespace tovrel::init

#pragma once
// The order in which the init loads the image's modules. modules.load lists them each after the
// modules it needs; any order that keeps those needs is as safe, so the init puts first what
// the root file system is likely to wait for: drivers of the devices present, and the module of
// the root's file system type once it is known. The rest follows in list order.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/modinfo.h"

namespace tovrel::init {

struct LoadItem {
  std::string path;
  std::string name;                 // module_name_of_path(path)
  std::optional<ModuleInfo> info;   // nothing when the file's .modinfo could not be read
};

class LoadOrder {
 public:
  // A module comes after the modules named by its depends= and the providers of its "pre:"
  // soft dependencies, and before the providers of its "post:" ones, as far as the list agrees:
  // a need that the list orders the other way round is left to the list. A module without
  // .modinfo comes after everything listed before it.
  explicit LoadOrder(std::vector<LoadItem> items);

  // Marks the modules whose aliases match a device's modalias, as the kernel writes it in
  // sysfs and uevents ("pci:v00001AF4d00001001sv..."). CPU feature aliases are ignored: they
  // pick faster variants of code that has a fallback, which no device waits for.
  void add_device(std::string_view modalias);

  // Marks the modules that provide file system `type`: by name, or by an alias "fs-<type>".
  void add_fs_type(std::string_view type);

  // The next module to load: the first in list order among the marked ones not yet loaded and
  // what they need; else the first not yet loaded. Nothing when all are done.
  std::optional<size_t> next() const;

  // Records that module `index` was loaded or failed; either way, it no longer holds others up.
  void mark_done(size_t index);

  const LoadItem& item(size_t index) const { return items_[index]; }
  size_t size() const { return items_.size(); }

 private:
  void mark_matching(std::string_view prefix, std::string_view text);

  std::vector<LoadItem> items_;
  std::vector<std::vector<size_t>> before_;  // for each module, the earlier ones it waits for
  std::vector<bool> done_, wanted_;
  // Alias patterns by the text before their first ':' ("pci", "virtio"), with the module that
  // has each; patterns whose prefix holds a wildcard are kept under "*".
  std::map<std::string, std::vector<std::pair<std::string, size_t>>, std::less<>> aliases_;
};

// The modules that a blacklist keeps from loading: those it names, except any that a module
// which does load needs (depends=), directly or through others.
std::vector<bool> kept_out_by_blacklist(const std::vector<LoadItem>& items, const std::set<std::string>& blacklist);

}  // namespace tovrel::init

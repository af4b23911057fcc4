#pragma once
// Which of the image's modules the init loads, and in which order. It loads what the machine asks
// for: the drivers whose aliases match the devices present, the module of the root's file system
// type once it is known, and the modules named for loading whatever the hardware; each with what
// it needs and its soft dependencies. The rest is left to the real system, whose udev loads what
// it finds a use for. modules.load lists the modules each after the modules it needs; any order
// that keeps those needs is as safe, so among the wanted ones list order holds.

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

// sysfs shows an attribute in one page.
inline constexpr size_t kMaxModalias = 4096;

class LoadOrder {
 public:
  // A module comes after the modules named by its depends= and the providers of its "pre:"
  // soft dependencies, and before the providers of its "post:" ones, as far as the list agrees:
  // a need that the list orders the other way round is left to the list. A module without
  // .modinfo comes after everything listed before it.
  explicit LoadOrder(std::vector<LoadItem> items);

  // Wants the modules whose aliases match a device's modalias, as the kernel writes it in sysfs
  // and uevents ("pci:v00001AF4d00001001sv...", matched as fnmatch(3) shell patterns, as
  // modprobe does). CPU feature aliases are ignored: they pick faster variants of code that has
  // a fallback, which no device waits for. A modalias longer than kMaxModalias (more than sysfs
  // shows of an attribute), or with a control character in it, is no device's: it is ignored.
  void add_device(std::string_view modalias);

  // Wants the modules that provide file system `type`: by name, or by an alias "fs-<type>".
  // "*" wants every file system module, for a root whose type nothing names.
  void add_fs_type(std::string_view type);

  // Wants module `name` (as the kernel names it, '-' or '_'), hardware or not, and keeps
  // wanting it through drop_unnamed(). False when the list has no such module.
  bool add_module(std::string_view name);

  // Wants no more of what devices and file system types asked for: only the modules that
  // add_module named, and what they need, are still to load.
  void drop_unnamed();

  // The next module to load: the first in list order among the wanted ones not yet loaded and
  // what they need. Nothing when no wanted module is left, though others may be.
  std::optional<size_t> next() const;


  // Records that module `index` was loaded or failed; either way, it no longer holds others up.
  void mark_done(size_t index);

  bool done(size_t index) const { return done_[index]; }
  // Whether every module is wanted or done already: no device can ask for more.
  bool all_wanted() const;
  const LoadItem& item(size_t index) const { return items_[index]; }
  size_t size() const { return items_.size(); }

 private:
  void mark_matching(std::string_view prefix, std::string_view text);
  void want(size_t index, bool named);

  std::vector<LoadItem> items_;
  std::vector<std::vector<size_t>> before_;  // for each module, the earlier ones it waits for
  std::vector<std::vector<size_t>> with_;    // for each module, what loads with it: needs and soft dependencies
  std::vector<bool> done_, wanted_, named_;
  // Alias patterns by the text before their first ':' ("pci", "virtio"), with the module that
  // has each; patterns whose prefix holds a wildcard are kept under "*".
  std::map<std::string, std::vector<std::pair<std::string, size_t>>, std::less<>> aliases_;
};

// The modules that a blacklist keeps from loading: those it names, except any that a module
// which does load needs (depends=), directly or through others.
std::vector<bool> kept_out_by_blacklist(const std::vector<LoadItem>& items, const std::set<std::string>& blacklist);

}  // namespace tovrel::init

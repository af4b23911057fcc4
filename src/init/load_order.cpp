/*
 * Decides which modules of a list to load, and in what order, as devices, file system types and
 * names ask for them. The constructor links list positions in two ways: before_ holds what must be
 * done first, with_ what is to be loaded along. The add_ methods mark modules as wanted, want
 * spreads the mark over with_, and next picks a module whose needs are done. next changes nothing,
 * so it gives the same index until mark_done is called for it or something earlier is wanted.
 */
#include "init/load_order.h"

#include <fnmatch.h>

#include <algorithm>
#include <unordered_map>

namespace tovrel::init {
namespace {

constexpr std::string_view kWildcards = "*?[";

// Without a colon the whole text is the prefix: "pci:v1*" gives "pci", "fs-ext4" gives itself.
std::string_view prefix_of(std::string_view text) { return text.substr(0, text.find(':')); }

bool matches(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

// The vectors take their size from items_, not from the parameter, which has been moved from by
// then. Members are built in the order the class declares them, so items_ has to stay declared
// ahead of them.
LoadOrder::LoadOrder(std::vector<LoadItem> items)
    : items_(std::move(items)),
      before_(items_.size()),
      with_(items_.size()),
      done_(items_.size()),
      wanted_(items_.size()),
      named_(items_.size()) {
  std::unordered_map<std::string, size_t> by_name;
  for (size_t i = 0; i < items_.size(); ++i) {
    // emplace keeps the first entry, so a dependency on a name listed twice means the earlier
    // position.
    by_name.emplace(items_[i].name, i);
    if (!items_[i].info) continue;
    for (const auto& alias : items_[i].info->aliases) {
      const std::string_view prefix = prefix_of(alias);
      // A wildcard in the prefix itself could match many prefixes, so such an alias goes into the
      // "*" bucket, which the lookups search besides the exact one.
      const bool wild = prefix.find_first_of(kWildcards) != std::string_view::npos;
      aliases_[wild ? "*" : std::string(prefix)].emplace_back(alias, i);
    }
  }
  // The modules that a soft dependency names: a module of that name, else every module with a
  // matching alias.
  auto providers = [&](const std::string& name) {
    if (const auto it = by_name.find(module_name_of_path(name)); it != by_name.end()) return std::vector{it->second};
    std::vector<size_t> found;
    for (const std::string_view bucket : {prefix_of(name), std::string_view("*")}) {
      const auto it = aliases_.find(bucket);
      if (it == aliases_.end()) continue;
      for (const auto& [pattern, index] : it->second) {
        if (matches(pattern, name)) found.push_back(index);
      }
    }
    return found;
  };
  // Only needs that point back in the list count: the list already orders every need it knows,
  // and keeping to it rules out cycles.
  auto need = [&](size_t first, size_t then) {
    if (first < then) before_[then].push_back(first);
  };
  // What a module needs loads with it whichever way the list orders the two.
  auto with = [&](size_t module, size_t other) {
    if (module != other) with_[module].push_back(other);
  };
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& info = items_[i].info;
    if (!info) {
      // With no information on what this module needs, it waits for everything listed ahead of it.
      // These links are not in with_, but next follows them all the same and so hands out the
      // earlier modules first, wanted or not.
      for (size_t j = 0; j < i; ++j) before_[i].push_back(j);
      continue;
    }
    for (const auto& dep : info->depends) {
      if (const auto it = by_name.find(module_name_of_path(dep)); it != by_name.end()) {
        need(it->second, i);
        with(i, it->second);
      }
    }
    for (const auto& soft : info->soft_pre) {
      for (size_t j : providers(soft)) {
        need(j, i);
        with(i, j);
      }
    }
    // The reverse of soft_pre in order only: module i goes first, yet wanting i still brings j
    // along.
    for (const auto& soft : info->soft_post) {
      for (size_t j : providers(soft)) {
        need(i, j);
        with(i, j);
      }
    }
  }
}

void LoadOrder::mark_matching(std::string_view prefix, std::string_view text) {
  for (const std::string_view bucket : {prefix, std::string_view("*")}) {
    const auto it = aliases_.find(bucket);
    if (it == aliases_.end()) continue;
    for (const auto& [pattern, index] : it->second) {
      if (!wanted_[index] && !done_[index] && matches(pattern, text)) want(index, false);
    }
  }
}

// Marks a module and, through with_, everything that loads with it. `named` marks what was asked
// for by name, which drop_unnamed spares.
void LoadOrder::want(size_t index, bool named) {
  std::vector<size_t> stack{index};
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    // A module is gone through again only when its mark rises from wanted to named, so that what
    // it needs becomes named too. That makes two passes at most, which also ends cycles in with_.
    if (wanted_[i] && (named_[i] || !named)) continue;
    wanted_[i] = true;
    named_[i] = named_[i] || named;
    for (size_t j : with_[i]) stack.push_back(j);
  }
}

// A module already done counts as wanted, so true means that no further request could add
// anything.
bool LoadOrder::all_wanted() const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!wanted_[i] && !done_[i]) return false;
  }
  return true;
}

// Modules wanted only through a device or file system type lose their mark, though next still
// gives one out if a named module needs it first.
void LoadOrder::drop_unnamed() {
  for (size_t i = 0; i < items_.size(); ++i) wanted_[i] = named_[i];
}

void LoadOrder::add_device(std::string_view modalias) {
  if (modalias.empty() || modalias.size() > kMaxModalias) return;
  // The cast keeps bytes from 0x80 up from turning negative, and so being refused, where char is
  // signed.
  if (std::any_of(modalias.begin(), modalias.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return;
  const std::string_view prefix = prefix_of(modalias);
  // Returns ahead of the lookup, so not even an alias from the "*" bucket can match a CPU's
  // modalias.
  if (prefix == "cpu") return;
  mark_matching(prefix, modalias);
}

void LoadOrder::add_fs_type(std::string_view type) {
  if (type.empty()) return;
  if (type == "*") {
    // The aliases are bucketed by their full prefix, "fs-ext4" and the like, so finding them all
    // means walking every bucket.
    for (const auto& [bucket, patterns] : aliases_) {
      for (const auto& [pattern, index] : patterns) {
        if (pattern.starts_with("fs-")) want(index, false);
      }
    }
    return;
  }
  const std::string name = module_name_of_path(type);
  // Matched by module name as well, for a file system whose module carries no "fs-" alias.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].name == name) want(i, false);
  }
  mark_matching("fs-" + std::string(type), "fs-" + std::string(type));
}

// The result says whether the list has the module, and is true for one already done as well.
bool LoadOrder::add_module(std::string_view name) {
  const std::string plain = module_name_of_path(name);
  bool found = false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].name != plain) continue;
    want(i, true);
    found = true;
  }
  return found;
}


std::optional<size_t> LoadOrder::next() const {
  // Every need points back in the list, so the first module of a set that holds all it needs
  // has nothing left to wait for.
  std::vector<bool> pulled(items_.size());
  std::vector<size_t> stack;
  // Starts from the wanted modules and follows before_ to whatever is not done yet. If only module
  // 2 is wanted and it needs 0, the set is {2, 0} and 0 is returned; once 0 is done, the next call
  // returns 2. With nothing wanted left to do, the result is empty.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (wanted_[i] && !done_[i]) stack.push_back(i);
  }
  std::optional<size_t> first;
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    if (pulled[i]) continue;
    pulled[i] = true;
    if (!first || i < *first) first = i;
    for (size_t j : before_[i]) {
      if (!done_[j] && !pulled[j]) stack.push_back(j);
    }
  }
  return first;
}

void LoadOrder::mark_done(size_t index) { done_[index] = true; }

// A blacklisted module stays out unless a module that does load depends on it. If a depends on b
// and b on c, with b and c blacklisted, loading a lets both back in; without a in the list, both
// stay out. Soft dependencies do not count.
std::vector<bool> kept_out_by_blacklist(const std::vector<LoadItem>& items, const std::set<std::string>& blacklist) {
  std::vector<bool> out(items.size());
  if (blacklist.empty()) return out;
  std::unordered_map<std::string, size_t> by_name;
  std::vector<size_t> loading;
  for (size_t i = 0; i < items.size(); ++i) {
    by_name.emplace(items[i].name, i);
    out[i] = blacklist.contains(items[i].name);
    if (!out[i]) loading.push_back(i);
  }
  while (!loading.empty()) {
    const size_t i = loading.back();
    loading.pop_back();
    if (!items[i].info) continue;
    for (const auto& dep : items[i].info->depends) {
      const auto it = by_name.find(dep);
      if (it == by_name.end() || !out[it->second]) continue;
      // Cleared before the push, so each module is let back in once and a dependency cycle cannot
      // keep the loop going.
      out[it->second] = false;
      loading.push_back(it->second);
    }
  }
  return out;
}

}  // namespace tovrel::init

/*
 * Parses the ip= parameters of the kernel command line into a list of interface settings, with the
 * IPv4 and host name helpers this needs. parse_network_options takes the parameters in order and
 * hands each value to parse_ip_value, which splits it at the colons, settles on DHCP or static and
 * checks the fields. The answer is a config, an error text, or neither for off and none, which
 * clears the interfaces gathered so far. A malformed parameter costs only itself and a warning.
 */
#include "init/ip_config.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>

#include "formats/kernel_cmdline.h"
#include "formats/text.h"

namespace tovrel::init {
namespace {

// The kernel's own limit for a host name, and its fields of ip=.
constexpr size_t kMaxHostname = 64;
constexpr size_t kMaxFields = 10;

// Gives at least one field: an empty text is one empty field, "a::b" is three, and a trailing
// colon adds an empty last one.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    text.remove_prefix(colon + 1);
  }
}

// IFNAMSIZ counts the closing null, so at most 15 characters pass.
bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f;
  });
}

enum class Autoconf { Unset, Off, Dhcp, Rarp, Unknown };

// Unset and Unknown are kept apart because an empty field lets <client> decide, while an unknown
// word is an error, or in a value of one field the sign that it is no short form.
Autoconf parse_autoconf(std::string_view text) {
  if (text.empty()) return Autoconf::Unset;
  if (text == "off" || text == "none") return Autoconf::Off;
  if (text == "on" || text == "any" || text == "dhcp" || text == "bootp" || text == "both") return Autoconf::Dhcp;
  if (text == "rarp") return Autoconf::Rarp;
  return Autoconf::Unknown;
}

}  // namespace

// An empty name passes, and parse_ip_value relies on that for a hostname field left empty.
bool valid_hostname(std::string_view name) {
  if (name.size() > kMaxHostname) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  // inet_pton takes exactly four decimal parts, each up to 255, and nothing else.
  if (text.empty() || text.size() > 15) return std::nullopt;
  // inet_pton needs a closing null, which a string_view does not promise.
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string ipv4_text(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<int> netmask_prefix(Ipv4 netmask) {
  const Ipv4 inverted = ~netmask;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return __builtin_popcount(netmask);
}

Ipv4 class_netmask(Ipv4 address) {
  if ((address >> 31) == 0) return 0xff000000;
  if ((address >> 30) == 2) return 0xffff0000;
  return 0xffffff00;
}

IpParse parse_ip_value(std::string_view value) {
  if (value == "off" || value == "none") return {};
  const auto fields = split_colons(value);
  if (fields.size() > kMaxFields) {
    return {std::nullopt, std::to_string(fields.size()) + " fields, at most " + std::to_string(kMaxFields)};
  }
  // Fields left off the end read as empty, so the code below need not know how many were given.
  const auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };
  IpConfig config;
  // The short forms are <autoconf> alone.
  const bool short_form = fields.size() == 1 && !value.empty() && parse_autoconf(value) != Autoconf::Unknown;
  const Autoconf autoconf = short_form ? parse_autoconf(value) : parse_autoconf(field(6));
  if (autoconf == Autoconf::Unknown) {
    return {std::nullopt, "unknown autoconfiguration '" + std::string(field(6)) +
                              "' (off, none, on, any, dhcp, bootp or both)"};
  }
  if (autoconf == Autoconf::Rarp) return {std::nullopt, "RARP is not supported (dhcp or a static address)"};
  if (!short_form) {
    // Each address field: empty, or a dotted quad.
    static constexpr std::pair<size_t, const char*> kAddressFields[] = {
        {0, "client"}, {1, "server"}, {2, "gateway"}, {3, "netmask"}, {7, "dns0"}, {8, "dns1"}, {9, "ntp0"}};
    std::optional<Ipv4> addresses[kMaxFields];
    for (const auto& [i, what] : kAddressFields) {
      if (field(i).empty()) continue;
      addresses[i] = parse_ipv4(field(i));
      if (!addresses[i]) {
        return {std::nullopt, std::string(what) + " address '" + std::string(field(i)) + "' is not a dotted quad"};
      }
    }
    config.client = addresses[0];
    config.gateway = addresses[2];
    config.netmask = addresses[3];
    for (const size_t i : {7, 8}) {
      if (addresses[i]) config.dns.push_back(*addresses[i]);
    }
    if (config.netmask && !netmask_prefix(*config.netmask)) {
      return {std::nullopt, "netmask " + ipv4_text(*config.netmask) + " is not contiguous"};
    }
    if (!valid_hostname(field(4))) return {std::nullopt, "hostname '" + std::string(field(4)) + "' is not a host name"};
    config.hostname = field(4);
    if (field(5) != "any" && !field(5).empty()) {
      if (!valid_device_name(field(5))) {
        return {std::nullopt, "device '" + std::string(field(5)) + "' is not an interface name"};
      }
      config.device = field(5);
    }
  }
  // An explicit dhcp wins over a given <client>, which stays in the config beside it.
  config.dhcp = autoconf == Autoconf::Dhcp || (autoconf == Autoconf::Unset && !config.client);
  // Past this check a static config has a client, which the class netmask on the next line
  // dereferences.
  if (!config.dhcp && !config.client) return {std::nullopt, "a static address needs <client>"};
  if (!config.dhcp && !config.netmask) config.netmask = class_netmask(*config.client);
  return {std::move(config), ""};
}

NetworkOptions parse_network_options(std::string_view cmdline) {
  NetworkOptions options;
  for (const auto& [name, value] : split_kernel_cmdline(cmdline)) {
    if (name != "ip") continue;
    const std::string shown = value ? "ip=" + *value : "ip";
    if (!value) {
      options.warnings.push_back("ignoring ip: no value");
      continue;
    }
    IpParse parsed = parse_ip_value(*value);
    if (!parsed.error.empty()) {
      options.warnings.push_back("ignoring " + shown + ": " + parsed.error);
      continue;
    }
    // Set before the off case is handled, so that ip=off counts as given too.
    options.given = true;
    if (!parsed.config) {
      // This also resets the check for duplicates: after ip=off, a device named earlier can be
      // configured anew.
      options.interfaces.clear();
      continue;
    }
    parsed.config->text = shown;
    // The device texts are compared as they are, and an empty one equals only another empty one.
    // "ip=dhcp" and "ip=:::::eth0:dhcp" are therefore both kept, while a second "ip=dhcp" is
    // dropped.
    const auto same = std::find_if(options.interfaces.begin(), options.interfaces.end(),
                                   [&](const IpConfig& other) { return other.device == parsed.config->device; });
    if (same != options.interfaces.end()) {
      const std::string device = same->device.empty() ? "any interface" : same->device;
      options.warnings.push_back("ignoring " + shown + ": " + same->text + " came first for " + device);
      continue;
    }
    options.interfaces.push_back(std::move(*parsed.config));
  }
  return options;
}

}  // namespace tovrel::init

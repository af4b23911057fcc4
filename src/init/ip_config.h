#pragma once
// The network the kernel command line asks of the init: ip=, as the kernel's own ip= reads it,
// one parameter per interface.
//
//   ip=<client>:<server>:<gateway>:<netmask>:<hostname>:<device>:<autoconf>:<dns0>:<dns1>[:<ntp0>]
//   ip=dhcp | on | any | bootp | both   DHCP on every interface that has a link
//   ip=off | none                       no network
//
// Any field may be empty. <autoconf> is off or none (the addresses given), or dhcp, on, any,
// bootp or both (DHCP; a BOOTP server is asked the DHCP way); empty, it is static when
// <client> is given and DHCP otherwise. rarp is not supported. <device> empty or "any" means
// every interface but lo: the first one to answer DHCP, or the first with a link for a static
// address. <server> (the NFS root's) and <ntp0> are read and not used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::init {

// An IPv4 address in host byte order.
using Ipv4 = uint32_t;

// Dotted quad only ("10.0.2.15"): nothing for anything else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string ipv4_text(Ipv4 address);
// The prefix length of a contiguous netmask; nothing for one with holes.
std::optional<int> netmask_prefix(Ipv4 netmask);
// The kernel's netmask for an address without one: by its class (A /8, B /16, C /24).
Ipv4 class_netmask(Ipv4 address);
// Letters, digits, '-' and '.', at most 64 of them (the kernel's limit).
bool valid_hostname(std::string_view name);

struct IpConfig {
  std::string text;    // the parameter as given ("ip=..."), for messages
  std::string device;  // empty: any interface but lo
  bool dhcp = false;
  // Static settings, and what DHCP does not override when given.
  std::optional<Ipv4> client;
  std::optional<Ipv4> gateway;
  std::optional<Ipv4> netmask;
  std::string hostname;
  std::vector<Ipv4> dns;
};

struct NetworkOptions {
  bool given = false;  // an ip= that parsed, off included: the image's default does not apply
  std::vector<IpConfig> interfaces;
  std::vector<std::string> warnings;  // parameters that were skipped, and why
};

// One ip= value; an error text (without the parameter) when it is malformed.
struct IpParse {
  std::optional<IpConfig> config;  // nothing for off/none
  std::string error;               // non-empty when the value was skipped
};
IpParse parse_ip_value(std::string_view value);

// Every ip= of a command line, in order. ip=off or ip=none drops those before it. A malformed
// one is skipped with a warning naming it, as is a second one for the same device.
NetworkOptions parse_network_options(std::string_view cmdline);

}  // namespace tovrel::init

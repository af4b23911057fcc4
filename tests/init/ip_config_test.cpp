/*
 * Checks how ip= parameters on the kernel command line turn into interface configurations and
 * warnings, and how netmasks turn into prefix lengths. The two describe() overloads flatten a
 * parsed result into one line of text, so a table row states in a single string what was accepted,
 * what was refused and in which order. The table sends whole command lines through
 * parse_network_options(), while the prefix test calls parse_ip_value() directly on cut-off
 * values. No state passes from one case to the next.
 */
#include "init/ip_config.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// Optional parts appear in the text only when set, so an expected string without " gw=" also
// asserts that no gateway was taken. An empty device reads as "any", and that is how
// ip=:::::any:dhcp is expected to come out. The server address has no place in the text: the table
// shows just that a malformed one is refused.
std::string describe(const IpConfig& c) {
  std::string out = (c.device.empty() ? std::string("any") : c.device) + (c.dhcp ? " dhcp" : " static");
  if (c.client) out += " client=" + ipv4_text(*c.client);
  if (c.netmask) out += " mask=" + ipv4_text(*c.netmask);
  if (c.gateway) out += " gw=" + ipv4_text(*c.gateway);
  if (!c.hostname.empty()) out += " host=" + c.hostname;
  for (const Ipv4 dns : c.dns) out += " dns=" + ipv4_text(dns);
  return out;
}

// Keeps `given` apart from the interface list because they differ: ip=off is "given" with no
// interface, while a command line whose one ip= is malformed stays "none" and carries a warning.
std::string describe(const NetworkOptions& o) {
  std::string out = o.given ? "given" : "none";
  for (const auto& c : o.interfaces) out += " [" + describe(c) + "]";
  // Warnings follow the interfaces whatever their order on the command line, since they sit in a
  // list of their own: "ip=10.0.2 ip=dhcp" reads as the DHCP interface first, then the note on the
  // earlier parameter.
  for (const auto& w : o.warnings) out += " warning:" + w;
  return out;
}

TEST(ParseNetworkOptions, Table) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "none"},
      {"root=/dev/vda quiet", "none"},
      // The short forms.
      {"ip=dhcp", "given [any dhcp]"},
      {"ip=on", "given [any dhcp]"},
      {"ip=any", "given [any dhcp]"},
      {"ip=bootp", "given [any dhcp]"},
      {"ip=off", "given"},
      {"ip=none", "given"},
      // The full form, as the boot tests give it, and with every field.
      {"ip=10.0.2.15::10.0.2.2:255.255.255.0:tovrel:eth0:off",
       "given [eth0 static client=10.0.2.15 mask=255.255.255.0 gw=10.0.2.2 host=tovrel]"},
      {"ip=192.168.1.5:192.168.1.1:192.168.1.1:255.255.0.0:box.example:enp1s0:none:1.1.1.1:9.9.9.9:10.0.0.1",
       "given [enp1s0 static client=192.168.1.5 mask=255.255.0.0 gw=192.168.1.1 host=box.example dns=1.1.1.1 "
       "dns=9.9.9.9]"},
      {"ip=:::::eth1:dhcp", "given [eth1 dhcp]"},
      {"ip=:::::any:dhcp", "given [any dhcp]"},
      {"ip=::::myhost::dhcp:8.8.8.8", "given [any dhcp host=myhost dns=8.8.8.8]"},
      // <autoconf> empty: static with a client address, DHCP without; the netmask by class.
      {"ip=10.1.2.3", "given [any static client=10.1.2.3 mask=255.0.0.0]"},
      {"ip=172.16.0.9:::::eth0", "given [eth0 static client=172.16.0.9 mask=255.255.0.0]"},
      {"ip=192.168.7.7::::::off", "given [any static client=192.168.7.7 mask=255.255.255.0]"},
      {"ip=:::::eth0", "given [eth0 dhcp]"},
      // DHCP with addresses given keeps them over the lease's.
      {"ip=::10.0.0.1:255.255.255.0::eth0:dhcp", "given [eth0 dhcp mask=255.255.255.0 gw=10.0.0.1]"},
      // One per interface, in order; off drops those before it; the first for a device wins.
      {"ip=:::::eth0:dhcp ip=10.0.3.15::::h:eth1:off",
       "given [eth0 dhcp] [eth1 static client=10.0.3.15 mask=255.0.0.0 host=h]"},
      {"ip=dhcp ip=off", "given"},
      {"ip=off ip=:::::eth0:dhcp", "given [eth0 dhcp]"},
      {"ip=:::::eth0:dhcp ip=10.0.0.9:::::eth0:off",
       "given [eth0 dhcp] warning:ignoring ip=10.0.0.9:::::eth0:off: ip=:::::eth0:dhcp came first for eth0"},
      {"ip=dhcp ip=on", "given [any dhcp] warning:ignoring ip=on: ip=dhcp came first for any interface"},
      // Malformed: skipped with a note naming them, the others kept.
      {"ip", "none warning:ignoring ip: no value"},
      {"ip=", "given [any dhcp]"},  // as the kernel: every field empty
      {"ip=rarp", "none warning:ignoring ip=rarp: RARP is not supported (dhcp or a static address)"},
      {"ip=dchp", "none warning:ignoring ip=dchp: client address 'dchp' is not a dotted quad"},
      {"ip=:::::eth0:maybe",
       "none warning:ignoring ip=:::::eth0:maybe: unknown autoconfiguration 'maybe' (off, none, on, any, dhcp, bootp "
       "or both)"},
      {"ip=10.0.2.256::::::off", "none warning:ignoring ip=10.0.2.256::::::off: client address '10.0.2.256' is not a "
                                 "dotted quad"},
      {"ip=10.0.2 ip=dhcp", "given [any dhcp] warning:ignoring ip=10.0.2: client address '10.0.2' is not a dotted quad"},
      {"ip=010.0.2.15", "none warning:ignoring ip=010.0.2.15: client address '010.0.2.15' is not a dotted quad"},
      {"ip=10.0.2.15:::255.0.255.0:::off",
       "none warning:ignoring ip=10.0.2.15:::255.0.255.0:::off: netmask 255.0.255.0 is not contiguous"},
      {"ip=::::::off", "none warning:ignoring ip=::::::off: a static address needs <client>"},
      {"ip=:x::::::", "none warning:ignoring ip=:x::::::: server address 'x' is not a dotted quad"},
      {"ip=:::::eth0:dhcp:1.2.3", "none warning:ignoring ip=:::::eth0:dhcp:1.2.3: dns0 address '1.2.3' is not a "
                                  "dotted quad"},
      {"ip=::::::dhcp:::::", "none warning:ignoring ip=::::::dhcp:::::: 12 fields, at most 10"},
      {"ip=:::::../eth0:dhcp", "none warning:ignoring ip=:::::../eth0:dhcp: device '../eth0' is not an interface name"},
      {"ip=:::::averyveryverylongname:dhcp",
       "none warning:ignoring ip=:::::averyveryverylongname:dhcp: device 'averyveryverylongname' is not an interface "
       "name"},
      {"ip=::::bad/host::dhcp", "none warning:ignoring ip=::::bad/host::dhcp: hostname 'bad/host' is not a host name"},
      {"\"ip=::::a b::dhcp\"", "none warning:ignoring ip=::::a b::dhcp: hostname 'a b' is not a host name"},
  };
  for (const auto& [cmdline, expected] : cases) {
    SCOPED_TRACE(cmdline);
    EXPECT_EQ(describe(parse_network_options(cmdline)), expected);
  }
}

// Every prefix of a long ip= parses or is refused with a note, and never reads beyond the value.
TEST(ParseNetworkOptions, EveryPrefixOfAFullValue) {
  // Ten fields, the most that are accepted, so the cuts fall inside and at the end of every field.
  // The loop takes in both the empty value and the full one.
  const std::string full = "192.168.1.5:192.168.1.1:192.168.1.1:255.255.255.0:host:eth0:off:1.1.1.1:9.9.9.9:1.2.3.4";
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    // The view ends at n but the characters after it are still there, so code that looked for a
    // terminator instead of the view's length would run on into the rest.
    const IpParse parsed = parse_ip_value(std::string_view(full).substr(0, n));
    // Exactly one of configuration and error must be present; both or neither fails. For n = 0 the
    // value is empty and parses, for n = 5 it is "192.1" and needs an error text.
    EXPECT_NE(parsed.config.has_value(), !parsed.error.empty());
  }
}

TEST(Ipv4, NetmaskPrefix) {
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"0.0.0.0", 0},          {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.254.0", 23},
      {"128.0.0.0", 1},        {"255.255.255.254", 31}, {"255.0.255.0", std::nullopt},
      {"0.0.0.255", std::nullopt}, {"255.255.255.253", std::nullopt},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    // The parsed address is dereferenced unchecked, so a new row must hold a well-formed dotted
    // quad.
    EXPECT_EQ(netmask_prefix(*parse_ipv4(text)), prefix);
  }
}

}  // namespace
}  // namespace tovrel::init

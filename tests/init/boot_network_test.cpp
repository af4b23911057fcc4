/*
 * Runs boot_network_options over a table that pairs a kernel command line with the image's own ip=
 * default, and compares the interface texts and the warnings as whole lists, so their number and
 * order count too.
 */
#include "init/boot_network.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

TEST(BootNetworkOptions, TheImageDecidesWhetherAndTheCommandLineHow) {
  const struct Case {
    const char* cmdline;
    // With nullopt the image was made without the network, so even a good ip= yields no interface
    // and only a warning. With a value, ip=off still leaves the list empty, and without a warning.
    std::optional<std::string> image_default;
    std::vector<std::string> texts;  // each interface's, as its messages name it
    std::vector<std::string> warnings;
  } cases[] = {
      {"root=/dev/vda", "dhcp", {"the image's ip=dhcp (no ip= given)"}, {}},
      {"root=/dev/vda ip=:::::eth1:dhcp", "dhcp", {"ip=:::::eth1:dhcp"}, {}},
      {"ip=off", "dhcp", {}, {}},
      // A malformed ip= is skipped, and as none was read the image's default holds.
      {"ip=10.0.2", "dhcp", {"the image's ip=dhcp (no ip= given)"},
       {"ignoring ip=10.0.2: client address '10.0.2' is not a dotted quad"}},
      {"", "bogus", {}, {"/etc/initramfs/network: ignoring ip=bogus: client address 'bogus' is not a dotted quad"}},
      {"root=/dev/vda", std::nullopt, {}, {}},
      {"ip=dhcp", std::nullopt, {},
       {"ignoring ip=: this image was made without the network (network = yes in tovrel.conf)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    const NetworkOptions options = boot_network_options(c.cmdline, c.image_default);
    std::vector<std::string> texts;
    for (const auto& config : options.interfaces) texts.push_back(config.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(options.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace tovrel::init

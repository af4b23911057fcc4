/*
 * Checks one yes-or-no decision, image_wants_efivarfs, over a table of command line options, host
 * firmware and resume settings. Configuration and plan are filled by hand, so nothing is detected.
 * A resume setting that names a device or none rules efivarfs out; auto counts like no setting.
 */
#include "stages/efivarfs_request.h"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// Which images carry efivarfs: those whose init may read HibernateLocation on an EFI machine.
TEST(EfivarfsRequest, OnlyImagesThatMayReadHibernateLocationOnEfi) {
  struct Case {
    const char* name;
    bool generic;      // --no-auto-root-modules
    bool no_defaults;  // --no-default-modules
    bool efi_host;
    std::optional<ResumeSetting> resume;
    bool wanted;
  };
  const ResumeSetting device{"UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2", "/etc/initramfs-tools/conf.d/resume"};
  const ResumeSetting none{"none", "/etc/initramfs-tools/conf.d/resume"};
  const ResumeSetting automatic{"auto", "/etc/initramfs-tools/initramfs.conf"};
  // A generic image is wanted even from a BIOS host, as it may boot on another machine, but
  // without default modules it is not. A detected image follows the host's firmware whatever the
  // defaults.
  const Case cases[] = {
      {"EfiHost", false, false, true, std::nullopt, true},
      {"EfiHostWithoutDefaults", false, true, true, std::nullopt, true},
      {"BiosHost", false, false, false, std::nullopt, false},
      {"EfiHostWithResumeDevice", false, false, true, device, false},
      {"EfiHostWithResumeNone", false, false, true, none, false},
      {"EfiHostWithResumeAuto", false, false, true, automatic, true},
      {"GenericOnABiosHost", true, false, false, std::nullopt, true},
      {"GenericWithoutDefaults", true, true, true, std::nullopt, false},
      {"GenericWithResumeDevice", true, false, true, device, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli;
    cli.no_auto_root_modules = c.generic;
    cli.no_default_modules = c.no_defaults;
    // The host root need not exist, since the answer rests on the options and the plan.
    const BuildConfig config{cli, "6.1", {}, Backend::Toybox, HostRoot("/nonexistent")};
    HostPlan plan;
    plan.efi_firmware = c.efi_host;
    plan.initramfs_tools_resume = c.resume;
    EXPECT_EQ(image_wants_efivarfs(config, plan), c.wanted);
  }
}

}  // namespace
}  // namespace tovrel

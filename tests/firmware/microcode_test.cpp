/*
 * Checks how the host's CPU selects the microcode that is packed into an uncompressed cpio archive
 * ahead of the image. Parsing is tested on text alone. The archive tests build a small host tree
 * in a temporary directory, point a config at it, and compare what the real cpio program unpacks
 * with the files expected. The last test runs whole builds and compares their bytes, so its hosts
 * and timestamp must stay equal except where microcode is concerned.
 */
#include "firmware/microcode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/driver.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempTree;

// Writes two processor blocks separated by a blank line. The second has another vendor and other
// numbers, so a parser that reads past the first block gives a visibly different result. The
// "model name" line is there because it starts like "model" but holds no model number.
std::string cpuinfo(std::string_view vendor, int family, int model, int stepping) {
  const std::string first = "processor\t: 0\nvendor_id\t: " + std::string(vendor) + "\ncpu family\t: " +
                            std::to_string(family) + "\nmodel\t\t: " + std::to_string(model) +
                            "\nmodel name\t: Some CPU 9000\nstepping\t: " + std::to_string(stepping) +
                            "\nmicrocode\t: 0x2006e05\nflags\t\t: fpu vme\n\n";
  return first + "processor\t: 1\nvendor_id\t: Other\ncpu family\t: 1\nmodel\t\t: 1\nstepping\t: 1\n\n";
}

TEST(ParseCpuinfo, FirstProcessorAndIntelFileName) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> vendor;
    std::string intel_name;
  };
  // Numbers are decimal in the text and two-digit lowercase hex in the name: family 6, model 85,
  // stepping 4 gives 06-55-04, and 15, 4, 10 gives 0f-04-0a. The name is computed for any vendor,
  // so the AMD row has one too.
  const Case cases[] = {
      {"Skylake server", cpuinfo("GenuineIntel", 6, 85, 4), "GenuineIntel", "06-55-04"},
      {"model above 0x7f", cpuinfo("GenuineIntel", 6, 143, 8), "GenuineIntel", "06-8f-08"},
      {"Pentium 4", cpuinfo("GenuineIntel", 15, 4, 10), "GenuineIntel", "0f-04-0a"},
      {"Zen 3", cpuinfo("AuthenticAMD", 25, 1, 1), "AuthenticAMD", "19-01-01"},
      // The first processor's block lacks its stepping: the next one's does not stand in for it.
      {"incomplete first block", "vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n\nstepping\t: 4\n",
       std::nullopt, ""},
      {"not a number", "vendor_id : GenuineIntel\ncpu family : 6\nmodel : 8x\nstepping : 4\n", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cpu = parse_cpuinfo(c.text);
    // Fatal on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(cpu.has_value(), c.vendor.has_value());
    if (!cpu) continue;
    EXPECT_EQ(cpu->vendor, *c.vendor);
    EXPECT_EQ(intel_microcode_name(*cpu), c.intel_name);
  }
}

// The vendors' files as their packages lay them out, each holding its own name.
void write_microcode(const TempTree& t, const std::string& host = "") {
  // `host` is prepended as it stands, so a non-empty one must end in a slash, as "microcode/"
  // does.
  const std::string firmware = host + "lib/firmware/";
  for (const char* name : {"06-55-04", "06-55-07", "06-8f-08"}) {
    // The closing semicolon marks where each file ends, so a concatenation shows which files went
    // in and in what order.
    t.write(firmware + "intel-ucode/" + name, std::string("intel ") + name + ";");
  }
  for (const char* name : {"microcode_amd.bin", "microcode_amd_fam17h.bin", "microcode_amd_fam19h.bin"}) {
    t.write(firmware + "amd-ucode/" + name, std::string("amd ") + name + ";");
  }
  // These two sit beside the real files and must stay out of the archive; their text would show up
  // in the compared contents.
  t.write(firmware + "amd-ucode/microcode_amd_fam17h.bin.asc", "not microcode");
  t.write(firmware + "intel-ucode/README", "not microcode");
}

BuildConfig config_for(const std::filesystem::path& root, bool detect) {
  BuildConfig config{Cli{}, "6.1.0", "/lib/modules/6.1.0", Backend::Toybox, HostRoot(root)};
  config.cli.no_default_modules = true;
  // `detect` is the inverse of this option. With detection off, the expected archive holds every
  // vendor's files even when the tree has a cpuinfo.
  config.cli.no_auto_root_modules = !detect;
  return config;
}

// The files an archive holds, as the real cpio program unpacks them; its listing beside them.
struct Unpacked {
  std::string listing;
  std::map<std::string, std::string> files;
};

// `name` becomes both an archive file and a directory in the tree, so two calls on one tree need
// different names. Failures use EXPECT because gtest's fatal ASSERT macros cannot be used in a
// function that returns a value.
Unpacked unpack(const TempTree& t, const std::string& name, const std::string& bytes) {
  const auto archive = t.write(name + ".cpio", bytes);
  const auto dir = t.mkdir(name);
  Unpacked out;
  const auto list = run_command({"cpio", "-it", "--quiet", "-I", archive.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  out.listing = list.out;
  const auto extract = run_command({"cpio", "-idm", "--quiet", "-I", archive.string()}, dir);
  EXPECT_EQ(extract.status, 0) << extract.err;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Keys are paths relative to the unpack directory, which match the archive's member names.
    // Directories are left out here and checked through the listing instead.
    if (e.is_regular_file()) out.files[std::filesystem::relative(e.path(), dir)] = read_file(e.path());
  }
  return out;
}

TEST(EarlyMicrocodeArchive, HoldsTheRightFilesConcatenated) {
  const std::string intel_all = "intel 06-55-04;intel 06-55-07;intel 06-8f-08;";
  const std::string amd_all = "amd microcode_amd.bin;amd microcode_amd_fam17h.bin;amd microcode_amd_fam19h.bin;";
  struct Case {
    const char* what;
    std::optional<std::string> cpuinfo;  // nothing: no /proc/cpuinfo
    bool detect;
    std::optional<std::string> intel, amd;  // the early archive's GenuineIntel.bin and AuthenticAMD.bin
  };
  // An Intel CPU gets the one file with its name: stepping 5 asks for 06-55-05, which is not in
  // the tree, so nothing is packed. An AMD CPU gets all the AMD files joined in name order.
  // Without detection or without cpuinfo, both vendors' files go in.
  const Case cases[] = {
      {"Intel host", cpuinfo("GenuineIntel", 6, 85, 4), true, "intel 06-55-04;", std::nullopt},
      {"Intel host, model above 0x7f", cpuinfo("GenuineIntel", 6, 143, 8), true, "intel 06-8f-08;", std::nullopt},
      {"Intel host without its file", cpuinfo("GenuineIntel", 6, 85, 5), true, std::nullopt, std::nullopt},
      {"AMD host", cpuinfo("AuthenticAMD", 25, 1, 1), true, std::nullopt, amd_all},
      {"another vendor", cpuinfo("HygonGenuine", 24, 0, 1), true, std::nullopt, std::nullopt},
      {"no detection", cpuinfo("GenuineIntel", 6, 85, 4), false, intel_all, amd_all},
      {"no /proc/cpuinfo", std::nullopt, true, intel_all, amd_all},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    write_microcode(t);
    if (c.cpuinfo) t.write("proc/cpuinfo", *c.cpuinfo);
    auto early = early_microcode_archive(config_for(t.root(), c.detect), 1700000000);
    ASSERT_OK(early);
    // With nothing to pack, the result is an empty string rather than an archive without members,
    // so there is nothing for cpio to unpack.
    if (!c.intel && !c.amd) {
      EXPECT_EQ(*early, "");
      continue;
    }
    EXPECT_EQ(early->size() % 512, 0u);
    const Unpacked got = unpack(t, "early" + std::to_string(n++), *early);
    // The comparison depends on order: each directory comes before its contents, since the kernel
    // does not create missing parents when it unpacks, and AMD comes before Intel.
    std::string listing = "kernel\nkernel/x86\nkernel/x86/microcode\n";
    std::map<std::string, std::string> files;
    if (c.amd) {
      listing += "kernel/x86/microcode/AuthenticAMD.bin\n";
      files["kernel/x86/microcode/AuthenticAMD.bin"] = *c.amd;
    }
    if (c.intel) {
      listing += "kernel/x86/microcode/GenuineIntel.bin\n";
      files["kernel/x86/microcode/GenuineIntel.bin"] = *c.intel;
    }
    EXPECT_EQ(got.listing, listing);
    EXPECT_EQ(got.files, files);
  }
}

TEST(EarlyMicrocodeArchive, FollowsLinksWithinTheHostRoot) {
  TempTree t;
  t.write("lib/firmware/intel-ucode.real/06-55-04", "linked;");
  // The target is absolute, so it exists only if it is resolved against the temporary root instead
  // of the real one. The second link points to nothing, and must neither fail the call nor add to
  // the file.
  t.symlink("lib/firmware/intel-ucode/06-55-04", "/lib/firmware/intel-ucode.real/06-55-04");
  t.symlink("lib/firmware/intel-ucode/06-55-07", "/lib/firmware/intel-ucode.real/gone");
  auto early = early_microcode_archive(config_for(t.root(), false), 0);
  ASSERT_OK(early);
  const Unpacked got = unpack(t, "early", *early);
  EXPECT_EQ(got.files, (std::map<std::string, std::string>{{"kernel/x86/microcode/GenuineIntel.bin", "linked;"}}));
}

// Runs the whole build in `dir` and returns the image's bytes.
std::string build_in(const std::filesystem::path& dir, const BuildConfig& config, uint32_t mtime) {
  std::filesystem::create_directories(dir);
  const auto previous = std::filesystem::current_path();
  // The image is written to the working directory, which is shared by the whole process, so it is
  // changed just for the build and put back before the result is checked.
  std::filesystem::current_path(dir);
  auto name = build_image(config, mtime, std::cerr);
  std::filesystem::current_path(previous);
  EXPECT_TRUE(name) << name.error().chain();
  return name ? read_file(dir / *name) : "";
}

// The early archive goes in front of the image it would otherwise be, which stays byte for byte
// as it was; `microcode = no` and a host without microcode both give that image alone.
TEST(EarlyMicrocodeArchive, GoesInFrontOfAnUnchangedImage) {
  TempTree t;
  t.write("userland/bin/toybox", "toybox\n", 0755);
  t.mkdir("backends");
  const auto tar = run_command({"tar", "-cJf", t.path("backends/toybox.tar.xz").string(), "-C",
                                t.path("userland").string(), "bin"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  // Both hosts get the same init and modules; firmware is then added to one alone, so any other
  // difference between their images is an error.
  for (const char* host : {"plain", "microcode"}) {
    t.write(std::string(host) + "/usr/share/tovrel/init", "#!/bin/init\n", 0755);
    t.write(std::string(host) + "/lib/modules/6.1.0/modules.dep", "");
  }
  write_microcode(t, "microcode/");

  constexpr uint32_t kMtime = 1700000000;
  const auto with_backends = [&](BuildConfig config) {
    config.backend_dir = t.path("backends");
    return config;
  };
  // The baseline for the two comparisons below. All builds share one mtime, as a different
  // timestamp could change the bytes.
  const std::string plain = build_in(t.path("out/plain"), with_backends(config_for(t.path("plain"), false)), kMtime);
  ASSERT_EQ(plain.substr(0, 4), "\x28\xb5\x2f\xfd");  // a zstd frame from the first byte

  BuildConfig refused = with_backends(config_for(t.path("microcode"), false));
  refused.microcode = false;
  EXPECT_EQ(build_in(t.path("out/refused"), refused, kMtime), plain);

  const BuildConfig with = with_backends(config_for(t.path("microcode"), false));
  auto early = early_microcode_archive(with, kMtime);
  ASSERT_OK(early);
  // An empty archive would let the last comparison pass without showing that anything was put in
  // front.
  ASSERT_FALSE(early->empty());
  EXPECT_EQ(build_in(t.path("out/with"), with, kMtime), *early + plain);
}

}  // namespace
}  // namespace tovrel

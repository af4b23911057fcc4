/*
 * Tests the two steps that turn a record of hibernation into a resume= option. The first table
 * feeds the raw bytes of an EFI variable to parse_hibernate_location and expects a swap UUID with
 * an offset, or nothing. The second hands resume_command_line the kernel's command line, the text
 * of the image's resume file and such a location, and compares the whole line that comes out.
 */
#include "init/resume_source.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// efivarfs's bytes of a variable: the attributes (non-volatile, boot and runtime access), then the data.
std::string efi_variable(std::string_view data) { return std::string("\x07\0\0\0", 4) + std::string(data); }

std::string utf16(std::string_view ascii) {
  std::string wide;
  // The braces append two chars as a list, so "ab" becomes the bytes 61 00 62 00 (little-endian
  // UTF-16). Appending a C string would stop at its NUL. This widening is right for ASCII only.
  for (const char c : ascii) wide += {c, '\0'};
  return wide;
}

constexpr const char* kSwapUuid = "6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2";
// As systemd 257 writes it when it hibernates to a swap partition.
const std::string kWritten = std::string("{\"uuid\":\"") + kSwapUuid +
                             "\",\"offset\":0,\"kernelVersion\":\"6.12.117+deb13-amd64\",\"osReleaseId\":\"debian\","
                             "\"osReleaseVersionId\":\"13\"}";

TEST(HibernateLocation, ReadsTheSwapSystemdHibernatedTo) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> uuid;
    uint64_t offset = 0;
  };
  // The 20 characters kept by "Truncated" are the 9 up to the UUID's opening quote and 11 of the
  // UUID, so the JSON string never closes.
  const Case cases[] = {
      {"AsSystemdWritesIt", efi_variable(kWritten), kSwapUuid},
      {"SwapFileOffset", efi_variable(std::string("{\"uuid\":\"") + kSwapUuid + "\",\"offset\":34816}"), kSwapUuid, 34816},
      {"Utf16", efi_variable(utf16(kWritten)), kSwapUuid},
      {"TrailingNul", efi_variable(kWritten + std::string(1, '\0')), kSwapUuid},
      // Near misses.
      {"AttributesAlone", std::string("\x07\0\0\0", 4), std::nullopt},
      {"NoUuid", efi_variable("{\"offset\":0}"), std::nullopt},
      {"EmptyUuid", efi_variable("{\"uuid\":\"\"}"), std::nullopt},
      {"UuidThatIsNone", efi_variable("{\"uuid\":\"ab cd\"}"), std::nullopt},
      {"NegativeOffset", efi_variable(std::string("{\"uuid\":\"") + kSwapUuid + "\",\"offset\":-1}"), std::nullopt},
      {"NotJson", efi_variable("uuid=" + std::string(kSwapUuid)), std::nullopt},
      {"Truncated", efi_variable(kWritten.substr(0, 20)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto location = parse_hibernate_location(c.bytes);
    // Must be an ASSERT: past it both optionals are full or both are empty, which the dereferences
    // below rely on.
    ASSERT_EQ(location.has_value(), c.uuid.has_value());
    if (!location) continue;
    EXPECT_EQ(location->uuid, *c.uuid);
    EXPECT_EQ(location->offset, c.offset);
  }
}

// The first source that speaks decides. A resume= or noresume on the kernel's line leaves that
// line as it is; then a resume file counts, even one that is blank or says none; the location is
// used only when there is no file (nullopt, which differs from "\n").
TEST(ResumeCommandLine, TheKernelsThenTheImagesThenTheFirmwares) {
  struct Case {
    const char* name;
    std::string kernel;
    std::optional<std::string> image;  // etc/initramfs/resume
    std::optional<HibernateLocation> location;
    std::string expected;
  };
  const HibernateLocation partition{kSwapUuid};
  // A location with an offset also yields resume_offset=34816; the one above yields resume=UUID=
  // alone. What is added goes in front of the kernel's own words.
  const HibernateLocation file{kSwapUuid, 34816};
  const Case cases[] = {
      {"ImagesResumeFile", "root=/dev/vda1 ro", "UUID=ab-cd\n", partition, "resume=UUID=ab-cd root=/dev/vda1 ro"},
      {"KernelsResumeWins", "root=/dev/vda1 resume=/dev/vdb", "UUID=ab-cd\n", partition, "root=/dev/vda1 resume=/dev/vdb"},
      {"NoresumeWins", "root=/dev/vda1 noresume", "UUID=ab-cd\n", partition, "root=/dev/vda1 noresume"},
      {"NoneTurnsTheFirmwaresOff", "root=/dev/vda1", "none\n", partition, "root=/dev/vda1"},
      {"FirmwaresWithoutAResumeFile", "root=/dev/vda1", std::nullopt, partition,
       "resume=UUID=" + std::string(kSwapUuid) + " root=/dev/vda1"},
      {"SwapFile", "root=/dev/vda1", std::nullopt, file,
       "resume=UUID=" + std::string(kSwapUuid) + " resume_offset=34816 root=/dev/vda1"},
      {"Nothing", "root=/dev/vda1", std::nullopt, std::nullopt, "root=/dev/vda1"},
      {"EmptyResumeFile", "root=/dev/vda1", "\n", partition, "root=/dev/vda1"},
      {"ResumeFileOfTwoWords", "root=/dev/vda1", "/dev/vdb /dev/vdc\n", std::nullopt, "root=/dev/vda1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resume_command_line(c.kernel, c.image, c.location), c.expected);
  }
}

}  // namespace
}  // namespace tovrel::init

/*
 * Runs the resume stage on hosts whose initramfs-tools configuration differs, and checks both
 * results: the file etc/initramfs/resume in the archive and the note printed for the user. A
 * device or none is written to the image and announced with its source. For auto, an empty value
 * or no configuration there is neither file nor note, so the two go together.
 */
#include "stages/resume_device.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/result.h"
#include "support/stage_run.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::TempTree;

// What initramfs-tools' configuration on the host says, what the image gets and what the build says.
TEST(ResumeDeviceStage, WritesInitramfsToolsResumeAndSaysIt) {
  struct Case {
    const char* name;
    std::string conf_d;                 // /etc/initramfs-tools/conf.d/resume; none: no file
    std::optional<std::string> image;   // etc/initramfs/resume
    std::string said;
  };
  const Case cases[] = {
      {"Device", "RESUME=UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2\n", "UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2\n",
       "note: the image resumes from UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2 "
       "(RESUME=UUID=6e8c22ec-fdfa-49d8-86fb-cacbb87e1eb2 in /etc/initramfs-tools/conf.d/resume), unless the kernel "
       "command line says otherwise\n"},
      {"None", "RESUME=none\n", "none\n",
       "note: the image resumes from no device (RESUME=none in /etc/initramfs-tools/conf.d/resume), unless resume= on "
       "the kernel command line names one\n"},
      {"Auto", "RESUME=auto\n", std::nullopt, ""},
      {"Empty", "RESUME=\n", std::nullopt, ""},
      {"NoConfiguration", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.mkdir("etc");
    // An empty conf_d stands for no file at all, which is a different case from a file with an
    // empty RESUME=.
    if (!c.conf_d.empty()) t.write("etc/initramfs-tools/conf.d/resume", c.conf_d);
    BuildConfig config{Cli{}, "6.1", {}, Backend::Toybox, HostRoot(t.root())};
    ArchiveBuilder archive(0);
    // The stage prints its note to this stream, so the test can compare it in full.
    std::ostringstream said;
    ASSERT_OK(testing::apply_stage(ResumeDeviceModule(), config, archive, said));
    const auto file = archive.entries().find("etc/initramfs/resume");
    // Must stop the test on a mismatch: with a file wanted but not found, the code below would
    // dereference the end iterator.
    ASSERT_EQ(file != archive.entries().end(), c.image.has_value());
    if (c.image) {
      EXPECT_EQ(std::get<File>(file->second).data, *c.image);
    }
    // Compared in the silent cases too, where any output would be an error.
    EXPECT_EQ(said.str(), c.said);
  }
}

}  // namespace
}  // namespace tovrel

/*
 * Runs the stage that unpacks the chosen backend's .tar.xz into the image, over archives made on
 * the spot, and compares the resulting entries or the error text. Tests of tar contents go through
 * run_stage, which compresses a tar and passes it to run_stage_on_xz; that applies the base layout
 * first and reports what the backend stage changed. Tests of damaged compression call
 * run_stage_on_xz themselves. ArchiveLocation applies the stage directly, since there the path of
 * the archive is what matters.
 */
#include "stages/backend_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "stages/base_layout.h"
#include "support/backend_archive.h"
#include "support/python_tar.h"
#include "support/result.h"
#include "support/stage_run.h"
#include "support/tar_writer.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using testing::pax_member;
using testing::python_tar;
using testing::tar_end;
using testing::tar_member;
using testing::TempTree;
using testing::write_backend_archive;
using testing::xz_compress;

// `backend_dir` as TOVREL_BACKEND_DIR gives it.
BuildConfig config_for(const TempTree& host, Backend backend = Backend::Toybox,
                       std::optional<fs::path> backend_dir = std::nullopt) {
  BuildConfig config{.cli = {}, .kernel_version = "6.1.0", .module_dir = "/lib/modules/6.1.0", .backend = backend,
                     .host = HostRoot(host.root())};
  config.backend_dir = std::move(backend_dir);
  return config;
}

// Puts an entry into one line of text, so that expected images are plain string maps and a
// mismatch prints readably. Four octal digits keep the setuid bit visible: 04755 becomes "4755"
// and 0755 "0755".
std::string describe(const ArchiveEntry& entry) {
  char mode[16];
  if (const auto* d = std::get_if<Directory>(&entry)) {
    std::snprintf(mode, sizeof mode, "%04o", d->mode);
    return std::string("dir ") + mode;
  }
  if (const auto* f = std::get_if<File>(&entry)) {
    std::snprintf(mode, sizeof mode, "%04o", f->mode);
    return std::string("file ") + mode + " " + f->data;
  }
  // std::get throws if the entry is neither of the kinds above nor a symlink, so another kind of
  // entry needs a branch of its own here.
  const auto& s = std::get<Symlink>(entry);
  std::snprintf(mode, sizeof mode, "%04o", s.mode);
  return std::string("symlink ") + mode + " -> " + s.target;
}

// The base layout, then the stage over `xz` written as dir/toybox.tar.xz. Returns the entries
// that differ from the base layout's, described, or the error chain with the archive's directory
// shown as "DIR".
struct Outcome {
  // Maps a path to its describe() text. It stays empty when the stage fails, because the
  // comparison is not reached, so callers assert on error first.
  std::map<std::string, std::string> changed;
  std::string error;
};

Outcome run_stage_on_xz(const std::string& xz) {
  TempTree t;
  const fs::path dir = t.mkdir("backends");
  // The stream is a temporary and closes at the end of this statement, so the whole file is
  // written before the stage opens it.
  std::ofstream(dir / "toybox.tar.xz", std::ios::binary).write(xz.data(), static_cast<std::streamsize>(xz.size()));
  const BuildConfig config = config_for(t, Backend::Toybox, dir);
  ArchiveBuilder base(0);
  EXPECT_OK(testing::apply_stage(BaseLayoutModule(), config, base));
  // The stage works on a copy, leaving base as it was for the comparison below.
  ArchiveBuilder archive = base;
  Outcome outcome;
  if (auto r = testing::apply_stage(BackendToolsModule(), config, archive); !r) {
    outcome.error = r.error().chain();
    // Replaces each occurrence of the temporary directory, whose name differs from run to run. The
    // search starts over each time and ends because "DIR" does not bring the path back.
    for (size_t at; (at = outcome.error.find(dir.string())) != std::string::npos;) {
      outcome.error.replace(at, dir.string().size(), "DIR");
    }
    return outcome;
  }
  for (const auto& [path, entry] : archive.entries()) {
    const auto before = base.entries().find(path);
    // An entry counts as changed if base lacks the path or describes it differently. A directory
    // that the archive repeats without effect therefore stays out of the result, as usr does in
    // the first test.
    if (before == base.entries().end() || describe(before->second) != describe(entry)) {
      outcome.changed[path] = describe(entry);
    }
  }
  return outcome;
}

Outcome run_stage(const std::string& tar) { return run_stage_on_xz(xz_compress(tar)); }

TEST(BackendTools, UnpacksWhatPythonTarfileWrites) {
  // One archive, written by an independent tar writer, holding the cases the image must show.
  const std::string tar = python_tar("GNU_FORMAT",
      "  add('./bin/toybox', data=b'box', mode=0o755)\n"
      "  add('bin/cat', data=b'cat', mode=0o4755)\n"
      "  add('./', tarfile.DIRTYPE)\n"
      "  add('.', tarfile.DIRTYPE)\n"
      "  add('a/./b//c/', tarfile.DIRTYPE, mode=0o700)\n"
      "  add('zero', data=b'z', mode=0)\n"
      "  add('bin/sh', tarfile.SYMTYPE, link='toybox', mode=0o777)\n"
      "  add('bin/ls', tarfile.SYMTYPE, link='toybox', mode=0)\n"
      "  add('abs', tarfile.SYMTYPE, link='/bin/../toybox', mode=0o755)\n"
      "  add('odd', tarfile.SYMTYPE, link=b'x\\xff'.decode('utf-8', 'surrogateescape'))\n"
      "  add('usr', tarfile.DIRTYPE, mode=0o700)\n"
      "  add('opt', tarfile.DIRTYPE, mode=0o700)\n"
      "  add('opt2', tarfile.DIRTYPE, mode=0)\n"
      "  add('lib', tarfile.SYMTYPE, link='usr/lib')\n"
      "  add('lib/late', data=b'l')\n"
      "  add('file-then-dir', data=b'f')\n"
      "  add('file-then-dir', tarfile.DIRTYPE)\n"
      "  add('dir-then-file', tarfile.DIRTYPE)\n"
      "  add('dir-then-file', data=b'd')\n"
      "  add('" + std::string(150, 'g') + "/long', data=b'gnu')\n"
      "  add('dev/console', tarfile.CHRTYPE)\n"
      "  add('dev/sda', tarfile.BLKTYPE)\n"
      "  add('fifo', tarfile.FIFOTYPE)\n"
      "  add('contiguous', tarfile.CONTTYPE)\n");
  // The 150-letter directory does not fit the 100-byte name field of a tar header, so GNU format
  // writes the name in a member of its own ahead of the entry.
  const Outcome got = run_stage(tar);
  ASSERT_EQ(got.error, "");
  // Some members leave no line here: usr asks for 0700, but the base layout already has that
  // directory and its 0755 stands, while device, fifo and contiguous members are skipped. A mode
  // of 0 counts as none given, so zero gets 0644, opt2 0755 and bin/ls 0777. When a name comes
  // twice, a file is kept against a later directory but replaces an earlier one. Parents without a
  // member of their own, like a/b, are made with 0755.
  const std::map<std::string, std::string> want = {
      {"bin/toybox", "file 0755 box"},
      {"bin/cat", "file 4755 cat"},
      {"a", "dir 0755"},
      {"a/b", "dir 0755"},
      {"a/b/c", "dir 0700"},
      {"zero", "file 0644 z"},
      {"bin/sh", "symlink 0777 -> toybox"},
      {"bin/ls", "symlink 0777 -> toybox"},
      {"abs", "symlink 0755 -> /bin/../toybox"},
      {"odd", "symlink 0644 -> x\xEF\xBF\xBD"},
      {"opt", "dir 0700"},
      {"opt2", "dir 0755"},
      {"lib", "symlink 0644 -> usr/lib"},
      {"lib/late", "file 0644 l"},
      {"file-then-dir", "file 0644 f"},
      {"dir-then-file", "file 0644 d"},
      {std::string(150, 'g'), "dir 0755"},
      {std::string(150, 'g') + "/long", "file 0644 gnu"},
  };
  EXPECT_EQ(got.changed, want);
}

TEST(BackendTools, PaxLongNamesAndGlobalHeaders) {
  // At 210 bytes the name is too long for the header's 100-byte field, and so is its last
  // component alone, so pax format carries it in an extended record. The 120-byte link target
  // needs one as well.
  const std::string name = "usr/share/" + std::string(200, 'p');
  const std::string tar = python_tar("PAX_FORMAT",
      "  t.pax_headers = {}\n"
      "  add('" + name + "', data=b'pax')\n"
      "  add('s', tarfile.SYMTYPE, link='" + std::string(120, 't') + "')\n");
  const std::string global = tar_member({.name = "pax_global_header", .type = 'g', .data = "9 a=bcd\n"});
  // Both archives are held to the same result: a global header in front yields no entry and leaves
  // the members after it alone.
  for (const std::string& archive : {tar, global + tar}) {
    const Outcome got = run_stage(archive);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.changed, (std::map<std::string, std::string>{{"usr/share", "dir 0755"},
                                                               {name, "file 0644 pax"},
                                                               {"s", "symlink 0644 -> " + std::string(120, 't')}}));
  }
}

TEST(BackendTools, ModeFields) {
  const struct {
    char type;
    std::string field;
    // The file cases end in a space because describe() puts the data after it and the data is
    // empty.
    std::string want;
  } cases[] = {
      {'0', "0100755", "file 0755 "},    {'0', "zz", "file 0644 "},        {'0', "0170000", "file 0644 "},
      {'0', "0007777", "file 7777 "},    {'5', "0040700", "dir 0700"},     {'5', "zz", "dir 0755"},
      {'2', "0120755", "symlink 0755 -> t"}, {'2', "zz", "symlink 0777 -> t"},
  };
  // Only the low twelve bits count: 0100755 & 07777 is 0755. If they are all zero, as in 0170000,
  // or the field is not octal, the default of the kind applies: 0644 for files, 0755 for
  // directories, 0777 for symlinks.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + c.field);
    const std::string tar =
        tar_member({.name = "x", .type = c.type, .linkname = c.type == '2' ? "t" : "", .mode = c.field}) + tar_end();
    const Outcome got = run_stage(tar);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.changed, (std::map<std::string, std::string>{{"x", c.want}}));
  }
}

TEST(BackendTools, SkipsSparseAndUnknownEntries) {
  // The sparse member has a payload, so the reader must step over its 512 bytes to find the next
  // header; octal 1000 in the patched fields is that same 512. Finding kept, placed last, proves
  // that it did.
  const std::string tar =
      tar_member({.name = "sp", .type = 'S', .data = std::string(512, 's'), .magic = testing::kGnuMagic,
                  .patches = {{386, "00000000000"}, {398, "00000001000"}, {483, "00000001000"}}}) +
      tar_member({.name = "v", .type = 'V'}) + tar_member({.name = "kept", .data = "k"}) + tar_end();
  const Outcome got = run_stage(tar);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.changed, (std::map<std::string, std::string>{{"kept", "file 0755 k"}}));
}

TEST(BackendTools, EntryErrors) {
  // One header block and 700 bytes of data padded to 1024 make 1536 bytes. Cut to 1024, the member
  // keeps its header and only 512 of the 700 bytes. With 100 bytes added instead, the next header
  // has 100 of its 512 bytes.
  const std::string file = tar_member({.name = "bin/x", .data = std::string(700, 'x')});
  struct Case {
    const char* label;
    std::string tar;
    std::string want;
  } cases[] = {
      {"absolute path", tar_member({.name = "/bin/sh"}) + tar_end(),
       "invalid backend archive entry /bin/sh in DIR/toybox.tar.xz: absolute paths are not allowed"},
      {"parent component", tar_member({.name = "usr/../bin"}) + tar_end(),
       "invalid backend archive entry usr/../bin in DIR/toybox.tar.xz: parent directory components are not allowed"},
      {"absolute wins over a later parent", tar_member({.name = "/a/../b", .type = '5'}) + tar_end(),
       "invalid backend archive entry /a/../b in DIR/toybox.tar.xz: absolute paths are not allowed"},
      {"first offending component wins", tar_member({.name = "a\xff/../b"}) + tar_end(),
       "invalid backend archive entry a\xEF\xBF\xBD/../b in DIR/toybox.tar.xz: non-utf8 path component"},
      {"a skipped type is still checked", tar_member({.name = "../dev/null", .type = '3'}) + tar_end(),
       "invalid backend archive entry ../dev/null in DIR/toybox.tar.xz: parent directory components are not allowed"},
      {"hard link", tar_member({.name = "./bin/ln", .type = '1', .linkname = "bin/x"}) + tar_end(),
       "hard links are not supported in backend archive DIR/toybox.tar.xz (bin/ln)"},
      {"symlink without target", tar_member({.name = "bin/sh", .type = '2'}) + tar_end(),
       "missing symlink target for bin/sh"},
      {"malformed pax record", pax_member({{"path", "a"}}).substr(0, 512) + std::string("5 x\n") +
                                   std::string(508, '\0') + tar_member({.name = "f"}) + tar_end(),
       "failed to decode path in DIR/toybox.tar.xz: failed to read extension"},
      {"payload cut short", file.substr(0, 1024),
       "failed to read file payload bin/x from DIR/toybox.tar.xz: unexpected EOF during skip"},
      {"ends inside a header", file + std::string(100, 'h'),
       "failed to read entry from DIR/toybox.tar.xz: failed to read entire block"},
      {"checksum mismatch", tar_member({.name = "f", .checksum = "1"}) + tar_end(),
       "failed to read entry from DIR/toybox.tar.xz: archive header checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_stage(c.tar).error, c.want);
  }
}

TEST(BackendTools, ArchiveWithoutEndBlocksEndingAtAHeader) {
  // Input that ends where a header would begin counts as the end of the archive, while ending
  // within a header is an error, as EntryErrors has it.
  const Outcome got = run_stage(tar_member({.name = "f", .data = "1"}));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.changed, (std::map<std::string, std::string>{{"f", "file 0755 1"}}));
}

TEST(BackendTools, DecoderErrors) {
  const std::string xz = xz_compress(tar_member({.name = "f", .data = std::string(3000, 'f')}) + tar_end());
  // The CRC64 of the only block sits just before the index, whose size the footer records.
  const uint32_t backward = static_cast<uint8_t>(xz[xz.size() - 8]) | static_cast<uint8_t>(xz[xz.size() - 7]) << 8;
  // The footer stores the index size as a count of four-byte units less one, so a stored 1 means
  // (1 + 1) * 4 = 8 bytes. Taking off the 12-byte footer and the index gives the index's first
  // byte. The two size bytes read above are enough for an index of up to 262144 bytes.
  const size_t index_start = xz.size() - 12 - (backward + 1) * 4;
  std::string bad_check = xz;
  // One flipped bit in the last byte of the check leaves the compressed data intact, so the
  // failure can come only from comparing the check.
  bad_check[index_start - 1] ^= 1;
  std::string bad_magic = xz;
  bad_magic[0] = 'X';
  const struct {
    const char* label;
    std::string xz;
    std::string want;
  } cases[] = {
      {"not xz at all", "plain text, not compressed\n",
       "failed to read entry from DIR/toybox.tar.xz: stream/file format not recognized"},
      {"bad magic", bad_magic, "failed to read entry from DIR/toybox.tar.xz: stream/file format not recognized"},
      // The tar reader stops at the first end block; the check comes after the last one.
      {"damaged integrity check", bad_check, "failed to read entry from DIR/toybox.tar.xz: lzma data error"},
      {"truncated in the index", xz.substr(0, index_start + 2),
       "failed to read entry from DIR/toybox.tar.xz: premature eof"},
      {"empty file", "", "failed to read entry from DIR/toybox.tar.xz: premature eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_stage_on_xz(c.xz).error, c.want);
  }
}

TEST(BackendTools, EveryTruncationOfTheXzFileFails) {
  const std::string xz = xz_compress(tar_member({.name = "f", .data = std::string(3000, 'f')}) +
                                     tar_member({.name = "g", .data = "g"}) + tar_end());
  // Runs from the empty file up to one byte short of the whole. Each cut has to fail, also those
  // past the last tar block, where the entries have already been read.
  for (size_t cut = 0; cut < xz.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string error = run_stage_on_xz(xz.substr(0, cut)).error;
    // Where the shortage shows depends on the cut: while reading a header, or in the payload of f
    // or g. The cause at the end of the chain is the same each time.
    EXPECT_TRUE(error.starts_with("failed to read entry from DIR/toybox.tar.xz: ") ||
                error.starts_with("failed to read file payload f from DIR/toybox.tar.xz: ") ||
                error.starts_with("failed to read file payload g from DIR/toybox.tar.xz: "))
        << error;
    EXPECT_TRUE(error.ends_with(": premature eof")) << error;
  }
}

TEST(BackendTools, ArchiveLocation) {
  TempTree t;
  write_backend_archive(t.path("usr/share/tovrel/backends"), "toybox.tar.xz",
                        tar_member({.name = "from-host", .data = "h"}) + tar_end());
  write_backend_archive(t.path("mine"), "sbase.tar.xz", tar_member({.name = "from-env", .data = "e"}) + tar_end());
  {
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(BackendToolsModule(), config_for(t), archive));
    EXPECT_TRUE(archive.entries().contains("from-host"));
    // Messages show the host path, not where the host root lies.
    EXPECT_EQ(error_chain(testing::apply_stage(BackendToolsModule(), config_for(t, Backend::Sbase), archive)),
              "failed to open backend archive /usr/share/tovrel/backends/sbase.tar.xz: No such file or directory (os "
              "error 2)");
  }
  {
    // The slash at the end must not be doubled in the message, which is checked against the
    // directory without it.
    const fs::path mine = t.path("mine").string() + "/";
    ArchiveBuilder archive(0);
    ASSERT_OK(testing::apply_stage(BackendToolsModule(), config_for(t, Backend::Sbase, mine), archive));
    EXPECT_TRUE(archive.entries().contains("from-env"));
    EXPECT_EQ(error_chain(testing::apply_stage(BackendToolsModule(), config_for(t, Backend::Toybox, mine), archive)),
              "failed to open backend archive " + t.path("mine").string() +
                  "/toybox.tar.xz: No such file or directory (os error 2)");
  }
  {
    t.mkdir("usr/toybox.tar.xz");  // a directory where the archive should be
    ArchiveBuilder archive(0);
    const BuildConfig config = config_for(t, Backend::Toybox, t.path("usr"));
    // Opening a directory for reading succeeds on Linux and the first read fails with EISDIR, 21,
    // so the error is one of reading, not of opening.
    EXPECT_EQ(error_chain(testing::apply_stage(BackendToolsModule(), config, archive)),
              "failed to read entry from " + t.path("usr").string() + "/toybox.tar.xz: Is a directory (os error 21)");
  }
}

TEST(BackendArchivePath, JoinsTheEnvironmentsDirectory) {
  const struct {
    std::optional<std::string> env;
    Backend backend;
    std::string want;
  } cases[] = {
      {std::nullopt, Backend::Toybox, "/usr/share/tovrel/backends/toybox.tar.xz"},
      {std::nullopt, Backend::Sbase, "/usr/share/tovrel/backends/sbase.tar.xz"},
      {"", Backend::Toybox, "toybox.tar.xz"},
      {"dir/", Backend::Sbase, "dir/sbase.tar.xz"},
      {"/x\xff", Backend::Toybox, "/x\xff/toybox.tar.xz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    const auto dir = c.env ? std::optional<fs::path>(*c.env) : std::nullopt;
    // native() compares the raw bytes: the path keeps \xff, whereas messages show U+FFFD in its
    // place.
    EXPECT_EQ(backend_archive_path(c.backend, dir).native(), c.want);
  }
}

}  // namespace
}  // namespace tovrel

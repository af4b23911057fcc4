/*
 * Feeds newc archives to parse_newc_header and NewcReader and checks the fields, names, link
 * targets and exact error texts. Sound archives come from ArchiveBuilder or the cpio program,
 * malformed ones from record, which can write header values that contradict the data. The reader
 * takes its bytes from a StringSource through a BufferedInput, and next is called until it returns
 * an empty optional for the trailer or an error. Offsets in the messages count from the start of
 * the archive.
 */
#include "inspect/newc_reader.h"

#include <gtest/gtest.h>

#include "archive/archive_builder.h"
#include "support/process.h"
#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

// One record written out by hand: the header with these fields, the name bytes as given (the
// caller adds the NUL), padding, the data, padding.
std::string record(std::string_view magic, uint32_t mode, std::string_view name_bytes, std::string_view data,
                   uint32_t check = 0, std::optional<uint32_t> namesize = std::nullopt) {
  // Six characters of magic and thirteen fields of eight digits make 110, plus one for the NUL
  // that snprintf writes.
  char header[111];
  // The precision in %.6s stops the read after six characters, as a string_view need not end in a
  // NUL; the magic must have at least six. A given namesize replaces the real length, so a header
  // can claim a name that is not there.
  snprintf(header, sizeof header, "%.6s%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x", magic.data(), 1u, mode,
           0u, 0u, 1u, 1700000000u, static_cast<uint32_t>(data.size()), 0u, 0u, 0u, 0u,
           namesize.value_or(static_cast<uint32_t>(name_bytes.size())), check);
  std::string r = std::string(header, 110) + std::string(name_bytes);
  // Header and name are padded together, not the name alone: 110 + 2 = 112 needs nothing, 110 + 4
  // = 114 grows to 116. As each record ends on a multiple of four, this also holds for records
  // placed one after another.
  r.resize((r.size() + 3) / 4 * 4, '\0');
  r += data;
  r.resize((r.size() + 3) / 4 * 4, '\0');
  return r;
}

// The explicit length of 11 keeps the NUL, which the name size counts.
const std::string kTrailer = record("070701", 0100000, std::string("TRAILER!!!\0", 11), "");

// Every entry of the archive in `bytes`, or the reader's error.
Result<std::vector<NewcEntry>> read_all(std::string_view bytes) {
  StringSource source(bytes);
  BufferedInput input(source);
  NewcReader reader(input);
  std::vector<NewcEntry> entries;
  for (;;) {
    auto entry = reader.next();
    // An error drops the entries read so far; callers get either the whole archive or the reason
    // it failed.
    if (!entry) return fail(std::move(entry.error()));
    // An empty optional marks the trailer, which is not itself returned as an entry.
    if (!*entry) return entries;
    entries.push_back(std::move(**entry));
  }
}

TEST(ParseNewcHeader, FieldsAndFaults) {
  const std::string good = record("070701", 040755, std::string("bin\0", 4), "").substr(0, 110);
  const auto h = parse_newc_header(good);
  ASSERT_OK(h);
  EXPECT_EQ(h->mode, 040755u);
  EXPECT_EQ(h->mtime, 1700000000u);
  EXPECT_EQ(h->namesize, 4u);
  EXPECT_FALSE(h->check);

  std::string upper = good;
  // The mode is the second field, at 6 + 8 = 14. 0x41ED is 040755 again, now in upper-case digits,
  // while record writes lower-case ones.
  upper.replace(14, 8, "000041ED");
  EXPECT_EQ(parse_newc_header(upper).value().mode, 040755u);
  // The checksum of the single byte "x" is its value, 120. Only the "070702" magic makes the
  // parser report one; for "070701" check stays empty.
  const auto crc = parse_newc_header(record("070702", 0100644, std::string("a\0", 2), "x", 120).substr(0, 110));
  ASSERT_OK(crc);
  EXPECT_EQ(crc->check, std::optional<uint32_t>(120));

  struct Case {
    size_t at;
    std::string_view bytes;
    std::string want;
  };
  // Field n, counted from 0, starts at 6 + 8n, so 54 is the file size (n = 6) and 94 the name size
  // (n = 11). A sign or a leading space would pass strtoul, but here all eight characters must be
  // digits.
  const Case cases[] = {
      {0, "070707", "bad magic '070707'"},  // the older portable format, "odc"
      {0, "07070\n", "bad magic '07070\\012'"},
      {6, "0000000g", "field c_ino is not eight hexadecimal digits: '0000000g'"},
      {54, "-0000001", "field c_filesize is not eight hexadecimal digits: '-0000001'"},
      {94, " 0000004", "field c_namesize is not eight hexadecimal digits: ' 0000004'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new copy for each case, so that just one field is wrong at a time.
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_EQ(error_chain(parse_newc_header(bad)), c.want);
  }
}

TEST(NewcReader, ReadsEntriesUpToTheTrailer) {
  ArchiveBuilder builder(1700000000);
  builder.add_dir("bin", 0755);
  builder.add_file("bin/busybox", 04755, "12345");
  builder.add_symlink("bin/sh", "busybox", 0777);
  builder.add_file("empty", 0600, "");
  StringSink sink;
  ASSERT_OK(builder.write_cpio(sink));
  // Bytes after the trailer show that the reader does not consume what follows its archive.
  const std::string bytes = sink.data() + "more bytes for whoever reads on";
  StringSource source(bytes);
  BufferedInput input(source);
  NewcReader reader(input);
  std::vector<NewcEntry> entries;
  for (;;) {
    auto entry = reader.next();
    ASSERT_OK(entry);
    if (!*entry) break;
    entries.push_back(std::move(**entry));
  }
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "bin");
  // The builder was given 0755 alone; the type bits in the mode are its addition, as they are for
  // the link below.
  EXPECT_EQ(entries[0].mode, 040755u);
  EXPECT_EQ(entries[0].nlink, 2u);
  EXPECT_EQ(entries[1].name, "bin/busybox");
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_EQ(entries[1].link_target, "");
  EXPECT_EQ(entries[2].link_target, "busybox");
  EXPECT_EQ(entries[2].mode, 0120777u);
  EXPECT_EQ(entries[3].size, 0u);
  for (const auto& e : entries) EXPECT_EQ(e.mtime, 1700000000u);
  // The reader stops just past the trailer and stays done.
  EXPECT_EQ(input.offset(), sink.data().size());
  // A second call after the trailer must give an empty optional again rather than parse the extra
  // bytes as a header.
  EXPECT_FALSE(reader.next().value());
}

TEST(NewcReader, EveryTruncationFailsCleanly) {
  ArchiveBuilder builder(0);
  builder.add_file("etc/a", 0644, "hello");
  builder.add_symlink("ln", "etc/a", 0777);
  StringSink sink;
  ASSERT_OK(builder.write_cpio(sink));
  const std::string& archive = sink.data();
  // The whole archive has to read well first, or the failures below would say nothing about the
  // cuts.
  ASSERT_OK(read_all(archive));
  for (size_t n = 0; n < archive.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string error = error_chain(read_all(archive.substr(0, n)));
    // Which of the two messages appears depends on the cut: between records the trailer is
    // missing, within a record some part of it is short.
    EXPECT_TRUE(error.find("cut short") != std::string::npos || error.find("without its trailer") != std::string::npos)
        << error;
  }
  // Records: etc (116 bytes from 0), etc/a (116 + 8 from 116), ln (116 + 8 from 240), the trailer.
  const std::pair<size_t, std::string> exact[] = {
      {0, "the archive ends at offset 0 without its trailer (TRAILER!!!)"},
      {50, "record at offset 0: the header is cut short"},
      {113, "record at offset 0: the name is cut short"},
      {114, "record at offset 0 ('etc'): the padding after the name is cut short"},
      {116, "the archive ends at offset 116 without its trailer (TRAILER!!!)"},
      {235, "record at offset 116 ('etc/a'): the data is cut short: 3 of 5 bytes"},
      {239, "record at offset 116 ('etc/a'): the padding after the data is cut short"},
      {360, "record at offset 240 ('ln'): the link target is cut short"},
  };
  // In the record of etc/a, the header and the 6-byte name end at 116 + 116 = 232, where the data
  // starts. A cut at 235 leaves 3 of its 5 bytes; the data ends at 237 and padding runs to 240, so
  // a cut at 239 falls in the padding.
  for (const auto& [n, want] : exact) {
    SCOPED_TRACE(n);
    EXPECT_EQ(error_chain(read_all(archive.substr(0, n))), want);
  }
}

TEST(NewcReader, RefusesMalformedRecords) {
  // Takes 112 bytes for header and name and 4 for data, so a record after it starts at 116.
  const std::string file = record("070701", 0100644, std::string("a\0", 2), "data");
  struct Case {
    const char* what;
    std::string archive;
    std::string want;
  };
  // The name size is judged before the name is read: 4097 is refused though only two name bytes
  // follow. In the checksum case "ab" sums to 97 + 98 = 195, one less than the header says.
  const Case cases[] = {
      {"second record's magic", file + "070707" + kTrailer.substr(6), "record at offset 116: bad magic '070707'"},
      {"name size 0", record("070701", 0100644, "", "") + kTrailer, "record at offset 0: the name size is 0"},
      {"name without NUL", record("070701", 0100644, "ab", "") + kTrailer,
       "record at offset 0 ('a'): the name does not end in a NUL"},
      {"NUL inside the name", record("070701", 0100644, std::string("a\0b\0", 4), "") + kTrailer,
       "record at offset 0 ('a\\000b'): the name holds a NUL before its end"},
      {"name too long", record("070701", 0100644, std::string("a\0", 2), "", 0, 4097) + kTrailer,
       "record at offset 0: the name size 4097 is over 4096"},
      {"link target too long", record("070701", 0120777, std::string("l\0", 2), std::string(4097, 'x')) + kTrailer,
       "record at offset 0 ('l'): the link target's size 4097 is over 4096"},
      {"checksum", record("070702", 0100644, std::string("a\0", 2), "ab", 196) + kTrailer,
       "record at offset 0 ('a'): the data's checksum is 195, the header says 196"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_chain(read_all(c.archive)), c.want);
  }
  // The longest name and target the kernel takes are read.
  const std::string longest(4095, 'n');
  // Both limits are 4096, but the name size counts its NUL, leaving 4095 characters, while a link
  // target is stored without one and may use all 4096.
  const auto entries = read_all(record("070701", 0120777, longest + '\0', std::string(4096, 't')) + kTrailer);
  ASSERT_OK(entries);
  EXPECT_EQ(entries->at(0).name, longest);
  EXPECT_EQ(entries->at(0).link_target.size(), 4096u);
}

// GNU cpio's "crc" format: "070702" headers whose checksum is the sum of a file's bytes (0 for
// other entries, a symbolic link's target included).
TEST(NewcReader, VerifiesTheChecksumsCpioWrites) {
  testing::TempTree t;
  std::string data(70000, '\0');
  // The i / 251 term shifts the pattern as it goes; i * 7 alone would repeat every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  t.write("tree/big", data);
  t.write("tree/small", "abc");
  t.symlink("tree/link", "big");
  // cpio takes names from standard input and stores them in that order, which the indexes below
  // rely on.
  const auto r = testing::run_command({"sh", "-c", "printf 'big\\nsmall\\nlink\\n' | cpio -o -H crc --quiet"},
                                      t.path("tree"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Makes sure cpio really wrote the checksum format; otherwise nothing would be verified.
  ASSERT_EQ(r.out.substr(0, 6), "070702");
  const auto entries = read_all(r.out);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->at(0).size, 70000u);
  EXPECT_EQ(entries->at(2).link_target, "big");

  std::string damaged = r.out;
  // The data of big starts at 116, so byte 40114 is well inside its 70000 bytes. Flipping one bit
  // changes the sum by 16 and leaves the structure of the archive intact.
  damaged[110 + 4 + 40000] ^= 0x10;  // a byte of big's data
  EXPECT_NE(error_chain(read_all(damaged)).find("record at offset 0 ('big'): the data's checksum is "), std::string::npos);
}

}  // namespace
}  // namespace tovrel

/*
 * Checks TarReader against archives written by Python's tarfile, by GNU tar and by hand, comparing
 * either the entries it yields or the exact text of its error. read_all drives the reader over a
 * byte string and records each entry as a Seen, so a whole archive is compared in one step; the
 * first error ends the walk and becomes the result. The hand-made archives come from tar_member
 * and pax_member, whose overridden fields give headers that an ordinary tool would not write. Most
 * tests are tables run by one loop, with SCOPED_TRACE naming the case that failed.
 */
#include "archive/tar_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/files.h"
#include "support/process.h"
#include "support/python_tar.h"
#include "support/result.h"
#include "support/tar_writer.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

using testing::kGnuMagic;
using testing::pax_member;
using testing::pax_record;
using testing::python_tar;
using testing::run_command;
using testing::TempTree;
using testing::tar_end;
using testing::tar_member;
using testing::TarMember;

// One entry as the tests compare it. `type` is the raw type flag, `link` is empty when the entry
// has no link name, and `payload` stays "" for everything but regular files, even if the archive
// stores data for the entry.
struct Seen {
  char type;
  std::string path;
  std::optional<std::string> link;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints a mismatch through this operator. The flag of an old-style regular file is a
// NUL byte, shown as '@' to keep the output readable.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{'" << (s.type ? s.type : '@') << "' " << s.path << " -> " << s.link.value_or("(none)") << " ["
            << s.payload << "]}";
}

// Every entry with its path and link name; regular files' payloads are read, the rest skipped.
Result<std::vector<Seen>> read_all(std::string_view bytes) {
  StringSource source(bytes);
  TarReader reader(source);
  std::vector<Seen> seen;
  for (;;) {
    // The result has two layers: the outer one is an error, the inner one is empty at the end of
    // the archive.
    auto next = reader.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) return seen;
    const TarEntry& entry = **next;
    // The path and the link name can each fail on their own, after the header itself was accepted.
    auto path = entry.path();
    if (!path) return fail(std::move(path.error()));
    auto link = entry.link_name();
    if (!link) return fail(std::move(link.error()));
    Seen s{entry.type_flag(), *path, *link, ""};
    // '0' and NUL both mark a regular file. Data of other types is left unread on purpose, so the
    // next call of next() has to skip it.
    if (s.type == '0' || s.type == '\0') {
      auto payload = reader.read_payload();
      if (!payload) return fail(std::move(payload.error()));
      s.payload = *payload;
    }
    seen.push_back(std::move(s));
  }
}

// 4 + 120 + 1 + 60 = 185 bytes: too long for the 100-byte name field, yet ustar can split it at
// the second slash into a prefix of 124 bytes and a name of 60. GNU and pax archives have to carry
// it in an extension record instead.
const std::string kLong = "usr/" + std::string(120, 'n') + "/" + std::string(60, 'm');
// Longer than the 100-byte link field, which has no prefix to spill into, so only the GNU and pax
// cases use it.
const std::string kLongTarget = std::string(130, 't');

TEST(TarReader, ReadsWhatPythonTarfileWrites) {
  struct Case {
    const char* label;
    std::string format, body;
    std::vector<Seen> want;
  } cases[] = {
      {"ustar with a prefix", "USTAR_FORMAT",
       "  add('bin', tarfile.DIRTYPE)\n  add('bin/toybox', data=b'box')\n  add('" + kLong + "', data=b'x')\n"
       "  add('bin/sh', tarfile.SYMTYPE, link='toybox')\n  add('hard', tarfile.LNKTYPE, link='bin/toybox')\n",
       {{'5', "bin/", {}, ""}, {'0', "bin/toybox", {}, "box"}, {'0', kLong, {}, "x"}, {'2', "bin/sh", "toybox", ""},
        {'1', "hard", "bin/toybox", ""}}},
      {"GNU long name and long link", "GNU_FORMAT",
       "  add('" + kLong + "', data=b'x' * 513)\n  add('" + kLong + "l', tarfile.SYMTYPE, link='" + kLongTarget +
           "')\n  add('dev/null', tarfile.CHRTYPE)\n  add('fifo', tarfile.FIFOTYPE)\n",
       {{'0', kLong, {}, std::string(513, 'x')}, {'2', kLong + "l", kLongTarget, ""}, {'3', "dev/null", {}, ""},
        {'6', "fifo", {}, ""}}},
      {"pax path and linkpath", "PAX_FORMAT",
       "  add('" + kLong + "', data=b'p')\n  add('l\\u00fc', tarfile.SYMTYPE, link='" + kLongTarget + "')\n",
       {{'0', kLong, {}, "p"}, {'2', "l\xc3\xbc", kLongTarget, ""}}},
      {"an empty archive", "USTAR_FORMAT", "  pass\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = read_all(python_tar(c.format, c.body));
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// The global record says path=x, yet "f" keeps its name: the reader hands the header over as an
// entry of type 'g' and does not apply it. Its payload is not read, so it shows as empty.
TEST(TarReader, GlobalPaxHeaderIsAnEntryOfItsOwn) {
  const std::string global = tar_member({.name = "pax_global_header", .type = 'g', .data = pax_record("path", "x")});
  const auto got = read_all(global + tar_member({.name = "f", .data = "1"}) + tar_end());
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<Seen>{{'g', "pax_global_header", {}, ""}, {'0', "f", {}, "1"}}));
}

TEST(TarReader, HeaderFields) {
  // The size field is 12 bytes: the 0x80 marker for a binary number, ten zeros and a 3, which is
  // the length of "abc".
  const std::string base256_size = std::string("\x80", 1) + std::string(10, '\0') + "\x03";
  // The cases where two sources of a name compete fix the order: a pax record beats a GNU long
  // name whichever came first in the archive, and of two records with one key the later counts.
  // The literal "real\0junk" is given its length, 9, so that the bytes after the NUL really are in
  // the archive. The unread directory payload of 700 bytes takes up two blocks, 1024 bytes, before
  // the header of "f".
  struct Case {
    const char* label;
    std::string tar;
    std::vector<Seen> want;
  } cases[] = {
      {"base-256 size", tar_member({.name = "f", .data = "abc", .size = base256_size}) + tar_end(),
       {{'0', "f", {}, "abc"}}},
      {"size field with spaces around the digits", tar_member({.name = "f", .data = "ab", .size = " 2 "}) + tar_end(),
       {{'0', "f", {}, "ab"}}},
      {"the GNU magic leaves the prefix area alone",
       tar_member({.name = "f", .magic = kGnuMagic, .prefix = "junk"}) + tar_end(), {{'0', "f", {}, ""}}},
      {"an old header without magic has no prefix", tar_member({.name = "f", .magic = "", .prefix = "p"}) + tar_end(),
       {{'0', "f", {}, ""}}},
      {"a long name ends at its first NUL",
       tar_member({.name = "././@LongLink", .type = 'L', .data = std::string("real\0junk", 9)}) +
           tar_member({.name = "short"}) + tar_end(),
       {{'0', "real", {}, ""}}},
      {"a pax path wins over a long name, the last record of a key wins",
       tar_member({.name = "././@LongLink", .type = 'L', .data = "gnu"}) +
           pax_member({{"path", "first"}, {"mtime", "1.5"}, {"path", "second"}}) + tar_member({.name = "h"}) +
           tar_end(),
       {{'0', "second", {}, ""}}},
      {"a pax linkpath without a path keeps the header's name",
       pax_member({{"linkpath", "far"}}) + tar_member({.name = "s", .type = '2', .linkname = "near"}) + tar_end(),
       {{'2', "s", "far", ""}}},
      {"extension records apply to the next member only",
       pax_member({{"path", "p"}}) + tar_member({.name = "a"}) + tar_member({.name = "b"}) + tar_end(),
       {{'0', "p", {}, ""}, {'0', "b", {}, ""}}},
      {"no end blocks, ending at a header boundary", tar_member({.name = "f", .data = "x"}), {{'0', "f", {}, "x"}}},
      {"the first zero block ends it, whatever follows",
       tar_member({.name = "a"}) + std::string(512, '\0') + tar_member({.name = "b"}), {{'0', "a", {}, ""}}},
      {"unread payloads are skipped", tar_member({.name = "d", .type = '5', .data = std::string(700, 'd')}) +
                                          tar_member({.name = "f", .data = "x"}) + tar_end(),
       {{'5', "d", {}, ""}, {'0', "f", {}, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = read_all(c.tar);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TarReader, ModeField) {
  // An empty `want` means that mode() must fail: for no digits at all, for 9, which is no octal
  // digit, and for a sign. The last field is binary, marked by 0x80; its final bytes 01 ff make
  // 0x1ff = 511 = 0777, and its length is given because it contains NULs.
  const struct {
    std::string field;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0100755", 0100755}, {"0000644\0", 0644}, {" 755 \0", 0755}, {"", {}},
      {"0009", {}},         {"-1", {}},          {std::string("\x80\0\0\0\0\0\x01\xff", 8), 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string tar = tar_member({.name = "f", .mode = c.field});
    StringSource source(tar);
    TarReader reader(source);
    auto next = reader.next();
    // next() succeeds even for the bad fields: the mode is parsed only when mode() is called, so a
    // broken one does not stop the walk.
    ASSERT_OK(next);
    ASSERT_TRUE(next->has_value());
    const auto mode = (*next)->mode();
    if (c.want) {
      ASSERT_OK(mode);
      EXPECT_EQ(*mode, *c.want);
    } else {
      EXPECT_FALSE(mode.has_value());
    }
  }
}

TEST(TarReader, Errors) {
  // 1024 bytes: a header block, then one byte of data padded to 512. A cut at 511 is therefore
  // inside the header, one at 512 leaves the header without data, and one at 600 has the data but
  // not all of its padding.
  const std::string file = tar_member({.name = "f", .data = "x"});
  // A cut at 514 leaves this header and two of the four bytes of the name.
  const std::string long_name = tar_member({.name = "././@LongLink", .type = 'L', .data = "long"});
  const std::string long_link = tar_member({.name = "././@LongLink", .type = 'K', .data = "link"});
  // A pax record's length counts its own digits, the space and the newline. "9 pathab\n" and "9
  // path=ab" are both 9 bytes long, so their length is right and only the '=' or the newline is at
  // fault, while 99 runs past the data and 3 ends inside the key. The size 80 01 and ten zeros is
  // 2^80, too wide for 64 bits. The one ending in eight ff bytes is 2^64 - 1, which fits and fails
  // in a later step, so its message names no field.
  struct Case {
    const char* label;
    std::string tar;
    std::string want;
  } cases[] = {
      {"ends inside a header", file.substr(0, 511), "failed to read entire block"},
      {"ends inside the second header", file + file.substr(0, 100), "failed to read entire block"},
      {"ends inside the first end block", file + std::string(300, '\0'), "failed to read entire block"},
      {"checksum mismatch", tar_member({.name = "f", .checksum = "0000000"}) + tar_end(),
       "archive header checksum mismatch"},
      {"checksum not a number", tar_member({.name = "f", .checksum = "12x4"}) + tar_end(),
       "numeric field was not a number: 12x4 when getting cksum for f"},
      {"checksum not UTF-8", tar_member({.name = "f", .checksum = "1\xff"}) + tar_end(),
       "numeric field did not have utf-8 text: 1\xEF\xBF\xBD when getting cksum for f"},
      {"size not a number, the path with its prefix", tar_member({.name = "f", .size = "abc", .prefix = "pre"}),
       "numeric field was not a number: abc when getting size for pre/f"},
      {"size empty", tar_member({.name = "f", .size = std::string(12, '\0')}),
       "numeric field was not a number:  when getting size for f"},
      {"size not UTF-8", tar_member({.name = "f\xfe", .size = "\x7f\xfe"}),
       "numeric field did not have utf-8 text: \x7f\xEF\xBF\xBD when getting size for f\xEF\xBF\xBD"},
      {"size wider than 64 bits", tar_member({.name = "f", .size = std::string("\x80\x01", 2) + std::string(10, '\0')}),
       "size overflow when getting size for f"},
      {"size at the top of 64 bits", tar_member({.name = "f", .size = std::string("\x80\0\0\0", 4) + std::string(8, '\xff')}),
       "size overflow"},
      {"payload cut short", file.substr(0, 512), "unexpected EOF during skip"},
      {"skipped payload cut short", tar_member({.name = "d", .type = '5', .data = std::string(600, 'd')}).substr(0, 1000),
       "unexpected EOF during skip"},
      {"padding cut short", file.substr(0, 600), "unexpected EOF during skip"},
      {"long name cut short", long_name.substr(0, 514), "unexpected EOF during skip"},
      {"two long names", long_name + long_name + file + tar_end(), "two long name entries describing the same member"},
      {"two long links", long_link + long_link + file + tar_end(), "two long name entries describing the same member"},
      {"two pax headers", pax_member({{"path", "a"}}) + pax_member({{"path", "b"}}) + file + tar_end(),
       "two pax extensions entries describing the same member"},
      {"long name then end blocks", long_name + tar_end(),
       "members found describing a future member but no future member found"},
      {"pax header then the end of the stream", pax_member({{"path", "a"}}),
       "members found describing a future member but no future member found"},
      {"pax record length too long", tar_member({.name = "x", .type = 'x', .data = "99 path=a\n"}) + file + tar_end(),
       "failed to read extension"},
      {"pax record length too short", tar_member({.name = "x", .type = 'x', .data = "3 path=a\n"}) + file + tar_end(),
       "failed to read extension"},
      {"pax record without '='", tar_member({.name = "x", .type = 'x', .data = "9 pathab\n"}) + file + tar_end(),
       "failed to read extension"},
      {"pax record without a newline", tar_member({.name = "x", .type = 'x', .data = "9 path=ab"}) + file + tar_end(),
       "failed to read extension"},
      {"pax record length not a number", tar_member({.name = "x", .type = 'x', .data = "1a path=\n"}) + file + tar_end(),
       "failed to read extension"},
  };
  // The whole chain of messages must match, including the field and member it names. EF BF BD in
  // the expected texts is U+FFFD, which stands in for a byte that is not UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_chain(read_all(c.tar)), c.want);
  }
}

// Names and link targets go as long as an image holds them (4095 bytes and a NUL), and a record
// claiming a longer one is refused before anything of it is read: a 90 KB archive may claim a
// 600 MiB name.
TEST(TarReader, NamesAsLongAsAnImageHolds) {
  const std::string file = tar_member({.name = "f", .data = "x"});
  // GNU long names are stored with a closing NUL, which counts in the record's size: 4095
  // characters make 4096 bytes and pass, 4096 make 4097 and fail. Pax values have no NUL, so their
  // errors speak of 4096 against 4095.
  const auto long_record = [](char type, const std::string& value) {
    return tar_member({.name = "././@LongLink", .type = type, .data = value + std::string(1, '\0')});
  };
  const std::string longest(4095, 'n');
  const std::string too_long(4096, 'n');
  // The octal size 04540000000 is 300 * 8^7 = 629145600 bytes, or 600 MiB, while the archive holds
  // one byte of data. Getting the length error rather than an unexpected EOF shows that the claim
  // is refused before the data is read. A pax header as a whole has a limit of its own, 1048576
  // bytes.
  struct Case {
    const char* label;
    std::string tar;
    std::string want;  // the error; empty: read, with the name or target `longest`
  } cases[] = {
      {"GNU long name", long_record('L', longest) + file + tar_end(), ""},
      {"GNU long link", long_record('K', longest) + tar_member({.name = "l", .type = '2'}) + tar_end(), ""},
      {"pax path", pax_member({{"path", longest}}) + file + tar_end(), ""},
      {"pax link path", pax_member({{"linkpath", longest}}) + tar_member({.name = "l", .type = '2'}) + tar_end(), ""},
      {"GNU long name too long", long_record('L', too_long) + file + tar_end(),
       "GNU long name of 4097 bytes is longer than an image holds (4096 with its NUL)"},
      {"GNU long link too long", long_record('K', too_long) + file + tar_end(),
       "GNU long link of 4097 bytes is longer than an image holds (4096 with its NUL)"},
      {"a 600 MiB long name claimed", tar_member({.name = "././@LongLink", .type = 'L', .data = "x", .size = "04540000000"}),
       "GNU long name of 629145600 bytes is longer than an image holds (4096 with its NUL)"},
      {"pax path too long", pax_member({{"path", too_long}}) + file + tar_end(),
       "path of 4096 bytes is longer than an image holds (4095)"},
      {"pax link path too long", pax_member({{"linkpath", too_long}}) + tar_member({.name = "l", .type = '2'}) + tar_end(),
       "link target of 4096 bytes is longer than an image holds (4095)"},
      {"a pax header of 600 MiB claimed", tar_member({.name = "x", .type = 'x', .data = "x", .size = "04540000000"}),
       "pax extended header of 629145600 bytes is over 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto seen = read_all(c.tar);
    if (!c.want.empty()) {
      EXPECT_EQ(error_chain(seen), c.want);
      continue;
    }
    ASSERT_OK(seen);
    ASSERT_EQ(seen->size(), 1u);
    // The link cases produce an entry with a target, which is then the value to check; the others
    // have no link, so the path is checked.
    EXPECT_EQ(seen->front().link.value_or(seen->front().path), longest);
  }
}

// Every cut of an archive ends cleanly where a member could begin and fails with the right
// cause everywhere else.
TEST(TarReader, EveryTruncation) {
  // Blocks: 'E' a header where a member may begin, 'X' a header after an extension record,
  // 'D' data, 'Z' the first end block.
  const std::string tar = tar_member({.name = "././@LongLink", .type = 'L', .data = kLong}) +
                          tar_member({.name = "short", .data = std::string(600, 'f')}) + pax_member({{"path", "p"}}) +
                          tar_member({.name = "q", .type = '5'}) + tar_end();
  // One letter a block: the long-name header and its data (185 bytes fit in one block), the header
  // of "short" and its 600 bytes in two blocks, the pax header and its record, the header of "q",
  // and the first end block.
  const std::string kinds = "EDXDDEDXZ";
  // The extra 1 is the second end block: (9 + 1) * 512 = 5120 bytes. If a member changes its block
  // count, this stops the test before `kinds` is applied to the wrong blocks.
  ASSERT_EQ(tar.size(), (kinds.size() + 1) * 512);
  // `cut` is the number of bytes kept, from 0 to 4607, so the first end block is never whole.
  for (size_t cut = 0; cut < kinds.size() * 512; ++cut) {
    SCOPED_TRACE(cut);
    // The block that holds the first byte cut off. For cut = 512 that is block 1, 'D': the header
    // is complete and its data is gone.
    const char kind = kinds[cut / 512];
    const bool at_start = cut % 512 == 0;
    const auto got = read_all(std::string_view(tar).substr(0, cut));
    // Tested before the block boundary matters: once a header has promised data, losing it is an
    // error even when the cut falls exactly between two blocks.
    if (kind == 'D') {
      EXPECT_EQ(error_chain(got), "unexpected EOF during skip");
    } else if (!at_start) {
      EXPECT_EQ(error_chain(got), "failed to read entire block");
    } else if (kind == 'X') {
      EXPECT_EQ(error_chain(got), "members found describing a future member but no future member found");
    } else {
      // Left are cuts exactly before an 'E' or the 'Z'. Cut 0 is an empty archive, and cut 2560 =
      // 5 * 512 ends right after the data of "short".
      EXPECT_OK(got);
    }
  }
}

TEST(TarReader, SparseEntryFromGnuTarIsYieldedWithTheNextOne) {
  TempTree t;
  t.write("sp", "");
  // Extends the empty file to 40000 bytes without writing any, so that it is a hole from start to
  // end and tar has a reason to store it as sparse.
  ASSERT_EQ(::truncate(t.path("sp").c_str(), 40000), 0);
  t.write("after", "a");
  const auto r = run_command({"tar", "--format=gnu", "--sparse", "-cf", "out.tar", "sp", "after"}, t.root());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto tar = read_whole_file(t.path("out.tar"));
  ASSERT_OK(tar);
  const auto got = read_all(*tar);
  ASSERT_OK(got);
  // The type 'S' is not one read_all reads, so the payload is empty here whatever the file's size.
  // Finding "after" with its data shows that the reader got past the sparse entry to the right
  // block.
  EXPECT_EQ(*got, (std::vector<Seen>{{'S', "sp", {}, ""}, {'0', "after", {}, "a"}}));
}

TEST(TarReader, SparseMapErrors) {
  // A sparse header with its (offset, numbytes) pairs and real size as 11-digit octal texts.
  const auto sparse = [](std::vector<std::pair<std::string, std::string>> pairs, std::string real_size,
                         size_t stored, std::string magic = kGnuMagic, bool extended = false) {
    TarMember m{.name = "sp", .type = 'S', .data = std::string(stored, 'd'), .magic = magic};
    // The header has room for four pairs of 24 bytes, a 12-byte offset and a 12-byte length. The
    // first is at 386 and 398, the second at 410 and 422, and the fourth ends at 482, where the
    // flag for an extension block lies, with the real size after it at 483.
    for (size_t i = 0; i < pairs.size() && i < 4; ++i) {
      m.patches.push_back({386 + 24 * i, pairs[i].first});
      m.patches.push_back({398 + 24 * i, pairs[i].second});
    }
    m.patches.push_back({483, real_size});
    if (extended) m.patches.push_back({482, "\x01"});
    return m;
  };
  const auto with_extension = [](TarMember m, std::vector<std::pair<std::string, std::string>> pairs) {
    // An extension block uses the same 24-byte pairs but starts with them at offset 0.
    std::string block(512, '\0');
    for (size_t i = 0; i < pairs.size(); ++i) {
      block.replace(24 * i, pairs[i].first.size(), pairs[i].first);
      block.replace(24 * i + 12, pairs[i].second.size(), pairs[i].second);
    }
    const std::string header = tar_member(m);
    // The block goes between the header and the data. It is not part of the stored size, which is
    // why the valid continued map states 1024 bytes just like the one without an extension.
    return header.substr(0, 512) + block + header.substr(512) + tar_end();
  };
  // Octal texts: 1000 is 512, 2000 is 1024 and 144 is 100. The 3000 used as a real size below is
  // 1536.
  const std::string k0 = "00000000000", k512 = "00000001000", k1024 = "00000002000", k100 = "00000000144";
  // The valid map has chunks at 0 to 512 and 1024 to 1536 with a hole between them: 1024 bytes are
  // stored and the real size is 1536, the end of the last chunk. Each failing case breaks one of
  // these relations. The overlapping chunk starts at 100 although the one before ends at 1024; the
  // unaligned one is 100 bytes long and not the last, with 100 + 512 = 612 stored; the offset 2^64
  // - 1 plus 512 does not fit in 64 bits.
  struct Case {
    const char* label;
    std::string tar;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a valid map", tar_member(sparse({{k0, k512}, {k1024, k512}}, "00000003000", 1024)) + tar_end(), ""},
      {"a valid map continued in an extension block",
       with_extension(sparse({{k0, k512}}, "00000003000", 1024, kGnuMagic, true), {{k1024, k512}}), ""},
      {"not a GNU header", tar_member(sparse({{k0, k512}}, k512, 512, testing::kUstarMagic)),
       "sparse entry type listed but not GNU header"},
      {"stored size larger than the chunks", tar_member(sparse({{k0, k512}}, k512, 1024)) + tar_end(),
       "mismatch in sparse file chunks and entry size in header"},
      {"real size differs from the chunks' end", tar_member(sparse({{k0, k512}}, k1024, 512)) + tar_end(),
       "mismatch in sparse file chunks and size in header"},
      {"chunks claim more than is stored", tar_member(sparse({{k0, k1024}}, k1024, 512)) + tar_end(),
       "sparse file consumed more data than the header listed"},
      {"chunk end beyond 64 bits",
       tar_member(sparse({{std::string("\x80\0\0\0", 4) + std::string(8, '\xff'), k512}}, k0, 512)) + tar_end(),
       "more bytes listed in sparse file than u64 can hold"},
      {"overlapping chunks", tar_member(sparse({{k512, k512}, {k100, k512}}, k1024, 1024)) + tar_end(),
       "out of order or overlapping sparse blocks"},
      {"unaligned chunk before another", tar_member(sparse({{k0, k100}, {k1024, k512}}, "00000003000", 612)) + tar_end(),
       "previous block in sparse file was not aligned to 512-byte boundary"},
      {"offset not a number", tar_member(sparse({{"0000000000z", k512}}, k512, 512)) + tar_end(),
       "numeric field was not a number: 0000000000z when getting offset from sparse header"},
      {"length not a number", tar_member(sparse({{k0, "zz"}}, k512, 512)) + tar_end(),
       "numeric field was not a number: zz when getting length from sparse header"},
      {"real size not a number", tar_member(sparse({{k0, k512}}, "r", 512)) + tar_end(),
       "numeric field was not a number: r when getting real_size for sp"},
      {"extension block missing", tar_member(sparse({{k0, k512}}, k512, 512, kGnuMagic, true)).substr(0, 512),
       "failed to read entire block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // read_all does not read the payload of an 'S' entry, so these errors have to come up while
    // the entries are walked, without the data being asked for.
    const auto got = read_all(c.tar);
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      EXPECT_EQ(error_chain(got), c.want);
    }
  }
}

}  // namespace
}  // namespace tovrel

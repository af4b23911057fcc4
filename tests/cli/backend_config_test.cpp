/*
 * Pins down the backend setting at two levels: parsing text in memory, then loading a file from a
 * path. The parser tests run one table through parse_backend_config and compare either the
 * optional backend or the exact error chain. The loader tests build real files, directories and
 * links in a temporary tree, and check the fallback backend and the path prefix put on errors.
 */
#include "cli/backend_config.h"

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/temp_tree.h"

namespace tovrel {
namespace {

TEST(ParseBackendConfig, Lines) {
  struct Case {
    std::string text;
    // Empty with an empty error means the text parsed but set no backend, which is distinct from a
    // failure.
    std::optional<Backend> backend;  // when it parses
    std::string error;               // when it fails
  };
  // Error precedence matters here: a second "backend = foo" reports the unsupported value, not the
  // duplicate, so the value is checked first. A '#' cuts the line even inside a word, leaving
  // 'toy' from "toy#box". Comment and blank lines still count towards line numbers.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"# only a comment\n\n   \n", std::nullopt, ""},
      {"backend = sbase # userland\n", Backend::Sbase, ""},
      {"backend=sbase", Backend::Sbase, ""},
      {"  backend  =  toybox  \n", Backend::Toybox, ""},
      {"\tbackend\t=\tsbase\r\n", Backend::Sbase, ""},
      {"\u3000backend\u00a0=\u2003sbase\u2029\n", Backend::Sbase, ""},  // Unicode white space
      {"backend = \"sbase\"\n", std::nullopt, "unsupported backend '\"sbase\"'"},
      {"backend =\n", std::nullopt, "unsupported backend ''"},
      {"backend = toy#box\n", std::nullopt, "unsupported backend 'toy'"},
      {"Backend = sbase\n", std::nullopt, "line 1: unsupported key 'Backend'"},
      {"= sbase\n", std::nullopt, "line 1: unsupported key ''"},
      {"backend = a = b\n", std::nullopt, "unsupported backend 'a = b'"},
      {"\n#\n\nbackend\n", std::nullopt, "line 4: expected key = value"},
      {"#\r\nbackend = toybox\n\n\nbackend = toybox\n", std::nullopt, "line 5: duplicate backend setting"},
      {"#\nbackend = toybox\n\n\nbackend = foo\n", std::nullopt, "unsupported backend 'foo'"},
      {"backend = sbase\nbogus\n", std::nullopt, "line 2: expected key = value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_backend_config(c.text);
    if (c.error.empty()) {
      ASSERT_OK(result);
      EXPECT_EQ(*result, c.backend);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), c.error);
    }
  }
}

TEST(LoadBackendConfig, FilesThatAreNotRegularMeanToybox) {
  testing::TempTree t;
  t.mkdir("a-directory");
  t.symlink("dangling", "nowhere");
  // Unlike the parser, which yields no backend for empty text, the loader settles on Toybox here.
  for (const std::filesystem::path& path : {std::filesystem::path(""), t.path("missing"), t.path("a-directory"),
                                            t.path("dangling")}) {
    SCOPED_TRACE(path);
    const auto result = load_backend_config(path);
    ASSERT_OK(result);
    EXPECT_EQ(*result, Backend::Toybox);
  }
}

TEST(LoadBackendConfig, ReadsAndWrapsErrorsWithThePath) {
  testing::TempTree t;
  const auto sbase = t.write("sbase.conf", "backend = sbase\n");
  const auto via_link = t.symlink("link.conf", "sbase.conf");
  const auto bad_key = t.write("bad.conf", "# c\n\nbackend = toybox\n\ncompression = 19\n");
  // The lone byte 0xE9 followed by a newline is invalid UTF-8, and fails the load although it sits
  // in a comment.
  const auto not_utf8 = t.write("latin1.conf", "backend = sbase # caf\xe9\n");

  EXPECT_EQ(load_backend_config(sbase).value(), Backend::Sbase);
  EXPECT_EQ(load_backend_config(via_link).value(), Backend::Sbase);
  EXPECT_EQ(error_chain(load_backend_config(bad_key)),
            "failed to parse " + bad_key.string() + ": line 5: unsupported key 'compression'");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the reason's wording free.
  EXPECT_EQ(error_chain(load_backend_config(not_utf8)).rfind("failed to read " + not_utf8.string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace tovrel

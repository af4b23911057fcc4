/*
 * Checks that a kernel command line is split into names and optional values, with quotes and the
 * "--" that ends the kernel's own parameters handled as the kernel does.
 */
#include "formats/kernel_cmdline.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

// The bar shows that a value is present, even an empty one: "x=" gives [x|], but "y" gives [y].
std::string describe(const std::vector<KernelParam>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += "[" + name + (value ? "|" + *value : "") + "]";
  }
  return out;
}

// A bare "--" ends the list, so what follows it is lost; in quotes it is a parameter like another.
TEST(SplitKernelCmdline, SplitsAndUnquotesAsTheKernelDoes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"  ro  quiet\n", "[ro][quiet]"},
      {"root=/dev/vda1 rw", "[root|/dev/vda1][rw]"},
      {"k=v=w", "[k|v=w]"},
      {"x= y", "[x|][y]"},
      {"a=\"b c\" d", "[a|b c][d]"},
      {"\"a b=c d\" e", "[a b|c d][e]"},
      // Only a quote that opens the value or the word is dropped, with the one that closes the word.
      {"a=b\"c d\"", "[a|b\"c d\"]"},
      {"root=LABEL=\"my disk\"", "[root|LABEL=\"my disk\"]"},
      {"a=\"b c", "[a|b c]"},
      {"a=\"", "[a|]"},
      {"init=/bin/x -- root=/dev/sdb single", "[init|/bin/x]"},
      {"--", ""},
      {"\"--\" ro", "[--][ro]"},
  };
  for (const auto& [cmdline, want] : cases) {
    SCOPED_TRACE(std::string(cmdline));
    EXPECT_EQ(describe(split_kernel_cmdline(cmdline)), want);
  }
}

}  // namespace
}  // namespace tovrel::init

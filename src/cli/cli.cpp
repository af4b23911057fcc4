/*
 * Declares the options of tovrel and turns the arguments into a Cli. parse_cli binds the options
 * to the fields of a local Cli, which parse_arguments fills by running the parser; that second
 * function also turns help and usage errors into text and an exit status, whatever the program's
 * options are.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include "formats/text.h"

namespace tovrel {
namespace {

// CLI11 takes an empty string from a validator as acceptance and any other text as the error
// message.
const CLI::Validator kUtf8Text(
    [](std::string& value) { return is_valid_utf8(value) ? std::string() : "invalid UTF-8 in argument"; }, "", "UTF-8");

}  // namespace

std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Cli cli;
  CLI::App app("Fast initramfs generator producing cpio archives compressed with zstd", "tovrel");
  std::string init_bin;
  app.add_option("kver", cli.kernel_version)->check(kUtf8Text);
  // Each -m takes exactly one value, and repeats add up: "-m a -m b" gives both modules, while in
  // "-m a b" the b is left over for kver.
  app.add_option("-m,--module", cli.modules)
      ->type_name("MODULE")
      ->check(kUtf8Text)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  // Giving this flag twice is a usage error.
  app.add_flag("--no-default-modules", cli.no_default_modules, "Disable built-in default module list")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--no-auto-root-modules", cli.no_auto_root_modules,
               "Disable automatic detection of root filesystem/storage modules from the host")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* init_option = app.add_option("--init-bin", init_bin,
                                     "Path to static init binary to place at /init (defaults to installed tovrel init)")
                          ->type_name("PATH");

  if (auto exit = parse_arguments(app, args, out, err, "tovrel [OPTIONS] [kver]")) return std::unexpected(*exit);
  // The count tells an option that was not given from one given an empty path. The path has no
  // UTF-8 check, since file names may hold any bytes.
  if (init_option->count() > 0) cli.init_bin = std::filesystem::path(init_bin);
  return cli;
}

std::optional<CliExit> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err, std::string_view usage) {
  // CLI11 wants the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CallForHelp derives from ParseError, so its handler must come first, or asking for help would
  // be reported as an error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n"
        << "Usage: " << usage << "\n\n"
        << "For more information, try '--help'.\n";
    return CliExit{2};
  }
  return std::nullopt;
}

}  // namespace tovrel

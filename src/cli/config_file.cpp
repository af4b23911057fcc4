/*
 * Reads "key = value" configuration text into a ConfigFile, one layer over another.
 * load_host_config starts with the main file and passes the result as the base of each drop-in in
 * turn; parse_config_file splits the text into lines and hands each setting to set_key, which
 * checks the value and overwrites that field alone. Settings a file does not mention thus keep the
 * value of the layer below. The first error ends the load, and no partly filled configuration is
 * returned.
 */
#include "cli/config_file.h"

#include <algorithm>

#include "support/files.h"
#include "formats/text.h"

namespace tovrel {
namespace {

// The parser accepts only the kinds listed here, so a new kind needs an entry as well as its text
// in luks_token_text.
constexpr LuksToken kLuksTokens[] = {LuksToken::Tpm2, LuksToken::Fido2};

// Keeps the order of first appearance: "lvm luks lvm" becomes lvm, luks. The search is linear,
// which suits lists typed by hand.
template <typename T>
void add_once(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A list of absolute host paths; `what` names one of them in the error.
Result<std::vector<std::string>> parse_paths(std::string_view value, std::string_view what) {
  // An empty value gives an empty list and no error. Words are split at white space, so a path
  // containing a space cannot be written, and whether a path exists is not checked here.
  std::vector<std::string> paths;
  for (const auto word : split_white_space(value)) {
    if (!word.starts_with('/')) {
      return fail("unsupported " + std::string(what) + " '" + std::string(word) + "' (not an absolute path)");
    }
    add_once(paths, std::string(word));
  }
  return paths;
}

Result<std::vector<StorageLayer>> parse_storage(std::string_view value) {
  std::vector<StorageLayer> layers;
  for (const auto word : split_white_space(value)) {
    auto layer = parse_storage_layer(word);
    if (!layer) return fail(std::move(layer.error()));
    add_once(layers, *layer);
  }
  return layers;
}

// "none" alone, or token kinds.
Result<std::vector<LuksToken>> parse_luks_tokens(std::string_view value) {
  // An empty list is returned only for "none", which callers can tell from a key that was never
  // set. Beside other words "none" is looked up as a token kind and fails, and a value without
  // words fails at the end.
  std::vector<LuksToken> tokens;
  const auto words = split_white_space(value);
  if (words.size() == 1 && words.front() == "none") return tokens;
  for (const auto word : words) {
    const auto known = std::find_if(std::begin(kLuksTokens), std::end(kLuksTokens),
                                    [&](LuksToken token) { return luks_token_text(token) == word; });
    if (known == std::end(kLuksTokens)) return fail("unsupported LUKS token kind '" + std::string(word) + "'");
    add_once(tokens, *known);
  }
  if (tokens.empty()) return fail("unsupported luks-tokens setting '' (token kinds, or none)");
  return tokens;
}

Result<bool> parse_yes_no(std::string_view value, std::string_view what) {
  if (value == "yes") return true;
  if (value == "no") return false;
  return fail("unsupported " + std::string(what) + " '" + std::string(value) + "'");
}

// A TCP port: 1 to 65535, in decimal digits alone.
Result<uint16_t> parse_port(std::string_view value) {
  // The length limit keeps std::stoul within range, since five digits are at most 99999. "00022"
  // gives 22, "65536" passes this test but fails the range check, and "123456" becomes 0 and fails
  // there too.
  const bool digits = !value.empty() && value.size() <= 5 &&
                      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  const unsigned long port = digits ? std::stoul(std::string(value)) : 0;
  if (port == 0 || port > 65535) return fail("unsupported ssh-port '" + std::string(value) + "' (a port number, 1 to 65535)");
  return static_cast<uint16_t>(port);
}

// Checks a key's value and stores it; the value is checked before the repetition.
Result<void> set_key(ConfigFile& config, std::string_view key, std::string_view value, bool& seen,
                     const std::string& at_line) {
  // A list replaces the one from the base instead of adding to it, so an empty "programs =" in a
  // drop-in clears the programs set before.
  if (key == "backend") {
    auto backend = parse_backend_name(value);
    if (!backend) return fail(std::move(backend.error()));
    config.backend = *backend;
  } else if (key == "programs") {
    auto paths = parse_paths(value, "program");
    if (!paths) return fail(std::move(paths.error()));
    config.programs = std::move(*paths);
  } else if (key == "files") {
    auto paths = parse_paths(value, "file");
    if (!paths) return fail(std::move(paths.error()));
    config.files = std::move(*paths);
  } else if (key == "storage") {
    auto layers = parse_storage(value);
    if (!layers) return fail(std::move(layers.error()));
    config.storage = std::move(*layers);
  } else if (key == "microcode") {
    auto microcode = parse_yes_no(value, "microcode setting");
    if (!microcode) return fail(std::move(microcode.error()));
    config.microcode = *microcode;
  } else if (key == "rescue-shell") {
    auto shell = parse_yes_no(value, "rescue-shell setting");
    if (!shell) return fail(std::move(shell.error()));
    config.rescue_shell = *shell;
  } else if (key == "keymap") {
    if (value != "none") {
      auto paths = parse_paths(value, "keymap");
      if (!paths) return fail(std::move(paths.error()));
      if (paths->size() != 1) {
        return fail("unsupported keymap '" + std::string(value) + "' (not none or one absolute path)");
      }
    }
    // "none" is stored as a set but empty keymap, which differs from leaving the key out: that
    // keeps the base's value.
    config.keymap = value == "none" ? "" : std::string(value);
  } else if (key == "luks-tokens") {
    auto tokens = parse_luks_tokens(value);
    if (!tokens) return fail(std::move(tokens.error()));
    config.luks_tokens = std::move(*tokens);
  } else if (key == "remote-unlock") {
    if (value != "ssh" && value != "no") return fail("unsupported remote-unlock setting '" + std::string(value) + "' (ssh or no)");
    config.remote_unlock_ssh = value == "ssh";
  } else if (key == "ssh-authorized-keys") {
    auto paths = parse_paths(value, "ssh-authorized-keys file");
    if (!paths) return fail(std::move(paths.error()));
    if (paths->size() != 1) {
      return fail("unsupported ssh-authorized-keys file '" + std::string(value) + "' (not one absolute path)");
    }
    config.ssh_authorized_keys = paths->front();
  } else if (key == "ssh-port") {
    auto port = parse_port(value);
    if (!port) return fail(std::move(port.error()));
    config.ssh_port = *port;
  } else if (key == "network") {
    auto network = parse_yes_no(value, "network setting");
    if (!network) return fail(std::move(network.error()));
    config.network = *network;
  } else if (key == "drivers") {
    if (value != "default" && value != "most") return fail("unsupported drivers setting '" + std::string(value) + "'");
    config.drivers = value == "most" ? DriverSet::Most : DriverSet::Default;
  } else if (key == "uki") {
    auto uki = parse_yes_no(value, "uki setting");
    if (!uki) return fail(std::move(uki.error()));
    config.uki = *uki;
  } else {
    // The caller lets through only the keys in its table, so what remains here is uki-sign-key or
    // uki-sign-cert. A key added to the table without its own branch above would be taken for the
    // certificate.
    const bool is_key = key == "uki-sign-key";
    auto paths = parse_paths(value, is_key ? "signing key" : "signing certificate");
    if (!paths) return fail(std::move(paths.error()));
    if (paths->size() != 1) {
      return fail("unsupported " + std::string(is_key ? "signing key" : "signing certificate") + " '" +
                  std::string(value) + "' (not one absolute path)");
    }
    (is_key ? config.uki_sign_key : config.uki_sign_cert) = paths->front();
  }
  // The field has already been overwritten here, which does no harm because the caller drops the
  // whole configuration on an error. The flag covers one parse only, so a drop-in may set a key
  // again.
  if (seen) return fail(at_line + "duplicate " + std::string(key) + " setting");
  seen = true;
  return {};
}

// The file at `path` over `base`; errors name the file as `name`.
Result<ConfigFile> read_config_file(const std::filesystem::path& path, const std::filesystem::path& name,
                                    ConfigFile base) {
  auto text = read_whole_file(path);
  // Bad encoding is made into a read error, so that it gets the same "failed to read" context as a
  // file that could not be read.
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(std::move(text.error()).context("failed to read " + shown(name)));
  auto parsed = parse_config_file(*text, std::move(base));
  if (!parsed) return fail(std::move(parsed.error()).context("failed to parse " + shown(name)));
  return parsed;
}

}  // namespace

// Everything but Tpm2 is given as "fido2", so a third kind would need its own case.
std::string_view luks_token_text(LuksToken token) {
  return token == LuksToken::Tpm2 ? "tpm2" : "fido2";
}

std::string_view storage_layer_text(StorageLayer layer) {
  switch (layer) {
    case StorageLayer::Luks:
      return "luks";
    case StorageLayer::Lvm:
      return "lvm";
    case StorageLayer::Md:
      return "md";
  }
  return "";
}

Result<StorageLayer> parse_storage_layer(std::string_view value) {
  // Compares with the words of storage_layer_text, so each spelling is written once and the two
  // functions stay inverse to each other.
  for (const auto layer : {StorageLayer::Luks, StorageLayer::Lvm, StorageLayer::Md}) {
    if (value == storage_layer_text(layer)) return layer;
  }
  return fail("unsupported storage layer '" + std::string(value) + "'");
}

Result<ConfigFile> parse_config_file(std::string_view text, ConfigFile base) {
  static constexpr std::string_view kKeys[] = {"backend", "programs",     "files", "storage",
                                               "microcode", "rescue-shell", "uki",   "uki-sign-key",
                                               "uki-sign-cert", "keymap", "luks-tokens", "drivers",
                                               "network", "remote-unlock", "ssh-authorized-keys", "ssh-port"};
  // One flag for each entry of kKeys, at the same index.
  bool seen[std::size(kKeys)] = {};
  ConfigFile config = std::move(base);
  size_t number = 0;
  // The last line needs no newline at its end, and a final newline does not start another line:
  // "a\nb" and "a\nb\n" both have two.
  for (size_t pos = 0; pos < text.size();) {
    const size_t newline = text.find('\n', pos);
    std::string_view line = text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    // Blank and comment lines are counted too, so that the number in an error matches what an
    // editor shows.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);

    // A '#' starts a comment anywhere in the line, so no value can contain one: "files = /a # b"
    // sets just "/a". Without a '#', find gives npos and substr keeps the whole line.
    line = trim_white_space(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Only the first '=' separates, so the value may hold more of them: "files = /a=b" gives the
    // path "/a=b".
    const size_t equals = line.find('=');
    const std::string at_line = "line " + std::to_string(number) + ": ";
    if (equals == std::string_view::npos) return fail(at_line + "expected key = value");
    const std::string_view key = trim_white_space(line.substr(0, equals));
    const std::string_view value = trim_white_space(line.substr(equals + 1));
    const auto known = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (known == std::end(kKeys)) return fail(at_line + "unsupported key '" + std::string(key) + "'");
    if (auto r = set_key(config, key, value, seen[known - std::begin(kKeys)], at_line); !r) {
      return fail(std::move(r.error()));
    }
  }
  // This looks at the merged result after each file. A drop-in may replace just the key when the
  // base already has both, but a main file with only the key fails even if a drop-in would bring
  // the certificate.
  if (config.uki_sign_key.empty() != config.uki_sign_cert.empty()) {
    return fail("uki-sign-key and uki-sign-cert go together: set both or neither");
  }
  return config;
}

Result<ConfigFile> load_config_file(const std::filesystem::path& path, ConfigFile base) {
  // A path that is not a regular file is no error: the base comes back unchanged.
  if (!is_regular(path)) return base;
  return read_config_file(path, path, std::move(base));
}

Result<ConfigFile> load_host_config(const HostRoot& host) {
  auto config = load_config_file(host.resolve("/etc/tovrel.conf"));
  if (!config) return config;

  const std::filesystem::path dir = "/etc/tovrel.conf.d";
  std::error_code ec;
  // symlink_status does not follow a link at the end of the path, so a dangling link there counts
  // as present and goes on to the listing instead of being taken for a missing directory.
  if (!std::filesystem::exists(std::filesystem::symlink_status(host.resolve(dir), ec))) return config;
  const auto names = host.list_dir(dir);
  if (!names) return fail("failed to read " + shown(host.resolve(dir)) + ": not a directory that can be listed");
  std::vector<std::string> drop_ins;
  for (const auto& name : *names) {
    if (name.ends_with(".conf") && !name.starts_with('.')) drop_ins.push_back(name);
  }
  // Later files win, so the order must not depend on how the directory is listed. Names compare
  // byte by byte: "10-a.conf" comes before "9-b.conf", whose settings therefore prevail.
  std::sort(drop_ins.begin(), drop_ins.end());
  for (const auto& name : drop_ins) {
    // A link (a package's drop-in may be one) is followed below the host root, as any host path.
    const std::filesystem::path path = host.resolve(dir / name);
    const auto target = host.canonical(dir / name);
    // A drop-in that leads nowhere or to something other than a file stops the load, where a
    // missing main file is passed over.
    if (!target || !host.is_regular_file(*target)) return fail("failed to read " + shown(path) + ": not a regular file");
    // The bytes come from the link's target, while errors name the path in the drop-in directory,
    // where the user would look for it.
    config = read_config_file(host.resolve(*target), path, std::move(*config));
    if (!config) return config;
  }
  return config;
}

}  // namespace tovrel

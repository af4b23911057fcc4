// The checks of what the bundled init reads: the kernel command line (its boot, storage, failure
// and module options), the image's crypttab and modprobe.d file, device-mapper names of LVM
// volumes, the .modinfo section of each module file, and LUKS2 headers.

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "init/boot_options.h"
#include "formats/crypttab.h"
#include "init/failure_policy.h"
#include "init/ip_config.h"
#include "formats/luks_header.h"
#include "formats/modinfo.h"
#include "formats/module_config.h"
#include "init/storage_options.h"

namespace tovrel::testing {
namespace {

// A fixed set, independent of the locale, and defined for negative char values too, which
// std::isspace is not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One parameter as a command line would carry it: quoted when it holds white space, is empty or
// would end the kernel's parameters.
std::string written(const init::KernelParam& param) {
  // A missing value leaves out the '=' and an empty one keeps it, so `a` and `a=` stay two
  // different parameters.
  const std::string word = param.value ? param.name + "=" + *param.value : param.name;
  const bool plain = !word.empty() && word != "--" && std::none_of(word.begin(), word.end(), is_space);
  if (plain) return word;
  // Quotes around the value alone are enough when the name has no white space: name a with value
  // "b c" is written a="b c".
  if (param.value && std::none_of(param.name.begin(), param.name.end(), is_space)) {
    return param.name + "=\"" + *param.value + "\"";
  }
  // What is left needs quotes around the whole word: a name with white space, the empty word,
  // written as "", and a bare --, which unquoted would end the parameters.
  return "\"" + word + "\"";
}

// Order and length count, and a missing value differs from an empty one, since the values are
// compared as optionals.
bool same(const std::vector<init::KernelParam>& a, const std::vector<init::KernelParam>& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.name == y.name && x.value == y.value; });
}

// A quote inside a name or value has no escape on a command line, so a round trip is only required
// of parameters for which this is false.
bool has_quote(const std::vector<init::KernelParam>& params) {
  return std::any_of(params.begin(), params.end(), [](const init::KernelParam& p) {
    return p.name.find('"') != std::string::npos || (p.value && p.value->find('"') != std::string::npos);
  });
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // The casts keep bytes above 127 from reaching tolower as negative numbers, which is undefined.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                              std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

// The same bytes are read three times over, as plain parameters, as boot options and as network
// options; no part uses a result of the one before.
void check_kernel_cmdline(std::string_view bytes) {
  // Parameters without quotes of their own read back the same once written out again.
  const auto params = init::split_kernel_cmdline(bytes);
  // From here to the end of the function this variable hides the has_quote function above.
  const bool has_quote = std::any_of(params.begin(), params.end(), [](const init::KernelParam& p) {
    return p.name.find('"') != std::string::npos || (p.value && p.value->find('"') != std::string::npos);
  });
  if (!has_quote) {
    std::string line;
    // The space after each parameter separates it from the next, and the last one must not add a
    // parameter. Runs of white space shrink: `a=1   b` is written `a=1 b ` and must still give
    // two.
    for (const auto& param : params) line += written(param) + " ";
    require(same(init::split_kernel_cmdline(line), params), "written-out parameters split differently");
  }

  const auto options = init::parse_boot_options(bytes);
  if (options.root) {
    require(!options.root->text.empty(), "a root= without text");
    const auto& root = *options.root;
    // Written as an implication: only a root of kind Path must have the same text and value.
    require(root.kind != init::RootSpec::Kind::Path || root.text == root.value, "a root= path that is not its text");
    // A tag's value ends its text, but in quotes or as a /dev/disk/by-* link with udev's escapes.
    require(root.text.ends_with(root.value) || root.text.ends_with("\"" + root.value + "\"") ||
                root.text.starts_with("/dev/disk/by-"),
            "a root= value that its text does not end in");
  }
  for (const std::string& type : options.fs_types) {
    require(!type.empty() && type.find(',') == std::string::npos, "a rootfstype= entry is empty or holds a comma");
  }
  // Required of every input, so a command line without init= must still end up with a program to
  // run.
  require(!options.init.empty(), "an empty init= program");
  require(options.root_wait_seconds >= 0, "a negative wait for the root");

  // ip=: a static interface has an address and a contiguous netmask; no two share a device.
  const auto network = init::parse_network_options(bytes);
  // Each interface is compared with those before it, so each pair is seen once. An empty device
  // name passes the length test, but two empty ones count as the same device.
  for (size_t i = 0; i < network.interfaces.size(); ++i) {
    const auto& config = network.interfaces[i];
    // DHCP needs neither address nor mask. The order of the && matters, as the netmask is
    // dereferenced only once it is known to be there.
    require(config.dhcp || (config.client && config.netmask && init::netmask_prefix(*config.netmask)),
            "a static ip= without an address or a contiguous netmask");
    // Linux keeps interface names in 16 bytes with the closing NUL, which leaves 15 for the name.
    require(config.device.size() < 16 && config.device.find('/') == std::string::npos, "an ip= device that is no interface name");
    for (size_t j = 0; j < i; ++j) require(network.interfaces[j].device != config.device, "two ip= for one device");
  }
  for (const auto& warning : network.warnings) require(warning.starts_with("ignoring ip"), "an ip= warning that names nothing");
}

void check_modinfo(std::string_view bytes) {
  const auto info = init::parse_modinfo(bytes);
  if (!info) return;
  for (const std::string& name : info->depends) {
    require(name.find_first_of(",-") == std::string::npos, "a depends= entry holds a comma or is not normalised");
  }
  for (const auto* list : {&info->soft_pre, &info->soft_post}) {
    for (const std::string& name : *list) {
      // In a softdep text the markers only switch lists: "pre: a post: b" puts a into one and b
      // into the other, and neither marker may be taken for a module.
      require(!name.empty() && name.find_first_of(" \t") == std::string::npos && name != "pre:" && name != "post:",
              "a softdep= entry is empty, holds white space or is a list marker");
    }
  }
}

}  // namespace tovrel::testing

namespace tovrel::testing {

void check_storage_cmdline(std::string_view bytes) {
  const auto options = init::parse_storage_options(bytes);
  for (size_t i = 0; i < options.luks_uuids.size(); ++i) {
    const std::string& uuid = options.luks_uuids[i];
    require(!uuid.empty() && !uuid.starts_with("luks-"), "an rd.luks.uuid entry is empty or keeps its luks- prefix");
    // The length is tested first; then each position must hold a hyphen or a hexadecimal digit, in
    // groups of 8, 4, 4, 4 and 12.
    require(uuid.size() == 36 && std::all_of(uuid.begin(), uuid.end(),
                                             [&](char c) {
                                               // The position comes from the character's address,
                                               // so the lambda must take it by reference; a copy
                                               // would have an unrelated address.
                                               const size_t at = static_cast<size_t>(&c - uuid.data());
                                               const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
                                               return hyphen ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
                                             }),
            "an rd.luks.uuid entry that is no UUID");
    // Case is ignored because hexadecimal digits mean the same in both cases: a UUID repeated in
    // capitals is still a duplicate.
    for (size_t j = 0; j < i; ++j) require(!same_ignoring_case(options.luks_uuids[j], uuid), "a UUID twice");
  }
  for (const auto& name : options.luks_names) {
    require(!name.uuid.empty() && !name.name.empty(), "an rd.luks.name= without a UUID or a name");
    // Giving a name also asks for the unlocking, so the UUID must be in the other list even if no
    // rd.luks.uuid= mentions it.
    require(std::any_of(options.luks_uuids.begin(), options.luks_uuids.end(),
                        [&](const std::string& uuid) { return same_ignoring_case(uuid, name.uuid); }),
            "an rd.luks.name= whose UUID is not to be unlocked");
  }
  for (const auto& key : options.luks_keys) {
    require(key.file.starts_with('/') && key.file != "/", "an rd.luks.key= whose key file is no absolute path");
    require(!key.device || !key.device->text.empty(), "an rd.luks.key= with an empty key device");
  }
  // noresume wins over resume=. The value dropped may be kept in ignored_resume, which must stay
  // empty when there is no noresume.
  require(!options.resume || !options.noresume, "noresume left resume= set");
  require(!options.resume || !options.resume->text.empty(), "an empty resume=");
  require(options.ignored_resume.empty() || options.noresume, "a resume= ignored without noresume");
  // LVM names reach lvm as arguments and inside a --select string.
  const auto lvm_safe = [](const std::string& name) {
    // A leading '-' would read as an option, '/' separates a group from its volume, and quotes,
    // '|', '&' and '=' have a meaning in a selection.
    return !name.empty() && !name.starts_with('-') && name.find_first_of("/\"'|&= \t\n") == std::string::npos;
  };
  for (size_t i = 0; i < options.lvm_lvs.size(); ++i) {
    const auto& lv = options.lvm_lvs[i];
    require(lvm_safe(lv.vg) && lvm_safe(lv.lv), "an rd.lvm.lv= name lvm could misread");
    for (size_t j = 0; j < i; ++j) require(!(options.lvm_lvs[j] == lv), "an rd.lvm.lv= twice");
  }
  for (const auto& vg : options.lvm_vgs) require(lvm_safe(vg), "an rd.lvm.vg= name lvm could misread");
  // Choosing what to activate needs a root, so without a root= this part is passed over.
  if (const auto root = init::parse_boot_options(bytes).root) {
    const auto activation = init::choose_lvm_activation(options, *root, options.resume);
    for (const auto& lv : activation.lvs) require(lvm_safe(lv.vg) && lvm_safe(lv.lv), "an LV name lvm could misread");
    require(activation.autoactivate || !activation.lvs.empty() || !activation.vgs.empty(), "nothing to activate");
    for (const auto& command : init::lvm_activation_commands(activation)) {
      // The selection, where there is one, is the last argument, so a command must have at least
      // one word. A last argument without quotes counts 0, which is even.
      require(std::count(command.back().begin(), command.back().end(), '"') % 2 == 0, "an open quote in a selection");
    }
  }

  // The same bytes are tried under both settings of the image, since the command line may only
  // take the shell away, never bring it back.
  for (const bool image_allows : {true, false}) {
    const auto policy = init::parse_failure_policy(bytes, image_allows);
    require(policy.panic_seconds >= 0, "a negative panic= delay");
    // Exactly one of the two must hold: the shell is on, or there is a reason. On with a reason
    // gives true != true, off without one false != false, and both fail.
    require(policy.shell != !policy.shell_off_reason.empty(), "a shell turned off without a reason, or on with one");
    require(image_allows || !policy.shell, "the command line turned on a shell the image turned off");
  }
}

void check_crypttab(std::string_view bytes) {
  const auto lines = init::split_crypttab(bytes);
  // Starting at 0 makes the first valid line number 1. Numbers must rise but may skip, as comments
  // give no line.
  size_t last = 0;
  for (const auto& line : lines) {
    require(line.number > last, "crypttab lines out of order");
    last = line.number;
    require(!line.name.empty() && !line.name.starts_with('#'), "a crypttab line without a name, or a comment");
    // Empty fields pass here; the name is the only one that must have text.
    for (const auto* field : {&line.name, &line.device, &line.key, &line.options}) {
      require(field->find_first_of(" \t\r\n") == std::string::npos, "a crypttab field that holds white space");
    }
    require(line.text.find('\n') == std::string::npos, "a crypttab line that holds a line end");
    const auto options = init::parse_crypttab_options(line.options);
    require(options.tries >= 0, "a negative number of tries");
    for (const auto& flag : init::cryptsetup_open_flags(options)) {
      require(flag.starts_with("--"), "a cryptsetup flag that is no option");
    }
  }
  // A second reader takes the same bytes from the start, and its entries carry the device already
  // read as a root specification.
  for (const auto& entry : init::parse_crypttab(bytes)) {
    require(!entry.name.empty() && entry.name.find_first_of(" \t\r\n") == std::string::npos && !entry.name.starts_with('#'),
            "a crypttab name that is empty, holds white space or is a comment");
    require(!entry.device.text.empty() && entry.device.text.find_first_of(" \t\r\n") == std::string::npos,
            "a crypttab device that is empty or holds white space");
    for (const std::string_view link : {"/dev/disk/by-uuid/", "/dev/disk/by-partuuid/", "/dev/disk/by-label/", "/dev/disk/by-partlabel/"}) {
      // substr throws when it starts past the end, so the start is held to the text's length; a
      // text shorter than the link leaves an empty rest.
      const std::string_view rest = std::string_view(entry.device.text).substr(std::min(link.size(), entry.device.text.size()));
      // /dev/disk/by-uuid/12 must be read as a tag. It may stay a path when nothing follows the
      // directory, or when another '/' does, as in /dev/disk/by-uuid/a/b.
      require(!entry.device.text.starts_with(link) || rest.empty() || rest.find('/') != std::string_view::npos ||
                  entry.device.kind != init::RootSpec::Kind::Path,
              "a /dev/disk/by- link not read as its tag");
    }
    // Only the plain spelling can be compared with the value directly: the quoted one has quotes
    // around it, and a link may hold udev's escapes.
    require(entry.device.kind != init::RootSpec::Kind::PartLabel || entry.device.text == "PARTLABEL=" + entry.device.value ||
                entry.device.text.starts_with("PARTLABEL=\"") || entry.device.text.starts_with("/dev/disk/by-partlabel/"),
            "a PARTLABEL= whose value is not what follows it");
    require(entry.line.starts_with("line "), "a crypttab entry that does not say its line");
  }
}

void check_lvm_name(std::string_view bytes) {
  const auto split = init::split_lvm_dm_name(bytes);
  if (!split) return;
  // Doubling each hyphen and joining with one gives the device-mapper name back.
  const auto doubled = [](const std::string& part) {
    std::string out;
    // Since hyphens within a name are doubled, a single one marks the joint: group my-vg and
    // volume root make my--vg-root.
    for (const char c : part) out += c == '-' ? "--" : std::string(1, c);
    return out;
  };
  require(!split->vg.empty() && !split->lv.empty(), "an empty volume group or volume");
  require(doubled(split->vg) + "-" + doubled(split->lv) == bytes, "an LVM name that does not join back");
}

void check_modprobe_conf(std::string_view bytes) {
  // What the image's modprobe.d file says is what the host's said.
  const auto host = init::parse_modprobe_conf(bytes);
  const std::string written = init::format_modprobe_conf(host);
  const auto back = init::parse_modprobe_conf(written);
  require(back.blacklist == host.blacklist, "a blacklist that reads back differently");
  require(back.options.size() == host.options.size(), "options for other modules after the round trip");
  for (const auto& [module, params] : host.options) {
    // With the sizes equal, finding each host module here proves that no module was lost, added or
    // renamed.
    const auto it = back.options.find(module);
    require(it != back.options.end() && same(it->second, params), "options that read back differently");
  }
  // Stricter than the comparisons above: the text itself must be settled after one pass, byte for
  // byte.
  require(init::format_modprobe_conf(back) == written, "a written file that writes differently");
}

void check_module_options(std::string_view bytes) {
  const auto config = init::module_config_from_cmdline(bytes);
  for (const auto& [module, params] : config.options) {
    // No dot can remain, because the first one already splits module from parameter. A parameter
    // name may hold dots, and is only tested for '-'.
    require(!module.empty() && module.find_first_of("-.") == std::string::npos, "a module name not normalised");
    for (const auto& param : params) {
      require(!param.name.empty() && param.name.find('-') == std::string::npos, "a parameter name not normalised");
    }
    // Handed to the kernel, which splits them as the command line was: parameters without quotes
    // of their own read back the same.
    if (!has_quote(params)) {
      // The empty second config stands for no modprobe.d options, so the string holds the command
      // line's parameters alone.
      const std::string given = init::module_parameters(config, {}, module);
      require(same(init::split_kernel_cmdline(given), params), "module parameters that split differently");
    }
  }
  for (const auto& module : config.blacklist) require(!module.empty(), "an empty blacklisted name");
}

}  // namespace tovrel::testing

namespace tovrel::testing {
namespace {

// How deep `text` nests, counting brackets outside strings, as far as it goes.
size_t nesting(std::string_view text) {
  // Closing brackets lower the depth, so the maximum is kept apart: {"a":[1]} ends at depth 0 with
  // 2 as its deepest.
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so \" does not end the string. After a last backslash
      // the index passes the end and the loop stops.
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Brackets are not matched by kind, and the text may be no JSON at all; the test for depth >
      // 0 keeps a stray ']' from wrapping the unsigned count.
      --depth;
    }
  }
  return deepest;
}

// The tokens of a JSON area read whole, as a document: the reference the event reader must match.
init::Luks2Tokens document_tokens(const nlohmann::json& json) {
  init::Luks2Tokens t;
  // Text that failed to parse arrives as a discarded value, which is no object, and so gives no
  // tokens. Asking contains first matters, as operator[] on a const object needs the key to exist.
  if (!json.is_object() || !json.contains("tokens") || !json["tokens"].is_object()) return t;
  for (const auto& token : json["tokens"]) {
    if (!token.is_object() || !token.contains("type") || !token["type"].is_string()) continue;
    // An absent flag, or one that is not a boolean, reads as false; get<bool> would throw on
    // another type.
    const auto flag = [&](const char* key) { return token.contains(key) && token[key].is_boolean() && token[key].get<bool>(); };
    if (token["type"] == "systemd-tpm2") {
      t.tpm2 = true;
      // One token that wants a PIN is enough, and a later one of the same type without it does not
      // clear the flag.
      t.tpm2_pin = t.tpm2_pin || flag("tpm2-pin");
    } else if (token["type"] == "systemd-fido2") {
      t.fido2 = true;
      t.fido2_pin = t.fido2_pin || flag("fido2-clientPin-required");
    }
  }
  return t;
}

}  // namespace

// Bytes that start as a LUKS header are taken as a device's first bytes; any others are the JSON
// area of a LUKS2 header of the smallest size that holds them.
void check_luks_header(std::string_view bytes) {
  std::string header(bytes);
  if (!bytes.starts_with("LUKS\xba\xbe")) {
    // Doubled until the JSON offset, the text and one closing NUL fit, or the largest size is
    // reached, in which case the text is cut below.
    size_t size = init::kLuks2MinHeaderSize;
    while (size < init::kLuks2JsonOffset + bytes.size() + 1 && size < init::kLuks2MaxHeaderSize) size *= 2;
    // The length is given because the literal holds a NUL, at which a C string would end. The last
    // two bytes are the version, 2, high byte first.
    header = std::string("LUKS\xba\xbe\0\2", 8);
    // Writes the size as eight bytes, highest first: 0x4000 comes out as six zero bytes, then 0x40
    // and 0x00.
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xff);
    header.resize(init::kLuks2JsonOffset, '\0');
    // The 1 taken off leaves room for at least one NUL after the text, which the final resize
    // fills in.
    header += bytes.substr(0, size - init::kLuks2JsonOffset - 1);
    header.resize(size, '\0');
  }
  const auto tokens = init::luks2_tokens(header);
  const size_t size = init::luks2_header_size(header);
  if (!init::is_luks2(header)) {
    // Other devices are no error: the reader must succeed and report neither kind of token.
    require(tokens && !tokens->tpm2 && !tokens->fido2, "tokens in what is no LUKS2 header");
    return;
  }
  if (size == 0 || header.size() < size) {
    require(!tokens, "a LUKS2 header of a size beyond the format's, or cut short, read");
    return;
  }
  std::string_view text = std::string_view(header).substr(init::kLuks2JsonOffset, size - init::kLuks2JsonOffset);
  // The JSON ends at its first NUL; without one, find gives npos and the whole area is taken.
  text = text.substr(0, text.find('\0'));
  const size_t depth = nesting(text);
  if (!tokens) {
    // Size and length have been dealt with above, so too deep a nesting is the only ground left
    // for a refusal; broken JSON alone is none.
    require(depth > init::kLuks2MaxJsonDepth, "a LUKS2 header refused though it nests within the bound");
    return;
  }
  if (depth > init::kLuks2MaxJsonDepth) {
    // The text does not parse before it gets too deep.
    require(!tokens->tpm2 && !tokens->fido2, "tokens from a JSON area deeper than the bound");
    return;
  }
  // Without exceptions, broken JSON becomes a discarded value and the reference has no tokens, so
  // the event reader must not report those it met before the error.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto want = document_tokens(json);
  require(tokens->tpm2 == want.tpm2 && tokens->tpm2_pin == want.tpm2_pin && tokens->fido2 == want.fido2 &&
              tokens->fido2_pin == want.fido2_pin,
          "the tokens read differ from those of the whole document");
}

}  // namespace tovrel::testing

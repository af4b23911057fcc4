/*
 * Finds the resume device in a host's initramfs-tools configuration by scanning lines, without
 * running a shell. read_initramfs_tools_resume puts the files in sourcing order,
 * last_shell_assignment takes the last match within each, and a later file's value replaces an
 * earlier one's. Variables are not expanded: RESUME=$X gives the text $X.
 */
#include "detect/initramfs_tools_resume.h"

#include <cctype>
#include <map>
#include <vector>

#include "formats/text.h"

namespace tovrel {
namespace {

constexpr std::string_view kConf = "/etc/initramfs-tools/initramfs.conf";
constexpr std::string_view kConfDirs[] = {"/usr/share/initramfs-tools/conf.d", "/etc/initramfs-tools/conf.d"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The word that starts `text`, unquoted as sh does; ends at an unquoted blank or operator.
std::string shell_word(std::string_view text) {
  // Quoted and bare pieces run together: UUID="ab"'c'd gives UUID=abcd.
  std::string word;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_blank(c) || c == ';' || c == '&' || c == '|' || c == '#' || c == '\r') break;
    if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      word += text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      // An unclosed single quote takes the rest of the text.
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Within double quotes a backslash quotes only these.
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) ++i;
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  return word;
}

// The names mkinitramfs copies into an image's conf/conf.d.
bool copied_conf_name(std::string_view name) {
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return name.find(".dpkg-") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> last_shell_assignment(std::string_view text, std::string_view name) {
  std::optional<std::string> value;
  for (std::string_view line : split_at(text, "\n")) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
      line.remove_prefix(6);
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    }
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '=') continue;
    // RESUME= with nothing after it gives an empty string, not nothing, and so still overrides an
    // earlier value.
    value = shell_word(line.substr(name.size() + 1));
  }
  return value;
}

std::optional<ResumeSetting> read_initramfs_tools_resume(const HostRoot& host) {
  std::vector<std::string> files;
  if (host.is_regular_file(kConf)) files.emplace_back(kConf);
  // By name, /etc's file in place of /usr/share's.
  std::map<std::string, std::string> conf_d;
  // /etc's directory must come second, since its files overwrite the map entries of the same name.
  for (const auto dir : kConfDirs) {
    for (const auto& name : host.list_dir(dir).value_or(std::vector<std::string>{})) {
      const std::string path = std::string(dir) + "/" + name;
      if (copied_conf_name(name) && host.is_regular_file(path)) conf_d[name] = path;
    }
  }
  // The map sorts by file name across both directories, so 10-a from /etc is read before 20-b from
  // /usr/share.
  for (const auto& [name, path] : conf_d) files.push_back(path);
  std::optional<ResumeSetting> setting;
  for (const auto& file : files) {
    const auto text = host.read_file(file);
    // A file that cannot be read is skipped, and the setting found before it stands.
    if (!text) continue;
    if (auto value = last_shell_assignment(*text, "RESUME")) setting = ResumeSetting{std::move(*value), file};
  }
  return setting;
}

}  // namespace tovrel

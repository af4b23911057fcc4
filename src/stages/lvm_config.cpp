/*
 * Merges settings into an lvm.conf while keeping the rest of the host's text, with its comments
 * and spacing, as written. Lexer splits the text into tokens with offsets, and read_layout turns
 * these into assignments and the places where top-level sections close. merge_lvm_config then
 * edits the original text at those offsets. If the text cannot be parsed to its end, nothing is
 * cut from it and the settings follow in sections of their own. lvm_config_value looks up one
 * setting through the same parser.
 */
#include "stages/lvm_config.h"

#include <map>

namespace tovrel {
namespace {

// lvm.conf's syntax: sections "name { ... }", assignments "name = value" where a value is a
// number, a quoted string or an array "[ v, v ]", and comments from "#" to the end of a line.
// A name may be a path of sections, "devices/filter".
enum class Token { Name, String, Open, Close, ArrayOpen, ArrayClose, Equals, Comma, End, Broken };

// start, end and text() describe the token of the latest next() call, so callers save what they
// need before they ask for another. The lexer holds only a view, so the text must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; `start` and `end` frame it.
  Token next() {
    skip_space_and_comments();
    start = pos_;
    if (pos_ >= text_.size()) return end_at(Token::End);
    const char c = text_[pos_];
    switch (c) {
      case '{': return one(Token::Open);
      case '}': return one(Token::Close);
      case '[': return one(Token::ArrayOpen);
      case ']': return one(Token::ArrayClose);
      case '=': return one(Token::Equals);
      case ',': return one(Token::Comma);
      case '"':
      case '\'': {
        for (++pos_; pos_ < text_.size() && text_[pos_] != c; ++pos_) {
          // A backslash takes the next character with it, so an escaped quote does not end the
          // string. When the backslash is the last character, pos_ passes the end and the check
          // below returns Broken.
          if (text_[pos_] == '\\') ++pos_;
        }
        if (pos_ >= text_.size()) return end_at(Token::Broken);
        ++pos_;
        return end_at(Token::String);
      }
      // Blanks and comments are skipped and the other special characters have their own cases, so
      // at least one character is consumed here. Numbers and paths such as devices/filter both
      // come out as Name.
      default:
        while (pos_ < text_.size() && !is_special(text_[pos_])) ++pos_;
        return end_at(Token::Name);
    }
  }

  std::string_view text() const { return text_.substr(start, end - start); }

  size_t start = 0, end = 0;

 private:
  static bool is_special(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '{' || c == '}' || c == '[' ||
           c == ']' || c == '=' || c == ',' || c == '"' || c == '\'';
  }
  void skip_space_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }
  Token one(Token t) {
    ++pos_;
    return end_at(t);
  }
  Token end_at(Token t) {
    end = pos_;
    return t;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// An assignment met in the text: the setting's path, where it lies, and its value as written.
struct Assignment {
  std::string path;
  size_t start, end;
  // A view into the parsed text, valid only as long as that text; quotes and array brackets are
  // part of it.
  std::string_view value;
};

// Where each top-level section's first block closes.
struct Layout {
  std::vector<Assignment> assignments;
  std::map<std::string, size_t, std::less<>> first_close;
  bool whole = true;  // false when the text breaks off
};

std::string join(const std::vector<std::string>& sections, std::string_view name) {
  std::string path;
  for (const auto& section : sections) path += section + "/";
  return path + std::string(name);
}

Layout read_layout(std::string_view text) {
  Layout layout;
  Lexer lexer(text);
  std::vector<std::string> sections;
  Token t = lexer.next();
  for (;;) {
    if (t == Token::End) {
      // Reaching the end inside an open section counts as broken off, since that section has no
      // closing brace to insert before.
      layout.whole = sections.empty();
      return layout;
    }
    if (t == Token::Close && !sections.empty()) {
      // Only a brace that closes a top-level section is recorded: in "a { b { } }" that is the
      // last one. emplace keeps the first position when a section appears again.
      if (sections.size() == 1) layout.first_close.emplace(sections.front(), lexer.start);
      sections.pop_back();
      t = lexer.next();
      continue;
    }
    // A closing brace with no section open also ends the parse here.
    if (t != Token::Name) break;
    const std::string name(lexer.text());
    const size_t start = lexer.start;
    t = lexer.next();
    if (t == Token::Open) {
      sections.push_back(name);
      t = lexer.next();
      continue;
    }
    if (t != Token::Equals) break;
    t = lexer.next();
    const size_t value_start = lexer.start;
    if (t == Token::ArrayOpen) {
      // The token after the bracket is read before the test, so an empty array finishes on its
      // first pass.
      do t = lexer.next();
      while (t == Token::String || t == Token::Name || t == Token::Comma);
      if (t != Token::ArrayClose) break;
    } else if (t != Token::String && t != Token::Name) {
      break;
    }
    layout.assignments.push_back({join(sections, name), start, lexer.end, text.substr(value_start, lexer.end - value_start)});
    t = lexer.next();
  }
  layout.whole = false;
  return layout;
}

}  // namespace

// Values are written out exactly as they stand here, so a string value carries its own quotes.
const std::vector<LvmSetting>& image_lvm_settings() {
  static const std::vector<LvmSetting> settings = {
      {"devices/obtain_device_list_from_udev", "0"},
      {"devices/external_device_info_source", "\"none\""},
      {"devices/use_devicesfile", "0"},
      {"activation/udev_sync", "0"},
      {"activation/udev_rules", "0"},
      {"activation/monitoring", "0"},
      {"backup/backup", "0"},
      {"backup/archive", "0"},
  };
  return settings;
}

std::string merge_lvm_config(std::string_view host, const std::vector<LvmSetting>& settings) {
  const Layout layout = read_layout(host);
  const auto overridden = [&](const std::string& path) {
    for (const auto& setting : settings) {
      if (setting.path == path) return true;
    }
    return false;
  };
  // What goes where: text taken out, and the settings added at each section's first close.
  std::map<size_t, std::string> inserts;
  std::vector<std::pair<size_t, size_t>> cuts;
  std::string appended;
  // After a broken parse the list of assignments may be incomplete, so none is cut.
  if (layout.whole) {
    for (const auto& assignment : layout.assignments) {
      if (overridden(assignment.path)) cuts.emplace_back(assignment.start, assignment.end);
    }
  }
  std::map<std::string, std::string> new_sections;
  // new_sections sorts by name; this list keeps the order in which the settings first mention each
  // section.
  std::vector<std::string> new_order;
  for (const auto& setting : settings) {
    const size_t slash = setting.path.find('/');
    // The path is split at its first slash: "backup/archive" gives the section "backup" and the
    // key "archive".
    const std::string section = setting.path.substr(0, slash), key = setting.path.substr(slash + 1);
    const std::string line = "\t" + key + " = " + setting.value + "\n";
    const auto close = layout.first_close.find(section);
    if (layout.whole && close != layout.first_close.end()) {
      // Settings of the same section share one offset, so their lines collect in one text and the
      // heading is written once.
      auto& text = inserts[close->second];
      if (text.empty()) text = "\n\t# set by tovrel for its image: no udev runs before the real root\n";
      text += line;
    } else {
      if (!new_sections.contains(section)) new_order.push_back(section);
      new_sections[section] += line;
    }
  }
  std::string out;
  size_t pos = 0;
  auto cut = cuts.begin();
  auto insert = inserts.begin();
  // One pass is enough, as cuts are in text order and inserts are sorted by offset. No insert
  // falls inside a cut, because an assignment ends before the brace that closes its section. In
  // "backup { backup = 1 }" the cut runs from 9 to 19 and the insert goes in at 20, before the
  // brace.
  while (pos < host.size() || insert != inserts.end()) {
    const size_t next_cut = cut != cuts.end() ? cut->first : host.size();
    const size_t next_insert = insert != inserts.end() ? insert->first : host.size();
    const size_t next = std::min(next_cut, next_insert);
    out.append(host.substr(pos, next - pos));
    pos = next;
    if (insert != inserts.end() && insert->first == pos) {
      out += insert->second;
      ++insert;
    } else if (cut != cuts.end() && cut->first == pos) {
      pos = cut->second;
      ++cut;
    } else {
      break;
    }
  }
  if (!new_order.empty()) {
    // A host text without a final newline may end in a comment, which would swallow whatever is
    // added on the same line.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!out.empty()) out += '\n';
    out += "# Set by tovrel for its image: no udev runs before the real root.\n";
    for (const auto& section : new_order) out += section + " {\n" + new_sections[section] + "}\n";
  }
  return out;
}

std::optional<std::string> lvm_config_value(std::string_view text, std::string_view path) {
  std::optional<std::string> value;
  // The loop runs to the end so that the last assignment of the path wins. Text that breaks off
  // still yields the assignments read before the break.
  for (const auto& assignment : read_layout(text).assignments) {
    if (assignment.path != path) continue;
    std::string_view v = assignment.value;
    // An unclosed string never becomes an assignment, so a leading quote implies a closing one.
    // Escapes inside the string are left as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    value = std::string(v);
  }
  return value;
}

}  // namespace tovrel

/*
 * Composes the help screen, the version line and the usage line as strings and prints nothing
 * itself. render_help and the usage errors both come through usage_line, which puts the heading
 * before what usage_text assembles, one usage_form per option. The Painter handed down decides
 * whether escape sequences go in, so one path serves styled and plain output. Options travel as
 * indexes into command.options, used without a range check.
 */
#include "help.hpp"

#include <algorithm>
#include <vector>

#include <qzlib/utf8.hpp>

namespace qz::cli {
namespace {

// Required options come first in table order, then the rest of `used` in the order given, without
// duplicates. With options 0 and 2 required and `used` {3, 2}, the line shows 0, 2, 3.
std::string usage_text(const Command& command, std::string_view program, std::span<const std::size_t> used,
                       const Painter& paint) {
  std::string out = paint(Style::literal, program);
  const auto& options = command.options;
  if (used.empty()) {
    // Only options that store a value count here, so a command whose other entries are just help
    // and version gets no "[OPTIONS]".
    const bool any_optional = std::any_of(options.begin(), options.end(), [](const Option& o) {
      return !o.required && o.action == Action::set;
    });
    if (any_optional) out.append(" ").append(paint(Style::placeholder, "[OPTIONS]"));
    for (const auto& option : options)
      if (option.required) out.append(" ").append(usage_form(option, paint));
    return out;
  }
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].required) shown.push_back(i);
  for (std::size_t i : used)
    if (std::find(shown.begin(), shown.end(), i) == shown.end()) shown.push_back(i);
  for (std::size_t i : shown) out.append(" ").append(usage_form(options[i], paint));
  return out;
}

}  // namespace

std::string program_name(const Command& command, std::span<const char* const> argv) {
  if (argv.empty() || argv[0] == nullptr) return std::string(command.name);
  // Trailing slashes are dropped down to one character: "/opt/tool/" yields "tool", while "//"
  // shrinks to "/", whose empty file name falls back to the command's name.
  std::string_view path = argv[0];
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || !qzlib::utf8::is_valid(file)) return std::string(command.name);
  return std::string(file);
}

std::string usage_form(const Option& option, const Painter& paint) {
  std::string out = paint(Style::literal, "--" + std::string(option.long_name));
  if (takes_value(option))
    out.append(" ").append(paint(Style::placeholder, std::string("<").append(option.value_name).append(">")));
  return out;
}

std::string usage_line(const Command& command, std::string_view program, std::span<const std::size_t> used,
                       const Painter& paint) {
  return paint(Style::header, "Usage:") + " " + usage_text(command, program, used, paint);
}

std::string render_help(const Command& command, std::string_view program, bool styled) {
  const Painter paint(styled);
  std::string out;
  if (!command.about.empty()) out += std::string(command.about) + "\n\n";
  out += usage_line(command, program, {}, paint) + "\n\n";
  out += paint(Style::header, "Options:") + "\n";

  // The option forms, measured without styling, and their help texts aligned two blanks after
  // the longest form.
  struct Row {
    std::string form;
    std::size_t width;
    std::string_view help;
  };
  std::vector<Row> rows;
  std::size_t widest = 0;
  for (const auto& option : command.options) {
    Row row{"", 0, option.help};
    // `plain` repeats each piece of row.form without styling, because escape sequences would
    // inflate the measured width. A change to one must be made to the other, or the help column
    // shifts.
    std::string plain;
    if (option.short_name) {
      row.form += paint(Style::literal, std::string("-") + option.short_name);
      plain += std::string("-") + option.short_name;
      if (!option.long_name.empty()) {
        row.form += ", ";
        plain += ", ";
      }
    }
    if (!option.long_name.empty()) {
      row.form += paint(Style::literal, "--" + std::string(option.long_name));
      plain += "--" + std::string(option.long_name);
    }
    if (takes_value(option)) {
      // Texts are built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
      // "literal" + std::string temporaries.
      std::string placeholder = "<";
      placeholder.append(option.value_name).append(">");
      row.form.append(" ").append(paint(Style::placeholder, placeholder));
      plain.append(" ").append(placeholder);
    }
    row.width = plain.size();
    widest = std::max(widest, row.width);
    rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    out += "  " + row.form;
    // The longest form gets two blanks. With a widest form of 24 bytes, "-h, --help" (10 bytes)
    // gets 24 - 10 + 2 = 16. Since `widest` is the maximum, the unsigned subtraction cannot wrap.
    if (!row.help.empty()) out += std::string(widest - row.width + 2, ' ') + std::string(row.help);
    out += "\n";
  }
  if (!command.after_help.empty()) out.append("\n").append(command.after_help).append("\n");
  return out;
}

std::string render_version(const Command& command) {
  return std::string(command.name) + " " + std::string(command.version) + "\n";
}

}  // namespace qz::cli

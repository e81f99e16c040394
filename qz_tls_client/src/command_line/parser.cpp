#include "parser.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <qzlib/utf8.hpp>

#include "similarity.hpp"

namespace qz::cli {
namespace {

namespace utf8 = qzlib::utf8;

constexpr int usage_error_status = 2;

// The styles of clap's default terminal theme, as ANSI escape sequences.
enum class Style { header, literal, placeholder, error, valid, invalid };

class Painter {
 public:
  explicit Painter(bool on) : on_(on) {}

  std::string operator()(Style style, std::string_view text) const {
    const char* start = "";
    switch (style) {
      case Style::header: start = "\x1b[1m\x1b[4m"; break;
      case Style::literal: start = "\x1b[1m"; break;
      case Style::placeholder: return std::string(text);
      case Style::error: start = "\x1b[1m\x1b[31m"; break;
      case Style::valid: start = "\x1b[32m"; break;
      case Style::invalid: start = "\x1b[33m"; break;
    }
    if (!on_) return std::string(text);
    return start + std::string(text) + "\x1b[0m";
  }

 private:
  bool on_;
};

bool takes_value(const Option& option) { return option.action == Action::set; }

// The form of an option in usage lines and error reports: "--listen_port <VALUE>", "--help".
std::string usage_form(const Option& option, const Painter& paint) {
  std::string out = paint(Style::literal, "--" + std::string(option.long_name));
  if (takes_value(option))
    out.append(" ").append(paint(Style::placeholder, std::string("<").append(option.value_name).append(">")));
  return out;
}

std::string plain_usage_form(const Option& option) { return usage_form(option, Painter(false)); }

// The usage line after "Usage: ". With nothing used yet it is the general form: the program,
// "[OPTIONS]" when an optional option exists, then the required options. Once options are in use
// it names the required options and then those in use, so that the line shows what was typed.
std::string usage_text(const Command& command, std::string_view program, std::span<const std::size_t> used,
                       const Painter& paint) {
  std::string out = paint(Style::literal, program);
  const auto& options = command.options;
  if (used.empty()) {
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

std::string usage_line(const Command& command, std::string_view program, std::span<const std::size_t> used,
                       const Painter& paint) {
  return paint(Style::header, "Usage:") + " " + usage_text(command, program, used, paint);
}

// A usage error before rendering: the description after "error: ", an optional tip and an optional
// usage line.
struct UsageError {
  std::string description;
  std::string tip;
  std::string usage;
};

class Parser {
 public:
  Parser(const Command& command, std::span<const char* const> argv, Styling styling)
      : command_(command),
        argv_(argv),
        program_(program_name(command, argv)),
        help_styled_(styling.stdout_styled),
        err_(styling.stderr_styled),
        present_(command.options.size(), false) {}

  std::variant<Values, CommandLineExit> run() {
    auto outcome = parse_all();
    if (outcome) return std::move(*outcome);
    return std::move(values_);
  }

 private:
  // The parsing steps yield nothing to go on, or how the process ends.
  using Stop = std::optional<CommandLineExit>;

  Stop parse_all() {
    bool trailing = false;
    for (std::size_t n = 1; n < argv_.size(); ++n) {
      const std::string_view arg = argv_[n];
      if (!trailing) {
        if (arg == "--") {
          if (auto stop = resolve_pending()) return stop;
          trailing = true;
          continue;
        }
        if (arg.starts_with("--")) {
          if (auto stop = parse_long(arg)) return stop;
          continue;
        }
        if (arg.starts_with("-") && arg.size() > 1) {
          if (auto stop = parse_short(arg)) return stop;
          continue;
        }
        if (pending_ && !pending_value_) {
          pending_value_ = std::string(arg);
          continue;
        }
      }
      (void)resolve_pending();
      return unexpected(utf8::lossy(arg), {});
    }
    if (auto stop = resolve_pending()) return stop;
    return check_required();
  }

  Stop parse_long(std::string_view arg) {
    const std::string_view rest = arg.substr(2);
    const std::size_t eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = rest.substr(eq + 1);

    if (name.empty()) {
      (void)resolve_pending();
      return unexpected(utf8::lossy(arg), order_);
    }
    const auto found = find_long(name);
    if (!found) {
      (void)resolve_pending();
      return unknown_long(utf8::lossy(name));
    }
    const Option& option = command_.options[*found];
    if (takes_value(option)) {
      if (value) return react(*found, std::string(*value));
      return await_value(*found);
    }
    if (value) {
      std::vector<std::size_t> used = order_;
      used.push_back(*found);
      (void)resolve_pending();
      return fail({"unexpected value '" + err_(Style::invalid, utf8::lossy(*value)) + "' for '" +
                       err_(Style::literal, "--" + std::string(option.long_name)) + "' found; no more were expected",
                   "", usage_line(command_, program_, used, err_)});
    }
    return react(*found, std::nullopt);
  }

  // A cluster of short options such as "-h", "-lVALUE" or "-l=VALUE".
  Stop parse_short(std::string_view arg) {
    std::string_view rest = arg.substr(1);
    while (!rest.empty()) {
      const auto d = utf8::decode_first(rest);
      if (!d.valid) {
        (void)resolve_pending();
        return unexpected("-" + utf8::lossy(rest), {});
      }
      const auto found = d.code_point < 0x80 ? find_short(static_cast<char>(d.code_point)) : std::nullopt;
      if (!found) {
        (void)resolve_pending();
        std::string shown = "-";
        utf8::append(shown, d.code_point);
        return unexpected(shown, {});
      }
      rest.remove_prefix(d.length);
      if (!takes_value(command_.options[*found])) {
        if (auto stop = react(*found, std::nullopt)) return stop;
        continue;
      }
      if (rest.empty()) return await_value(*found);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      return react(*found, std::string(rest));
    }
    return std::nullopt;
  }

  Stop await_value(std::size_t option) {
    if (auto stop = resolve_pending()) return stop;
    pending_ = option;
    pending_value_.reset();
    return std::nullopt;
  }

  Stop resolve_pending() {
    if (!pending_) return std::nullopt;
    const std::size_t option = *pending_;
    auto value = std::move(pending_value_);
    pending_.reset();
    pending_value_.reset();
    return react(option, std::move(value));
  }

  // Applies one occurrence of an option. Earlier options still waiting for their value are settled
  // first, so errors are reported in the order of the arguments.
  Stop react(std::size_t index, std::optional<std::string> value) {
    if (auto stop = resolve_pending()) return stop;
    const Option& option = command_.options[index];
    switch (option.action) {
      case Action::help:
        return CommandLineExit{0, render_help(command_, program_, help_styled_), false};
      case Action::version:
        return CommandLineExit{0, render_version(command_), false};
      case Action::set:
        break;
    }
    if (!value)
      return fail({"a value is required for '" + err_(Style::invalid, plain_usage_form(option)) +
                       "' but none was supplied",
                   "", ""});
    if (present_[index])
      return fail({"the argument '" + err_(Style::invalid, plain_usage_form(option)) +
                       "' cannot be used multiple times",
                   "", usage_line(command_, program_, {}, err_)});
    mark_present(index);
    if (!utf8::is_valid(*value))
      return fail({"invalid UTF-8 was detected in one or more arguments", "", usage_line(command_, program_, {}, err_)});
    values_[option.id] = std::move(*value);
    return std::nullopt;
  }

  Stop check_required() {
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].required && !present_[i]) missing.push_back(i);
    if (missing.empty()) return std::nullopt;
    std::string description = "the following required arguments were not provided:";
    for (std::size_t i : missing) description += "\n  " + err_(Style::valid, plain_usage_form(command_.options[i]));
    std::vector<std::size_t> used = order_;
    used.insert(used.end(), missing.begin(), missing.end());
    return fail({description, "", usage_line(command_, program_, used, err_)});
  }

  // An unknown long option: names it and, when a defined long name is close enough (Jaro
  // similarity above 0.7, the most similar one, the later one on a tie), adds a tip naming it.
  Stop unknown_long(const std::string& name) {
    std::optional<std::size_t> best;
    double best_score = 0.7;
    for (std::size_t i = 0; i < command_.options.size(); ++i) {
      const double score = jaro(name, command_.options[i].long_name);
      if (score > 0.7 && score >= best_score) {
        best = i;
        best_score = score;
      }
    }
    std::vector<std::size_t> used = order_;
    std::string tip;
    if (best) {
      if (!present_[*best]) used.push_back(*best);
      tip = "a similar argument exists: '" + err_(Style::valid, "--" + std::string(command_.options[*best].long_name)) +
            "'";
    }
    return fail({"unexpected argument '" + err_(Style::invalid, "--" + name) + "' found", tip,
                 usage_line(command_, program_, used, err_)});
  }

  Stop unexpected(const std::string& shown, std::span<const std::size_t> used) {
    return fail({"unexpected argument '" + err_(Style::invalid, shown) + "' found", "",
                 usage_line(command_, program_, used, err_)});
  }

  Stop fail(const UsageError& error) const {
    std::string text = err_(Style::error, "error:") + " " + error.description;
    if (!error.tip.empty()) text += "\n\n  " + err_(Style::valid, "tip:") + " " + error.tip;
    if (!error.usage.empty()) text += "\n\n" + error.usage;
    text += "\n\nFor more information, try '" + err_(Style::literal, "--help") + "'.\n";
    return CommandLineExit{usage_error_status, std::move(text), true};
  }

  void mark_present(std::size_t index) {
    present_[index] = true;
    order_.push_back(index);
  }

  std::optional<std::size_t> find_long(std::string_view name) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].long_name == name) return i;
    return std::nullopt;
  }

  std::optional<std::size_t> find_short(char name) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].short_name == name) return i;
    return std::nullopt;
  }

  const Command& command_;
  std::span<const char* const> argv_;
  std::string program_;
  bool help_styled_;
  Painter err_;
  Values values_;
  std::vector<bool> present_;
  std::vector<std::size_t> order_;  // options in the order they were first given
  std::optional<std::size_t> pending_;  // an option whose value is expected in the next argument
  std::optional<std::string> pending_value_;
};

}  // namespace

std::string program_name(const Command& command, std::span<const char* const> argv) {
  if (argv.empty() || argv[0] == nullptr) return std::string(command.name);
  std::string_view path = argv[0];
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || !utf8::is_valid(file)) return std::string(command.name);
  return std::string(file);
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
    if (!row.help.empty()) out += std::string(widest - row.width + 2, ' ') + std::string(row.help);
    out += "\n";
  }
  if (!command.after_help.empty()) out += "\n" + std::string(command.after_help) + "\n";
  return out;
}

std::string render_version(const Command& command) {
  return std::string(command.name) + " " + std::string(command.version) + "\n";
}

std::variant<Values, CommandLineExit> parse(const Command& command, std::span<const char* const> argv,
                                            Styling styling) {
  return Parser(command, argv, styling).run();
}

}  // namespace qz::cli

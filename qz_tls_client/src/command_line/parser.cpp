#include "parser.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include <qzlib/utf8.hpp>

#include "help.hpp"
#include "usage_error.hpp"

namespace qz::cli {
namespace {

namespace utf8 = qzlib::utf8;

class Parser {
 public:
  Parser(const Command& command, std::span<const char* const> argv, Styling styling)
      : command_(command),
        argv_(argv),
        program_(program_name(command, argv)),
        help_styled_(styling.stdout_styled),
        errors_(command, program_, styling.stderr_styled),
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
      return unexpected(arg, {});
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

    if (name.empty()) return unexpected(arg, order_);
    const auto found = find_long(name);
    if (!found) {
      (void)resolve_pending();
      if (!utf8::is_valid(name)) return errors_.invalid_utf8();
      return errors_.unknown_long(std::string(name), present_, order_);
    }
    if (takes_value(command_.options[*found])) {
      if (value) return react(*found, std::string(*value));
      return await_value(*found);
    }
    if (value) {
      std::vector<std::size_t> used = order_;
      used.push_back(*found);
      (void)resolve_pending();
      if (!utf8::is_valid(*value)) return errors_.invalid_utf8();
      return errors_.unexpected_value(*value, *found, used);
    }
    return react(*found, std::nullopt);
  }

  // A cluster of short options such as "-h", "-lVALUE" or "-l=VALUE".
  Stop parse_short(std::string_view arg) {
    std::string_view rest = arg.substr(1);
    while (!rest.empty()) {
      const auto d = utf8::decode_first(rest);
      const auto found = d.valid && d.code_point < 0x80 ? find_short(static_cast<char>(d.code_point)) : std::nullopt;
      if (!found) {
        // The unknown character is named alone; bytes that are no character make the whole
        // argument invalid UTF-8. Appending avoids GCC 12's false -Wrestrict on "-" + std::string
        // at -O3.
        std::string shown = "-";
        if (d.valid)
          utf8::append(shown, d.code_point);
        else
          shown.append(rest);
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

  // An argument that no option takes. One that is not valid UTF-8 cannot be named as text, so it is
  // reported as invalid UTF-8, as an option's invalid value is.
  // `used` is copied first: it may be order_ itself, which settling a pending option appends to,
  // moving its elements.
  Stop unexpected(std::string_view arg, std::span<const std::size_t> used) {
    const std::vector<std::size_t> shown(used.begin(), used.end());
    (void)resolve_pending();
    if (!utf8::is_valid(arg)) return errors_.invalid_utf8();
    return errors_.unexpected_argument(std::string(arg), shown);
  }

  Stop await_value(std::size_t option) {
    // There is a single pending slot, so the earlier option is settled before it is overwritten.
    // In "-l -t x" this is where -l is found to lack its value.
    if (auto stop = resolve_pending()) return stop;
    pending_ = option;
    pending_value_.reset();
    return std::nullopt;
  }

  Stop resolve_pending() {
    if (!pending_) return std::nullopt;
    const std::size_t option = *pending_;
    auto value = std::move(pending_value_);
    // The slot is emptied before react is called, because react calls resolve_pending itself and
    // would otherwise recurse without end.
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
      // Help and version win over missing required options, which are checked later, but not over
      // an error in an earlier argument.
      case Action::help:
        return CommandLineExit{0, render_help(command_, program_, help_styled_), false};
      case Action::version:
        return CommandLineExit{0, render_version(command_), false};
      case Action::set:
        break;
    }
    // The order of the checks decides which error is shown: a second "-l" without a value reports
    // the missing value, not the repetition.
    if (!value) return errors_.missing_value(index);
    if (present_[index]) return errors_.repeated(index);
    present_[index] = true;
    order_.push_back(index);
    if (!utf8::is_valid(*value)) return errors_.invalid_utf8();
    // The map keys are views of the option ids, so the characters behind those ids must outlive
    // the returned values.
    values_[option.id] = std::move(*value);
    return std::nullopt;
  }

  Stop check_required() {
    // All missing options are gathered, in table order, so that one report names them together.
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].required && !present_[i]) missing.push_back(i);
    if (missing.empty()) return std::nullopt;
    return errors_.missing_required(missing, order_);
  }

  std::optional<std::size_t> find_long(std::string_view name) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].long_name == name) return i;
    return std::nullopt;
  }

  std::optional<std::size_t> find_short(char name) const {
    // An option without a short name holds zero here, which cannot match, since argument strings
    // end at their first zero byte.
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].short_name == name) return i;
    return std::nullopt;
  }

  const Command& command_;
  std::span<const char* const> argv_;
  // Must stay declared before errors_, which is constructed from it; members are initialized in
  // declaration order.
  std::string program_;
  bool help_styled_;
  UsageErrors errors_;
  Values values_;
  std::vector<bool> present_;
  std::vector<std::size_t> order_;  // options in the order they were first given
  std::optional<std::size_t> pending_;  // an option whose value is expected in the next argument
  // Filled only while pending_ is set; empty then means that no value has arrived yet.
  std::optional<std::string> pending_value_;
};

}  // namespace

std::variant<Values, CommandLineExit> parse(const Command& command, std::span<const char* const> argv,
                                            Styling styling) {
  return Parser(command, argv, styling).run();
}

}  // namespace qz::cli

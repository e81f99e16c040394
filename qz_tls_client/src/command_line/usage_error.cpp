/*
 * Builds the result that ends the process when the command line is wrong. Each public method words
 * one kind of mistake as a Report, and render turns it into the final text and exit status.
 * Options travel as indices into command_.options, which are used here without a range check, so
 * callers must pass valid ones. Nothing is printed here; the text goes back inside the
 * CommandLineExit.
 */
#include "usage_error.hpp"

#include <optional>

#include "help.hpp"
#include "similarity.hpp"

namespace qz::cli {
namespace {

constexpr int usage_error_status = 2;

}  // namespace

CommandLineExit UsageErrors::unexpected_argument(const std::string& shown, std::span<const std::size_t> used) const {
  return render({"unexpected argument '" + err_(Style::invalid, shown) + "' found", "", usage(used)});
}

// The tip names the defined long name most similar to the unknown one (Jaro similarity above 0.7;
// the later one on a tie).
CommandLineExit UsageErrors::unknown_long(const std::string& name, const std::vector<bool>& present,
                                          std::span<const std::size_t> used) const {
  // Stays empty when no option scores above 0.7; the report then has no tip and the usage line
  // gets just the used options.
  std::optional<std::size_t> best;
  double best_score = 0.7;
  for (std::size_t i = 0; i < command_.options.size(); ++i) {
    const double score = jaro(name, command_.options[i].long_name);
    // The first test keeps out a score of exactly 0.7, which the second alone would let in. With
    // scores 0.80, 0.75 and 0.80, index 0 is taken, index 1 falls short of 0.80, and index 2
    // replaces index 0.
    if (score > 0.7 && score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  std::vector<std::size_t> shown(used.begin(), used.end());
  std::string tip;
  if (best) {
    // The suggested option joins the usage line unless it was already given, so it isn't added a
    // second time.
    if (!present[*best]) shown.push_back(*best);
    tip = "a similar argument exists: '" + err_(Style::valid, "--" + std::string(command_.options[*best].long_name)) +
          "'";
  }
  return render({"unexpected argument '" + err_(Style::invalid, "--" + name) + "' found", tip, usage(shown)});
}

CommandLineExit UsageErrors::unexpected_value(std::string_view value, std::size_t option,
                                              std::span<const std::size_t> used) const {
  return render({"unexpected value '" + err_(Style::invalid, std::string(value)) + "' for '" +
                     err_(Style::literal, "--" + std::string(command_.options[option].long_name)) +
                     "' found; no more were expected",
                 "", usage(used)});
}

CommandLineExit UsageErrors::missing_value(std::size_t option) const {
  // Both the tip and the usage are empty, so render leaves out both blocks and the --help pointer
  // follows the description directly.
  return render({"a value is required for '" + err_(Style::invalid, plain_form(option)) + "' but none was supplied",
                 "", ""});
}

CommandLineExit UsageErrors::repeated(std::size_t option) const {
  return render(
      {"the argument '" + err_(Style::invalid, plain_form(option)) + "' cannot be used multiple times", "", usage({})});
}

CommandLineExit UsageErrors::invalid_utf8() const {
  return render({"invalid UTF-8 was detected in one or more arguments", "", usage({})});
}

CommandLineExit UsageErrors::missing_required(std::span<const std::size_t> missing,
                                              std::span<const std::size_t> used) const {
  std::string description = "the following required arguments were not provided:";
  for (std::size_t i : missing) description += "\n  " + err_(Style::valid, plain_form(i));
  // The span is a read-only view of the caller's list, so the missing options are appended to a
  // copy, after the used ones.
  std::vector<std::size_t> shown(used.begin(), used.end());
  shown.insert(shown.end(), missing.begin(), missing.end());
  return render({description, "", usage(shown)});
}

CommandLineExit UsageErrors::render(const Report& report) const {
  std::string text = err_(Style::error, "error:") + " " + report.description;
  // Each optional block brings its own leading blank line, so an empty one leaves no gap.
  if (!report.tip.empty()) text += "\n\n  " + err_(Style::valid, "tip:") + " " + report.tip;
  if (!report.usage.empty()) text += "\n\n" + report.usage;
  text += "\n\nFor more information, try '" + err_(Style::literal, "--help") + "'.\n";
  return CommandLineExit{usage_error_status, std::move(text), true};
}

std::string UsageErrors::usage(std::span<const std::size_t> used) const {
  return usage_line(command_, program_, used, err_);
}

// The form inside an error's description is unstyled, and the description styles it as a whole.
std::string UsageErrors::plain_form(std::size_t option) const {
  // A styled form would carry its own reset sequence, which would end the surrounding style
  // partway through the text.
  return usage_form(command_.options[option], Painter(false));
}

}  // namespace qz::cli

#include "command_line/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line/similarity.hpp"

namespace qz {
namespace {

// Compared as a whole, so column spacing, blank lines and the final newline count. The name after
// "Usage:" is the file name in parse()'s default program path.
const std::string help_screen =
    "A CLI tool for establishing TLS connections as a client.\n"
    "\n"
    "Usage: qz_tls_client [OPTIONS] --listen_port <VALUE> --to_port <VALUE>\n"
    "\n"
    "Options:\n"
    "  -l, --listen_port <VALUE>  listen port. format: ip:port. e.g. 127.0.0.1:7001\n"
    "  -t, --to_port <VALUE>      target port. format: ip:port. e.g. 127.0.0.2:7001\n"
    "  -f, --fingerprint <VALUE>  only allow specified certificate fingerprint\n"
    "  -h, --help                 Print help\n"
    "  -V, --version              Print version\n"
    "\n"
    "Compatible with qz tls server v1.3.0\n"
    "\n"
    "User guide: man 1 qz_tls_client\n";

const std::string version_line = "qz_tls_client 1.4.0\n";

const std::string general_usage = "Usage: qz_tls_client [OPTIONS] --listen_port <VALUE> --to_port <VALUE>";
const std::string required_usage = "Usage: qz_tls_client --listen_port <VALUE> --to_port <VALUE>";
const std::string try_help = "For more information, try '--help'.\n";
const std::string invalid_utf8 =
    "error: invalid UTF-8 was detected in one or more arguments\n\n" + general_usage + "\n\n" + try_help;

// `args` is a copy, so putting the program path in front as argv[0] leaves the caller's row
// unchanged and show() prints only the arguments under test. The tests expect plain text from the
// default `styling`.
std::variant<CommandLineArgs, CommandLineExit> parse(std::vector<const char*> args,
                                                     const char* program = "/usr/local/bin/qz_tls_client",
                                                     Styling styling = {}) {
  args.insert(args.begin(), program);
  return parse_command_line(args, styling);
}

// The quotes keep empty arguments visible in a failure message: {"-f", ""} gives " '-f' ''".
std::string show(const std::vector<const char*>& args) {
  std::string out;
  for (const char* a : args) out += std::string(" '") + a + "'";
  return out;
}

// Whichever of help and version comes first decides the result, also inside one cluster: "-hV"
// prints help, "-Vh" the version. What follows is not reported, be it an unknown option, a
// repeated -l or invalid UTF-8, and the required options may be missing.
TEST(CommandLine, HelpAndVersionTakeEffectWhereTheyAppear) {
  struct Case {
    std::vector<const char*> args;
    // Refers to one of the two constants above, which outlive the table.
    const std::string& text;
  };
  const Case cases[] = {
      {{"-h"}, help_screen},
      {{"--help"}, help_screen},
      {{"-h", "--bogus", "extra", "-l"}, help_screen},
      {{"-l", "127.0.0.1:7001", "--help", "-l", "again", "\xff"}, help_screen},
      {{"-hV"}, help_screen},
      {{"-V"}, version_line},
      {{"--version", "--listen-port", "x"}, version_line},
      {{"-Vh"}, version_line},
      {{"-f", "x", "-V", "-h"}, version_line},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // Points into `result`, and is null when the parser returned arguments instead of an exit; the
    // ASSERT ends the test before a null is dereferenced.
    const auto* exit = std::get_if<CommandLineExit>(&result);
    ASSERT_NE(exit, nullptr) << show(c.args);
    EXPECT_EQ(exit->status, 0) << show(c.args);
    EXPECT_FALSE(exit->to_stderr) << show(c.args);
    EXPECT_EQ(exit->text, c.text) << show(c.args);
  }
}

TEST(CommandLine, ReportsUsageErrors) {
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  const Case cases[] = {
      {{},
       "error: the following required arguments were not provided:\n"
       "  --listen_port <VALUE>\n"
       "  --to_port <VALUE>\n\n" +
           required_usage + "\n\n" + try_help},
      // Options in use join the usage line after the required ones.
      {{"-f", "AB:CD"},
       "error: the following required arguments were not provided:\n"
       "  --listen_port <VALUE>\n"
       "  --to_port <VALUE>\n\n" +
           required_usage + " --fingerprint <VALUE>\n\n" + try_help},
      {{"-t", "127.0.0.2:7001"},
       "error: the following required arguments were not provided:\n"
       "  --listen_port <VALUE>\n\n" +
           required_usage + "\n\n" + try_help},
      {{"-l", "127.0.0.1:7001", "-t", "127.0.0.2:7001", "-l", "127.0.0.1:7001"},
       "error: the argument '--listen_port <VALUE>' cannot be used multiple times\n\n" + general_usage + "\n\n" +
           try_help},
      {{"--listen_port=a", "-lb"},
       "error: the argument '--listen_port <VALUE>' cannot be used multiple times\n\n" + general_usage + "\n\n" +
           try_help},
      {{"--listen-port", "127.0.0.1:7001", "-t", "127.0.0.2:7001"},
       "error: unexpected argument '--listen-port' found\n\n"
       "  tip: a similar argument exists: '--listen_port'\n\n" +
           required_usage + "\n\n" + try_help},
      {{"--to-port=127.0.0.2:7001"},
       "error: unexpected argument '--to-port' found\n\n"
       "  tip: a similar argument exists: '--to_port'\n\n" +
           required_usage + "\n\n" + try_help},
      {{"--bogus"}, "error: unexpected argument '--bogus' found\n\n" + general_usage + "\n\n" + try_help},
      // The option still waiting for its value is settled while the argument is judged.
      {{"-t=", "-f", " a", "--=x"}, "error: unexpected argument '--=x' found\n\n" + required_usage + "\n\n" + try_help},
      {{"-l", "127.0.0.1:7001", "-t"},
       "error: a value is required for '--to_port <VALUE>' but none was supplied\n\n" + try_help},
      // An argument that looks like an option is not taken as the missing value.
      {{"-l", "-t", "127.0.0.2:7001"},
       "error: a value is required for '--listen_port <VALUE>' but none was supplied\n\n" + try_help},
      {{"-l", "--"}, "error: a value is required for '--listen_port <VALUE>' but none was supplied\n\n" + try_help},
      {{"-l", "-x"}, "error: unexpected argument '-x' found\n\n" + general_usage + "\n\n" + try_help},
      {{"-l", "127.0.0.1:7001", "-t", "127.0.0.2:7001", "extra"},
       "error: unexpected argument 'extra' found\n\n" + general_usage + "\n\n" + try_help},
      {{"--", "-l", "127.0.0.1:7001"}, "error: unexpected argument '-l' found\n\n" + general_usage + "\n\n" + try_help},
      {{"-L", "x"}, "error: unexpected argument '-L' found\n\n" + general_usage + "\n\n" + try_help},
      {{"--help=x"},
       "error: unexpected value 'x' for '--help' found; no more were expected\n\n" + required_usage + " --help\n\n" +
           try_help},
      {{"-l", "127.0.0.1:\xff", "-t", "127.0.0.2:7001"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n" + general_usage + "\n\n" + try_help},
      {{"--fingerprint=\xc3\x28"},
       "error: invalid UTF-8 was detected in one or more arguments\n\n" + general_usage + "\n\n" + try_help},
      // An argument that no option takes cannot be named when it is not valid UTF-8, in whatever
      // place it stands; an unknown option whose name is valid is still named.
      {{"a\xffz"}, invalid_utf8},
      {{"-l", "127.0.0.1:7001", "-t", "127.0.0.2:7001", "\xff"}, invalid_utf8},
      {{"--", "\xc3\x28"}, invalid_utf8},
      {{"--\xff"}, invalid_utf8},
      {{"--=\xff"}, invalid_utf8},
      {{"-\xff"}, invalid_utf8},
      {{"-l=a", "-x\xff"}, "error: unexpected argument '-x' found\n\n" + general_usage + "\n\n" + try_help},
      {{"--help=\xff"}, invalid_utf8},
      {{"--bogus=\xff"}, "error: unexpected argument '--bogus' found\n\n" + general_usage + "\n\n" + try_help},
      // The first fault in argument order is the one reported.
      {{"extra", "\xff"}, "error: unexpected argument 'extra' found\n\n" + general_usage + "\n\n" + try_help},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    const auto* exit = std::get_if<CommandLineExit>(&result);
    ASSERT_NE(exit, nullptr) << show(c.args);
    EXPECT_EQ(exit->status, 2) << show(c.args);
    EXPECT_TRUE(exit->to_stderr) << show(c.args);
    EXPECT_EQ(exit->text, c.text) << show(c.args);
  }
}

TEST(CommandLine, AcceptsSpacedAndAttachedValues) {
  struct Case {
    std::vector<const char*> args;
    // Fields stand in the order listen_port, to_port, fingerprint, whatever the order on the
    // command line.
    CommandLineArgs expected;
  };
  // One "=" after a short option is a separator, so "-l=a:1" gives "a:1". A long option is split
  // at its first "=" only, so "--fingerprint=--x=y" gives "--x=y". An empty fingerprint is kept as
  // "", distinct from std::nullopt for an option that was not given.
  const Case cases[] = {
      {{"-l", "127.0.0.1:7001", "-t", "127.0.0.2:7001"}, {"127.0.0.1:7001", "127.0.0.2:7001", std::nullopt}},
      {{"-l127.0.0.1:7001", "--to_port=127.0.0.2:7001"}, {"127.0.0.1:7001", "127.0.0.2:7001", std::nullopt}},
      {{"--to_port", "b:2", "-l=a:1", "--fingerprint", "AB:CD"}, {"a:1", "b:2", "AB:CD"}},
      {{"-l", "a:1", "-t", "b:2", "-f", ""}, {"a:1", "b:2", ""}},
      {{"-l", "a:1", "-t", "b:2", "--fingerprint="}, {"a:1", "b:2", ""}},
      {{"-l", "a:1", "-t", "b:2", "-f="}, {"a:1", "b:2", ""}},
      // A value that begins with "-" must be attached; a lone "-" is a value.
      {{"-l", "-", "-t", "b:2", "-f-x"}, {"-", "b:2", "-x"}},
      {{"-l", "a:1", "-t", "b:2", "--fingerprint=--x=y"}, {"a:1", "b:2", "--x=y"}},
      {{"-l", "a:1", "-t", "b:2", "--"}, {"a:1", "b:2", std::nullopt}},
      {{"-l", "\xc3\xa9:1", "-t", "b:2"}, {"\xc3\xa9:1", "b:2", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    const auto* args = std::get_if<CommandLineArgs>(&result);
    // The streamed message is evaluated only when the assertion fails. The variant then holds the
    // exit, so std::get does not throw and the parser's own error text is shown.
    ASSERT_NE(args, nullptr) << show(c.args) << ": " << std::get<CommandLineExit>(result).text;
    EXPECT_EQ(args->listen_port, c.expected.listen_port) << show(c.args);
    EXPECT_EQ(args->to_port, c.expected.to_port) << show(c.args);
    EXPECT_EQ(args->fingerprint, c.expected.fingerprint) << show(c.args);
  }
}

TEST(CommandLine, UsageLineNamesTheProgramFileButVersionTheCommand) {
  struct Case {
    const char* program;
    const char* shown;
  };
  // The shown name is the last path component. The command's own name stands in when there is none
  // ("" and "/") or when it is not valid UTF-8 ("\xff").
  const Case cases[] = {
      {"/opt/tools/tunnel-client.bin", "tunnel-client.bin"},
      {"relative/dir/other", "other"},
      {"plain", "plain"},
      {"", "qz_tls_client"},
      {"/", "qz_tls_client"},
      {"/opt/\xff", "qz_tls_client"},
  };
  for (const auto& c : cases) {
    auto help = parse({"-h"}, c.program);
    // The newline and "Usage: " before the name and " [OPTIONS]" after it pin down both ends, so
    // "relative/dir/other" shown in full would not match "other".
    EXPECT_NE(std::get<CommandLineExit>(help).text.find(std::string("\nUsage: ") + c.shown + " [OPTIONS] --listen_port"),
              std::string::npos)
        << c.program;
    auto error = parse({"-x"}, c.program);
    EXPECT_NE(std::get<CommandLineExit>(error).text.find(std::string("\nUsage: ") + c.shown + " [OPTIONS]"),
              std::string::npos)
        << c.program;
    EXPECT_EQ(std::get<CommandLineExit>(parse({"-V"}, c.program)).text, version_line) << c.program;
  }
}

// The first Styling flag governs the help text, the second the error text.
TEST(CommandLine, StylesOnlyTheTerminalStream) {
  auto styled_help = std::get<CommandLineExit>(parse({"-h"}, "qz_tls_client", Styling{true, false})).text;
  // The sequences are ANSI styles: 1 is bold, 4 underline, 31 red, 33 yellow, and 0 resets. In
  // option rows the indent, the comma and the value name stay outside them.
  EXPECT_NE(styled_help.find("\x1b[1m\x1b[4mOptions:\x1b[0m\n"), std::string::npos);
  EXPECT_NE(styled_help.find("  \x1b[1m-l\x1b[0m, \x1b[1m--listen_port\x1b[0m <VALUE>  listen port."), std::string::npos);

  auto styled_error = std::get<CommandLineExit>(parse({"-x"}, "qz_tls_client", Styling{false, true})).text;
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(styled_error.rfind("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m-x\x1b[0m' found", 0), 0u);

  // Each stream is styled on its own: help on a redirected standard output stays plain even when
  // standard error is a terminal, and the other way round.
  EXPECT_EQ(std::get<CommandLineExit>(parse({"-h"}, "qz_tls_client", Styling{false, true})).text, help_screen);
  EXPECT_EQ(std::get<CommandLineExit>(parse({"-x"}, "qz_tls_client", Styling{true, false})).text,
            "error: unexpected argument '-x' found\n\n" + general_usage + "\n\n" + try_help);
}

TEST(CommandLine, MeasuresSimilarityOfNames) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  // The score is the mean of the matched share of each name and the share of matches in the right
  // order. "listen-port" matches 10 of 11 characters, about 0.94. In "martha" and "marhta" all six
  // match and the swapped pair costs one: (1 + 1 + 5/6) / 3, about 0.94. The last row shows that
  // characters are counted, not bytes: "t" is one match of three, although the accented word takes
  // five bytes.
  const Case cases[] = {
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"listen_port", "listen_port", 1.0},
      {"listen-port", "listen_port", (10.0 / 11 + 10.0 / 11 + 1.0) / 3},
      {"martha", "marhta", (1.0 + 1.0 + 5.0 / 6) / 3},
      {"dixon", "dicksonx", (4.0 / 5 + 4.0 / 8 + 1.0) / 3},
      {"bogus", "help", 0.0},
      {"\xc3\xa9t\xc3\xa9", "ete", 1.0 / 3 * (1.0 / 3 + 1.0 / 3 + 1.0)},
  };
  // The tolerance absorbs rounding, since the same fractions may be added in another order.
  for (const auto& c : cases) EXPECT_NEAR(cli::jaro(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace qz

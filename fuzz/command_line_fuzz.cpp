// The command-line parser on whole argument vectors: the input split at NUL bytes, the program path
// first, as the kernel hands arguments to a process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qzlib/utf8.hpp>

#include "check.hpp"
#include "command_line/command_line.hpp"

namespace {

std::vector<std::string> split_arguments(std::string_view data) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = data.find('\0', start);
    args.emplace_back(data.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

std::variant<qz::CommandLineArgs, qz::CommandLineExit> parse(const std::vector<std::string>& args, bool styled) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return qz::parse_command_line(argv, qz::Styling{styled, styled});
}

// The text without its ANSI styling sequences (ESC "[" parameters "m").
std::string unstyled(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void check_exit(const qz::CommandLineExit& exit) {
  FUZZ_CHECK(!exit.text.empty());
  FUZZ_CHECK(exit.text.back() == '\n');
  // Reports name only arguments that are valid UTF-8 (others give the invalid UTF-8 error), so the
  // text is always valid UTF-8.
  FUZZ_CHECK(qzlib::utf8::is_valid(exit.text));
  const std::string plain = unstyled(exit.text);
  if (exit.status == 0) {
    FUZZ_CHECK(!exit.to_stderr);
    // The version line or the help screen, nothing else ends the process with success.
    FUZZ_CHECK(plain == "qz_tls_client 1.4.0\n" ||
               plain.starts_with("A CLI tool for establishing TLS connections as a client.\n\nUsage: "));
  } else {
    FUZZ_CHECK(exit.status == 2);
    FUZZ_CHECK(exit.to_stderr);
    FUZZ_CHECK(plain.starts_with("error: "));
    FUZZ_CHECK(plain.ends_with("\n\nFor more information, try '--help'.\n"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = split_arguments({reinterpret_cast<const char*>(data), size});
  const auto plain = parse(args, false);
  const auto styled = parse(args, true);
  FUZZ_CHECK(plain.index() == styled.index());

  if (const auto* exit = std::get_if<qz::CommandLineExit>(&plain)) {
    const auto& styled_exit = std::get<qz::CommandLineExit>(styled);
    check_exit(*exit);
    check_exit(styled_exit);
    FUZZ_CHECK(exit->status == styled_exit.status);
    FUZZ_CHECK(exit->to_stderr == styled_exit.to_stderr);
    // Styling only adds escape sequences, so both texts say the same once they are removed.
    FUZZ_CHECK(unstyled(exit->text) == unstyled(styled_exit.text));
    return 0;
  }

  const auto& values = std::get<qz::CommandLineArgs>(plain);
  const auto& styled_values = std::get<qz::CommandLineArgs>(styled);
  FUZZ_CHECK(values.listen_port == styled_values.listen_port && values.to_port == styled_values.to_port &&
             values.fingerprint == styled_values.fingerprint);
  FUZZ_CHECK(qzlib::utf8::is_valid(values.listen_port) && qzlib::utf8::is_valid(values.to_port));
  if (values.fingerprint) FUZZ_CHECK(qzlib::utf8::is_valid(*values.fingerprint));

  // Every accepted value comes back unchanged when it is given again in the attached long form,
  // which also carries values that start with "-".
  std::vector<std::string> canonical{args[0], "--listen_port=" + values.listen_port, "--to_port=" + values.to_port};
  if (values.fingerprint) canonical.push_back("--fingerprint=" + *values.fingerprint);
  const auto again = parse(canonical, false);
  const auto* again_values = std::get_if<qz::CommandLineArgs>(&again);
  FUZZ_CHECK(again_values != nullptr);
  FUZZ_CHECK(again_values->listen_port == values.listen_port && again_values->to_port == values.to_port &&
             again_values->fingerprint == values.fingerprint);
  return 0;
}

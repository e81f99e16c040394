#include "command_line.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "parser.hpp"

namespace qz {
namespace {

constexpr cli::Option options[] = {
    {"listen_port", 'l', "listen_port", "VALUE", "listen port. format: ip:port. e.g. 127.0.0.1:7001", true,
     cli::Action::set},
    {"to_port", 't', "to_port", "VALUE", "target port. format: ip:port. e.g. 127.0.0.2:7001", true, cli::Action::set},
    {"fingerprint", 'f', "fingerprint", "VALUE", "only allow specified certificate fingerprint", false,
     cli::Action::set},
    {"help", 'h', "help", "", "Print help", false, cli::Action::help},
    {"version", 'V', "version", "", "Print version", false, cli::Action::version},
};

constexpr cli::Command command{
    "qz_tls_client",
    "1.4.0",
    "A CLI tool for establishing TLS connections as a client.",
    "Compatible with qz tls server v1.3.0\n\nUser guide: man 1 qz_tls_client",
    options,
};

}  // namespace

Styling terminal_styling() {
  // TERM=dumb is the terminfo entry of a terminal without cursor control or attributes (Emacs'
  // shell buffers, some CI logs); with TERM unset nothing says what the terminal understands.
  // NO_COLOR (no-color.org): set and not empty, it turns colour off; this output has no use for
  // bold and underline without it.
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  const bool capable = term != nullptr && *term != '\0' && std::string_view(term) != "dumb" &&
                       (no_color == nullptr || *no_color == '\0');
  return Styling{capable && isatty(STDOUT_FILENO) == 1, capable && isatty(STDERR_FILENO) == 1};
}

std::variant<CommandLineArgs, CommandLineExit> parse_command_line(std::span<const char* const> argv, Styling styling) {
  auto parsed = cli::parse(command, argv, styling);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) return std::move(*exit);
  auto& values = std::get<cli::Values>(parsed);
  std::optional<std::string> fingerprint;
  if (auto given = values.find("fingerprint"); given != values.end()) fingerprint = std::move(given->second);
  // The parser has refused every command line that lacks a required option.
  return CommandLineArgs{std::move(values.at("listen_port")), std::move(values.at("to_port")), std::move(fingerprint)};
}

}  // namespace qz

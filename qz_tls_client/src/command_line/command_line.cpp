#include "command_line.hpp"

#include "parser.hpp"

namespace qz {
namespace {

constexpr cli::OptionSpec options[] = {
    {"listen_port", 'l', "listen_port", "VALUE", "listen port. format: ip:port. e.g. 127.0.0.1:7001", true,
     cli::Action::set},
    {"to_port", 't', "to_port", "VALUE", "target port. format: ip:port. e.g. 127.0.0.2:7001", true, cli::Action::set},
    {"fingerprint", 'f', "fingerprint", "VALUE", "only allow specified certificate fingerprint", false,
     cli::Action::set},
    {"help", 'h', "help", "", "Print help", false, cli::Action::help},
    {"version", 'V', "version", "", "Print version", false, cli::Action::version},
};

constexpr cli::CommandSpec command{
    "qz_tls_client",
    "1.4.0",
    "Qazmir",
    "A CLI tool for establishing TLS connections as a client.",
    "Compatible with qz tls server v1.3.0\n\nUser guide: man 1 qz_tls_client",
    options,
};

}  // namespace

std::variant<CommandLineArgs, CommandLineExit> parse_command_line(std::span<const char* const> argv, Styling styling) {
  auto parsed = cli::parse(command, argv, styling);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) return std::move(*exit);
  auto& values = std::get<cli::Values>(parsed);
  return CommandLineArgs{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

}  // namespace qz

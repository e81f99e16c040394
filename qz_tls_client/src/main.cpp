// Process entry: builds the runtime, runs the main task on the main thread, shuts the runtime down
// and turns the main task's result into the exit status.
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <qzlib/logger.hpp>

#include "command_line/command_line.hpp"
#include "error.hpp"
#include "fatal_stop.hpp"
#include "runtime.hpp"
#include "tls/client_config.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/session.hpp"

namespace qz {
namespace {

// Help, version and usage errors end the process from inside the main task.
struct ProcessExit {
  int status;
};

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

asio::awaitable<std::error_code> main_task(Runtime& runtime, std::span<const char* const> argv) {
  if (auto ec = qzlib::logger::init_logger(std::filesystem::path("log") / "qz_tls_client.log", 104857600))
    fatal_stop("faild to initialize log handler.", ec);

  auto parsed = parse_command_line(argv, terminal_styling());
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    write_out(exit->to_stderr ? stderr : stdout, exit->text);
    throw ProcessExit{exit->status};
  }
  auto& args = std::get<CommandLineArgs>(parsed);

  auto config = make_client_config();
  auto [refused, target] = co_await start_up_probe(args.to_port, args.fingerprint, config, runtime.blocking());
  if (refused) co_return refused;

  auto [ec, listener] = co_await bind_listener(args.listen_port, runtime.blocking());
  if (ec) co_return ec;
  co_return co_await accept_loop(listener, runtime, *target);
}

}  // namespace
}  // namespace qz

int main(int argc, char** argv) {
  using namespace qz;
  // OpenSSL writes to sockets with write(2), and standard output may be a pipe whose reader has
  // gone: without this a write to a closed peer raises SIGPIPE and kills the process instead of
  // failing with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    write_out(stderr, fatal_report("main", FatalStop{"Failed building the Runtime", e.code()}));
    return fatal_status;
  }

  int status = 0;
  std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  asio::co_spawn(runtime->main(), main_task(*runtime, args),
                 [&](std::exception_ptr failure, std::error_code result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const ProcessExit& exit) {
                       status = exit.status;
                     } catch (const FatalStop& stop) {
                       write_out(stderr, fatal_report("main", stop));
                       status = fatal_status;
                     } catch (const std::exception& e) {
                       // Anything else that escapes a start-up step (the TLS configuration that
                       // cannot be built, memory) is a fatal stop too, never std::terminate.
                       write_out(stderr, fatal_report("main", FatalStop{e.what(), {}}));
                       status = fatal_status;
                     } catch (...) {
                       write_out(stderr, fatal_report("main", FatalStop{"unknown exception", {}}));
                       status = fatal_status;
                     }
                   } else if (result) {
                     write_out(stderr, "Error: " + diagnose(result) + "\n");
                     status = 1;
                   }
                 });
  runtime->main().run();
  runtime->shutdown();
  return status;
}

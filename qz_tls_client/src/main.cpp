// Process entry: builds the runtime, runs the main task on the main thread, shuts the runtime down
// and turns the main task's result into the exit status.
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <qzlib/logger.hpp>

#include "command_line/command_line.hpp"
#include "error.hpp"
#include "failure.hpp"
#include "net/listen.hpp"
#include "runtime.hpp"
#include "start_up.hpp"
#include "tls/client_config.hpp"
#include "tunnel/accept_loop.hpp"
#include "tunnel/probe.hpp"
#include "tunnel/upstream.hpp"

namespace qz {
namespace {

// The main task: every way it ends, start-up failures included, is its result.
asio::awaitable<StartUpEnd> main_task(Runtime& runtime, std::span<const char* const> argv) {
  if (auto ec = qzlib::logger::init_logger(std::filesystem::path("log") / "qz_tls_client.log", 104857600))
    co_return fatal_stop("faild to initialize log handler.", ec);

  auto parsed = parse_command_line(argv, terminal_styling());
  if (auto* exit = std::get_if<CommandLineExit>(&parsed))
    co_return StartUpEnd{exit->status, std::move(exit->text), exit->to_stderr};
  const auto& args = std::get<CommandLineArgs>(parsed);

  auto built = make_client_config();
  if (const auto* failure = std::get_if<ConfigFailure>(&built))
    co_return fatal_stop(config_failure(failure->step, failure->openssl_error));
  auto [name_error, upstream] =
      make_upstream(args.to_port, args.fingerprint, std::get<std::shared_ptr<const TlsClientConfig>>(std::move(built)),
                    runtime.blocking());
  if (name_error) co_return fatal_stop("Invalid domain", name_error);
  auto shared = std::make_shared<const Upstream>(std::move(upstream));

  // A probe that could not reach the server, or whose handshake failed, stops the start-up; a
  // server that the check refused ends it with the refusal, before anything listens.
  const auto probed = co_await start_up_probe(*shared);
  if (const auto* failure = std::get_if<SetUpFailure>(&probed))
    co_return fatal_stop(failure->step == SetUpFailure::Step::connect ? "Failed to connect" : "Failed to connect TLS",
                         failure->error);
  if (std::get<CheckOutcome>(probed) != CheckOutcome::allowed) co_return error_end(errc::server_certificate_refused);

  auto [ec, listener] = co_await bind_listener(args.listen_port, runtime.blocking());
  if (ec) co_return error_end(ec);
  ec = co_await accept_loop(listener, runtime.workers(), std::move(shared));
  co_return ec ? error_end(ec) : StartUpEnd{};
}

void write_out(const StartUpEnd& end) {
  // Log lines still queued for standard output come first, as they were logged first; a
  // standard output that has stopped draining holds this up for one second at most.
  qzlib::logger::flush_console();
  std::FILE* stream = end.to_stderr ? stderr : stdout;
  std::fwrite(end.text.data(), 1, end.text.size(), stream);
  std::fflush(stream);
}

}  // namespace
}  // namespace qz

int main(int argc, char** argv) {
  using namespace qz;
  // Sockets are written with MSG_NOSIGNAL (by the record-holding BIO, and by asio's send on
  // Linux), but standard output and standard error may be pipes whose reader has gone: without
  // this a write to such a pipe raises SIGPIPE and ends the process instead of failing with EPIPE
  // (write(2)).
  std::signal(SIGPIPE, SIG_IGN);
  // A write that would take a file past the file-size limit (RLIMIT_FSIZE) raises SIGXFSZ, whose
  // default action ends the process; ignored, the write fails with EFBIG instead, and the logger
  // reports the line it could not write while the console and the relays go on.
  std::signal(SIGXFSZ, SIG_IGN);

  auto [started, runtime] = Runtime::start();
  if (started) {
    write_out(fatal_stop("Failed building the Runtime", started));
    return fatal_status;
  }

  StartUpEnd end;
  std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  asio::co_spawn(runtime->main(), main_task(*runtime, args), [&](std::exception_ptr failure, StartUpEnd result) {
    end = std::move(result);
    if (!failure) return;
    // The program's own failures are values; what still arrives as an exception is memory or a
    // library that ran out of it. It ends the start-up as a fatal stop too, never std::terminate.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      end = fatal_stop(e.what());
    } catch (...) {
      end = fatal_stop("unknown exception");
    }
  });
  runtime->main().run();
  write_out(end);
  runtime->shutdown();
  return end.status;
}

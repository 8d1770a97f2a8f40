// velkor-agent entry point: start-up and shutdown only.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_limit.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/log.h"
#include "config/command_line.h"
#include "config/config.h"
#include "proxy/batcher/batch_sweeper.h"
#include "proxy/deadletter/dead_letter_command.h"
#include "proxy/deadletter/replay_spool.h"
#include "proxy/engine/metrics_endpoint.h"
#include "proxy/engine/reverse_proxy.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/tap/tap_manager.h"
#include "proxy/wal/wal.h"
#include "sync/heartbeat.h"
#include "sync/telemetry.h"

using namespace velkor;

namespace {

// --version, --help and wrong arguments end here, before anything starts.
void HandleCommandLine(int argc, char** argv) {
  config::CommandLine command =
      config::ParseCommandLine(std::vector<std::string_view>(argv + (argc > 0), argv + argc));
  switch (command.action) {
    case config::CommandLineAction::kRun:
      return;
    case config::CommandLineAction::kVersion:
      std::printf("velkor-agent %s\n", sync::AgentVersion);
      std::exit(0);
    case config::CommandLineAction::kHelp:
      std::fputs(config::HelpText(sync::AgentVersion).c_str(), stdout);
      std::exit(0);
    case config::CommandLineAction::kUsageError:
      std::fprintf(stderr, "velkor-agent: unknown argument \"%s\"\n%s",
                   command.bad_argument.c_str(), config::UsageText().c_str());
      std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "dead-letter") {
    return proxy::deadletter::DeadLetterMain(argc - 2, argv + 2);
  }
  HandleCommandLine(argc, argv);
  // Blocked before any thread exists, so every thread inherits the mask: the
  // signals are only ever taken by the wait below, and later ones stay pending
  // instead of ending the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that resets a connection mid-write (TLS writes included) must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Each client connection holds a descriptor; a soft limit below the hard one
  // would let idle clients lock everyone else out. Best effort.
  RaiseOpenFileLimit().IgnoreError();

  Result<config::Config> loaded = config::Load();
  if (!loaded.ok()) {
    Log(loaded.error().message);
    std::exit(1);
  }
  const config::Config cfg = std::move(loaded).value();
  const std::string& dlq_dir = cfg.delivery.dlq_dir;
  Logf("velkor-agent %s starting: control plane %s, heartbeat every %llds, log directory %s",
       sync::AgentVersion, RedactUrl(cfg.api_url).c_str(),
       static_cast<long long>(cfg.heartbeat_interval_sec), dlq_dir.c_str());
  proxy::ThreadSafeConfig routing;
  proxy::Metrics metrics;

  proxy::TapManager taps;
  taps.InitTapManager(cfg);
  std::unique_ptr<proxy::deadletter::DeadLetterStore> dead_letters;
  if (!cfg.delivery.dead_letter_dir.empty()) {
    auto opened = proxy::deadletter::DeadLetterStore::Open(cfg.delivery.dead_letter_dir);
    if (!opened.ok()) {
      Logf("[DeadLetter] Failed to open dead-letter store: %s", opened.error().message.c_str());
      std::_Exit(1);
    }
    dead_letters = std::move(opened).value();
  }
  // Built here so the CPU sampler's first sample is taken at start-up.
  proxy::wal::Wal wal(
      routing, metrics, SystemClock::Instance(),
      {.dead_letters = dead_letters.get(), .max_bytes = cfg.delivery.wal_max_bytes});
  sync::Heartbeat heartbeat(cfg, routing, metrics, [&wal] { return wal.GetWALSizeBytes(); });
  heartbeat.Start();
  if (Status opened = wal.Init(cfg.delivery.dlq_dir); !opened.ok()) {
    Log(opened.message());
    // The heartbeat is running: skip destructors it may use.
    std::_Exit(1);
  }
  proxy::deadletter::ReplayIntake replay(proxy::deadletter::SpoolDirectory(cfg.delivery.dlq_dir),
                                         wal);
  replay.Start();
  proxy::batcher::DestinationUploaders uploaders(cfg.uploaders, SystemClock::Instance());
  proxy::batcher::BatchSweeper batch_sweeper([&wal] { return wal.store(); }, routing, metrics,
                                             uploaders, SystemClock::Instance(),
                                             {.dead_letters = dead_letters.get()});
  batch_sweeper.StartBatchSweeper();

  // Its own listener, opt-in: every path of the ingest port belongs to routing.
  std::unique_ptr<proxy::MetricsEndpoint> metrics_endpoint;
  std::unique_ptr<HttpServer> metrics_server;
  if (!cfg.metrics_addr.empty()) {
    metrics_endpoint = std::make_unique<proxy::MetricsEndpoint>(
        routing, metrics, sync::AgentVersion, [&wal](proxy::ExpositionInput& input) {
          input.queue_depth = wal.DeliveryQueueDepth();
          input.in_flight = wal.DeliveriesInFlight();
          input.wal_disk_bytes = wal.GetWALSizeBytes();
        });
    metrics_server = std::make_unique<HttpServer>(
        *metrics_endpoint, HttpServerOptions{.address = cfg.metrics_addr, .threads = 1});
    if (Status err = metrics_server->Listen(); !err.ok()) {
      Logf("Metrics server terminated: %s", err.message().c_str());
      std::_Exit(1);
    }
    metrics_server->Serve();
    Logf("Serving metrics on http://%s/metrics", cfg.metrics_addr.c_str());
  }

  std::unique_ptr<proxy::ReverseProxy> handler =
      proxy::NewReverseProxy(routing, metrics, wal, taps);
  const std::string address = ":" + cfg.port;
  Logf("Starting velkor-agent on %s", address.c_str());
  auto server = std::make_unique<HttpServer>(
      *handler, HttpServerOptions{.address = address,
                                  .body_limit = proxy::kMaxBodyBytes,
                                  .body_budget = cfg.max_buffered_body_bytes,
                                  .tls_cert_file = cfg.tls_cert_file,
                                  .tls_key_file = cfg.tls_key_file});
  if (Status err = server->Listen(); !err.ok()) {
    Logf("Server terminated: %s", err.message().c_str());
    std::_Exit(1);
  }
  server->Serve();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  Log("Shutting down agent...");
  if (Status err = server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      !err.ok()) {
    Logf("Server forced to shutdown: %s", err.message().c_str());
  }
  if (metrics_server) {
    // Scrapes cut short at exit need no log line.
    metrics_server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1))
        .IgnoreError();
  }
  // Before the log closes: a heartbeat reports its size.
  heartbeat.Stop();
  wal.CloseWAL();
  Log("Agent successfully exited");
  // Background threads are never stopped; ending here skips destructors they
  // could still be relying on.
  std::_Exit(0);
}

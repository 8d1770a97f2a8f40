// velkor-agent entry point: start-up and shutdown only.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/fd_limit.h"
#include "common/http_server.h"
#include "common/log.h"
#include "config/config.h"
#include "proxy/batcher/batch_sweeper.h"
#include "proxy/engine/reverse_proxy.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/tap/tap_manager.h"
#include "proxy/wal/wal.h"
#include "sync/heartbeat.h"

using namespace velkor;

int main() {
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
  (void)RaiseOpenFileLimit();

  const config::Config cfg = config::Load();
  proxy::ThreadSafeConfig routing;
  proxy::Metrics metrics;

  proxy::TapManager taps;
  taps.InitTapManager(cfg);
  // Built here so the CPU sampler's first sample is taken at start-up; the
  // loop's thread refers to it until the process ends (main never returns).
  proxy::wal::Wal wal(routing, metrics);
  sync::Heartbeat heartbeat(cfg, routing, metrics, [&wal] { return wal.GetWALSizeBytes(); });
  heartbeat.StartTicker();
  const char* dlq_dir = std::getenv("DLQ_DIR");
  wal.InitWAL(dlq_dir && *dlq_dir ? dlq_dir : "/tmp/velkor_wal");
  proxy::batcher::DestinationUploaders uploaders(
      proxy::batcher::UploaderEnvironment::FromProcessEnvironment(), SystemClock::Instance());
  proxy::batcher::BatchSweeper batch_sweeper([&wal] { return wal.store(); }, routing, metrics,
                                             uploaders);
  batch_sweeper.StartBatchSweeper();

  std::unique_ptr<proxy::ReverseProxy> handler =
      proxy::NewReverseProxy(routing, metrics, wal, taps);
  const std::string address = ":" + cfg.Port;
  Logf("Starting velkor-agent on %s", address.c_str());
  auto server = std::make_unique<HttpServer>(
      *handler, HttpServerOptions{.address = address,
                                  .body_budget = cfg.MaxBufferedBodyBytes,
                                  .tls_cert_file = cfg.TlsCertFile,
                                  .tls_key_file = cfg.TlsKeyFile});
  if (Status err = server->Listen()) {
    Logf("Server terminated: %s", err->message.c_str());
    std::_Exit(1);
  }
  server->Serve();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  Log("Shutting down agent...");
  if (Status err = server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    Logf("Server forced to shutdown: %s", err->message.c_str());
  }
  wal.CloseWAL();
  Log("Agent successfully exited");
  // Background threads are never stopped; ending here skips destructors they
  // could still be relying on.
  std::_Exit(0);
}

// velkor-control-plane: a local control plane for `make run` and the tests.
//
//   velkor-control-plane --key KEY [--port 8090] [--listen 127.0.0.1]
//                        [--pipelines examples/pipelines.json]
//
// Each flag may also come from the environment: VELKOR_CP_API_KEY,
// VELKOR_CP_PORT, VELKOR_CP_LISTEN, VELKOR_CP_PIPELINES. Port 0 picks a free
// port; the line "listening on http://HOST:PORT" tells which. The web console is
// served at "/" on the same port.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/http_server.h"
#include "common/log.h"
#include "control_plane.h"

using namespace velkor;

namespace {

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

int Usage() {
  std::fputs(
      "usage: velkor-control-plane --key KEY [--port N] [--listen HOST] [--pipelines FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key = EnvOr("VELKOR_CP_API_KEY", "");
  std::string port = EnvOr("VELKOR_CP_PORT", "8090");
  std::string listen = EnvOr("VELKOR_CP_LISTEN", "127.0.0.1");
  std::string pipelines = EnvOr("VELKOR_CP_PIPELINES", "examples/pipelines.json");
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (flag == "--key") {
      key = value;
    } else if (flag == "--port") {
      port = value;
    } else if (flag == "--listen") {
      listen = value;
    } else if (flag == "--pipelines") {
      pipelines = value;
    } else {
      return Usage();
    }
  }
  if (key.empty()) {
    std::fputs("velkor-control-plane: an API key is required (--key or VELKOR_CP_API_KEY)\n",
               stderr);
    return Usage();
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  controlplane::ControlPlane handler(
      controlplane::ControlPlaneOptions{.api_key = key,
                                        .pipelines_path = pipelines,
                                        .listen_host = listen,
                                        .loopback = IsLoopback(listen)});
  // One thread and no offload threads: the handler is never entered twice at once.
  HttpServer server(
      handler,
      HttpServerOptions{.address = listen + ":" + port, .threads = 1, .offload_threads = 0});
  if (Status err = server.Listen(); !err.ok()) {
    Logf("velkor-control-plane: %s", err.message().c_str());
    return 1;
  }
  handler.SetPort(server.port());
  server.Serve();
  bool bare_ipv6 = listen.find(':') != std::string::npos && listen[0] != '[';
  std::string host = bare_ipv6 ? "[" + listen + "]" : listen;
  Logf("velkor-control-plane listening on http://%s:%u (pipelines: %s); console at http://%s:%u/%s",
       host.c_str(), static_cast<unsigned>(server.port()), pipelines.c_str(), host.c_str(),
       static_cast<unsigned>(server.port()),
       IsLoopback(listen) ? "" : " (every data view needs the key)");

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Exiting either way; requests cut at the deadline need no report.
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
  std::_Exit(0);
}

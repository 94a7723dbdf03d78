// What a running `watch` tells outside of its log: the status line the
// service manager shows after each cycle, and the HTTP endpoints of the
// metrics and health checks.
#include "cmd/watch_status.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "cmd/watch.h"
#include "platform/log/log.h"
#include "platform/text/printable.h"
#include "platform/text/split.h"
#include "platform/text/utf8.h"

namespace dialstow::cmd {

namespace {

std::string localTime(const std::tm& t) {
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return std::string(buf, n);
}

// The manager takes one line of UTF-8 text; a server's message can hold
// line feeds, other control characters or bytes of another encoding. Long
// texts are cut: the log has the whole of it.
std::string oneLine(std::string_view text) {
  constexpr std::size_t kMaxCause = 300;
  std::string out;
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = platform::text::DecodeUtf8(text, cp);
    std::string_view piece = text.substr(0, n == 0 ? 1 : n);
    if (out.size() + piece.size() > kMaxCause) {
      out += "...";
      break;
    }
    if (n == 0) {
      out += '?';
    } else if (cp < 0x20 || cp == 0x7F) {
      out += ' ';
    } else if (!platform::text::IsPrintable(cp)) {
      out += '?';
    } else {
      out += piece;
    }
    text.remove_prefix(piece.size());
  }
  return out;
}

// The landing page at "/", as exporters serve one: what each endpoint
// answers, so that an operator who opens the address finds the rest.
constexpr const char* kLandingPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>dialstow</title></head><body>\n"
    "<h1>dialstow watch</h1>\n"
    "<ul>\n"
    "<li><a href=\"/metrics\">/metrics</a>: metrics in Prometheus's text format</li>\n"
    "<li><a href=\"/healthz\">/healthz</a>: 200 while the cache was complete within the "
    "age bound and is loaded now</li>\n"
    "<li><a href=\"/ready\">/ready</a>: 200 while the cache holds a complete load, whatever "
    "the database does</li>\n"
    "<li><a href=\"/live\">/live</a>: 200 while the cycles go on</li>\n"
    "</ul>\n"
    "</body></html>\n";

platform::http::Response probe(const service::Health& health) {
  return {.status = health.ok ? 200 : 503, .body = oneLine(health.reason) + "\n"};
}

}  // namespace

std::string CycleStatusText(const service::CycleReport& cycle, Database database,
                            const std::tm& ended, const NextCycle& next) {
  if (cycle.standby) {
    return "Standby at " + localTime(ended) +
           ": another watcher holds the lock and loads the cache; next try " + localTime(next.at);
  }
  std::string out = "Last cycle (";
  out += cycle.full ? "full" : "partial";
  out += ") ended " + localTime(ended) + ": ";
  bool ranLoaders = !cycle.loaded.empty() || !cycle.broken.empty();
  if (!ranLoaders) {
    out += cycle.failed ? "failed: " + oneLine(cycle.cause) : std::string("nothing changed");
  } else {
    if (!cycle.loaded.empty()) out += "loaded " + platform::text::Join(cycle.loaded, ", ");
    if (!cycle.broken.empty()) {
      if (!cycle.loaded.empty()) out += "; ";
      out += "failed " + platform::text::Join(cycle.broken, ", ") + ": " + oneLine(cycle.cause);
    }
    out += "; " + std::to_string(cycle.records) + " records, " + std::to_string(cycle.refused) +
           " refused";
  }
  if (!cycle.notLoaded.empty()) out += "; cache not loaded: " + oneLine(cycle.notLoaded);
  out += database == Database::Up ? "; database up" : "; database down";
  out += "; next cycle " + localTime(next.at);
  if (next.full) out += " (full)";
  return out;
}

// The metrics and health endpoints, when the `metrics` setting asks for
// them. The server keeps answering from its own thread while cycles run.
std::unique_ptr<platform::http::Server> ServeMonitor(const std::string& address,
                                                     service::Monitor& monitor, bool& failed) {
  failed = false;
  if (address.empty()) return nullptr;
  auto server = platform::http::Server::Start(address, [&monitor](std::string_view path) {
    auto now = std::chrono::steady_clock::now();
    if (path == "/metrics") {
      return platform::http::Response{.contentType = "text/plain; version=0.0.4; charset=utf-8",
                                      .body = monitor.Metrics(now)};
    }
    if (path == "/healthz") return probe(monitor.Check(now));
    if (path == "/ready") return probe(monitor.Ready());
    if (path == "/live") return probe(monitor.Live(now));
    if (path == "/") {
      return platform::http::Response{.contentType = "text/html; charset=utf-8",
                                      .body = kLandingPage};
    }
    return platform::http::Response{.status = 404, .body = "not found\n"};
  });
  if (!server) {
    platform::log::Error().Msg("metrics: " + server.error().text);
    failed = true;
    return nullptr;
  }
  // A port the system chose is known only here: said where the operator
  // looks, so that port 0 (handy for tests and one-off runs) is usable.
  auto asked = platform::http::ParseListenAddress(address);
  if (asked && asked->port == 0) {
    platform::log::Info()
        .Str("address", address)
        .Int("port", (*server)->Port())
        .Msg("metrics: listening on the port the system chose");
  } else {
    platform::log::Debug().Str("address", address).Int("port", (*server)->Port()).Msg("metrics");
  }
  return std::move(*server);
}

}  // namespace dialstow::cmd

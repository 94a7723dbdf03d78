// `watch` as an operator watches it: the metrics endpoint read by Debian's
// promtool and scraped by a real Prometheus server, the health check across
// a database outage and a cache restart, the time of the last complete
// cycle in the cache, start-up errors of the endpoint's address. Real MariaDB (behind a fault proxy
// where it must go away), real memcached, the built binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/fault_proxy.h"
#include "support/free_port.h"
#include "support/http.h"
#include "support/memcached.h"
#include "support/paths.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::FaultProxy;
using testsupport::FreePort;
using testsupport::HttpGet;
using testsupport::HttpReply;
using testsupport::MemcachedServer;
using testsupport::RunOptions;
using testsupport::TestDatabase;
using testsupport::WaitFor;

// The database port is fixed, so the proxy takes a loopback address of its own.
constexpr const char* kProxyHost = "127.0.0.41";

// The value of one sample in an exposition text.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

std::int64_t RowsOf(TestDatabase& db, const char* procedure) {
  return static_cast<std::int64_t>(db.Query(std::string("call ") + procedure).size());
}

class MetricsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc_.Running()) << mc_.Log();
    testsupport::LoadSamplePbx(db_);
    // Counted loads start from a database whose last change is a second old.
    db_.WaitPastLastChange();
    ASSERT_FALSE(HasFailure());
    port_ = FreePort();
    ASSERT_GT(port_, 0);
  }

  RunOptions Options(const std::string& dbhost = "127.0.0.1") {
    auto login = testsupport::TestLogin();
    RunOptions options;
    options.env = {{"DBHOST", dbhost},
                   {"DBUSER", login.user},
                   {"PASSWORD", login.password},
                   {"DATABASE", db_.Name()},
                   {"MEMCACHED", mc_.Address()}};
    options.timeout = 20s;
    return options;
  }

  std::unique_ptr<Background> StartWatch(const std::vector<std::string>& extra,
                                         const std::string& dbhost = "127.0.0.1") {
    std::vector<std::string> args{"watch", "--config", "", "--interval", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(args, Options(dbhost));
  }

  std::string Metrics() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for /healthz to answer with want; the last reply, if any.
  std::optional<HttpReply> AwaitHealth(int want, std::chrono::seconds within = 30s) {
    std::optional<HttpReply> last;
    WaitFor(
        [&] {
          last = HttpGet(port_, "/healthz");
          return last && last->status == want;
        },
        within);
    return last;
  }

  TestDatabase db_{"metrics"};
  MemcachedServer mc_;
  int port_ = 0;
};

TEST_F(MetricsWatch, metrics_pass_promtool_and_a_real_prometheus_scrapes_them) {
  auto watch = StartWatch({"--metrics", Metrics()});
  auto healthy = AwaitHealth(200);
  ASSERT_TRUE(healthy && healthy->status == 200)
      << (healthy ? healthy->body : "no answer") << "\nstderr:\n"
      << watch->Err();
  EXPECT_EQ(healthy->body.rfind("ok: the cache was last complete ", 0), 0u) << healthy->body;

  auto metrics = HttpGet(port_, "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->contentType, "text/plain; version=0.0.4; charset=utf-8");

  RunOptions promtool;
  promtool.program = "/usr/bin/promtool";
  promtool.stdin_data = metrics->body;
  auto checked = testsupport::Run({"check", "metrics"}, promtool);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << "\n" << metrics->body;
  EXPECT_EQ(checked.out + checked.err, "") << metrics->body;

  // The figures are those of the database and the cache, not made up.
  const std::map<std::string, const char*> procedures = {{"users", "load_userinfo"},
                                                         {"tenants", "load_tenantinfo"},
                                                         {"queues", "load_queueinfo"},
                                                         {"conferences", "load_conferenceinfo"},
                                                         {"trunks", "load_trunkinfo"}};
  for (const auto& [dataset, procedure] : procedures) {
    EXPECT_EQ(
        Sample(metrics->body, "dialstow_dataset_records_stored_total{dataset=\"" + dataset + "\"}"),
        static_cast<double>(RowsOf(db_, procedure)))
        << dataset;
  }
  EXPECT_EQ(Sample(metrics->body, "dialstow_cycles_total{outcome=\"full\"}"), 1.0);
  EXPECT_EQ(Sample(metrics->body, "dialstow_database_up"), 1.0);
  EXPECT_EQ(Sample(metrics->body, "dialstow_cache_up"), 1.0);
  auto loadedAt = mc_.Get("sw:loaded_at");
  ASSERT_TRUE(loadedAt.has_value());
  auto lastComplete = Sample(metrics->body, "dialstow_cache_last_complete_timestamp_seconds");
  ASSERT_TRUE(lastComplete.has_value());
  // The item is written when the load ends, before the endpoint learns of
  // it; idle cycles since then move only the endpoint's time.
  EXPECT_LE(std::stod(*loadedAt), *lastComplete + 1.0);
  EXPECT_NEAR(std::stod(*loadedAt), static_cast<double>(std::time(nullptr)), 30.0);
  EXPECT_EQ(mc_.Get("sw:loaded"), std::optional<std::string>("1"));

  // A real server, on loopback only, scraping every second into a scratch folder.
  char tmpl[] = "/tmp/dialstow-prometheus-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream config(dir + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: dialstow\n    static_configs:\n"
              "      - targets: ['"
           << Metrics() << "']\n";
  }
  const int promPort = FreePort();
  RunOptions server;
  server.program = "/usr/bin/prometheus";
  auto prometheus = std::make_unique<Background>(
      std::vector<std::string>{"--config.file=" + dir + "/prometheus.yml",
                               "--storage.tsdb.path=" + dir + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
      server);
  const std::string users = std::to_string(RowsOf(db_, "load_userinfo"));
  std::string answer;
  bool seen = WaitFor(
      [&] {
        auto reply = HttpGet(promPort,
                             "/api/v1/query?query=dialstow_dataset_records_stored_total"
                             "%7Bdataset%3D%22users%22%7D");
        if (!reply || reply->status != 200) return false;
        answer = reply->body;
        auto json = nlohmann::json::parse(reply->body, nullptr, false);
        if (json.is_discarded() || json["status"] != "success") return false;
        const auto& result = json["data"]["result"];
        return result.is_array() && result.size() == 1 && result[0]["value"][1] == users &&
               result[0]["metric"]["job"] == "dialstow";
      },
      60s);
  EXPECT_TRUE(seen) << "last answer: " << answer << "\nprometheus:\n" << prometheus->Err();
  prometheus->Stop(SIGTERM, 10s);
  std::system(("rm -rf '" + dir + "'").c_str());
  EXPECT_TRUE(watch->Running()) << watch->Err();
}

// A real Prometheus server on loopback scraping the given targets every
// second (each with a `case` label), in a scratch folder of its own.
class Prometheus {
 public:
  explicit Prometheus(const std::map<std::string, std::string>& targets) {
    char tmpl[] = "/tmp/dialstow-prometheus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream config(dir_ + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: dialstow\n    static_configs:\n";
    for (const auto& [name, target] : targets) {
      config << "      - targets: ['" << target << "']\n        labels: {case: " << name << "}\n";
    }
    config.close();
    port_ = FreePort();
    RunOptions server;
    server.program = "/usr/bin/prometheus";
    server_ = std::make_unique<Background>(
        std::vector<std::string>{"--config.file=" + dir_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_ + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        server);
  }
  ~Prometheus() {
    if (server_) server_->Stop(SIGTERM, 10s);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // An instant query's samples by their `case` label; nothing when the
  // server did not answer it.
  std::optional<std::map<std::string, double>> Query(const std::string& promql) const {
    std::string escaped;
    for (char c : promql) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) || c == '_') {
        escaped += c;
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(byte));
        escaped += hex;
      }
    }
    auto reply = HttpGet(port_, "/api/v1/query?query=" + escaped);
    if (!reply || reply->status != 200) return std::nullopt;
    auto json = nlohmann::json::parse(reply->body, nullptr, false);
    if (json.is_discarded() || json["status"] != "success") return std::nullopt;
    std::map<std::string, double> out;
    for (const auto& sample : json["data"]["result"]) {
      out[sample["metric"].value("case", "")] = std::stod(sample["value"][1].get<std::string>());
    }
    return out;
  }
  std::string Err() const { return server_ ? server_->Err() : ""; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Background> server_;
};

// The metrics mean what their names say in the states an operator meets
// at start, as a real Prometheus stores them: a database down at start (the
// cache never probed, so no cache_up at all), a procedure missing (the
// database answered: up, and the dataset's failures count), and a start that
// resumes from a complete cache (nothing to load, yet every dataset's
// series from the first scrape).
TEST_F(MetricsWatch, metrics_mean_what_they_say_in_a_real_prometheus) {
  // Down at start: every connection to the database is reset.
  FaultProxy proxy("127.0.0.42", 3306, "127.0.0.1", 3306);
  ASSERT_TRUE(proxy.Listening());
  proxy.Set(testsupport::Fault::ResetAfter(0));
  const int downPort = FreePort();
  auto down = StartWatch({"--metrics", "127.0.0.1:" + std::to_string(downPort)}, "127.0.0.42");

  // A database of its own without its trunks procedure, and a cache of its own.
  TestDatabase broken{"metrics_proc"};
  for (const char* file : {"schema.sql", "procedures.sql", "sample.sql"}) {
    broken.LoadFile(testsupport::SourceDir() + "/db/" + file);
  }
  broken.Exec("DROP PROCEDURE load_trunkinfo");
  MemcachedServer brokenCache;
  ASSERT_TRUE(brokenCache.Running()) << brokenCache.Log();
  const int brokenPort = FreePort();
  auto options = Options();
  options.env["DATABASE"] = broken.Name();
  options.env["MEMCACHED"] = brokenCache.Address();
  Background missing({"watch", "--config", "", "--interval", "1", "--metrics",
                      "127.0.0.1:" + std::to_string(brokenPort)},
                     options);

  // Resumed: a complete load first, then a watch over it.
  auto loaded = testsupport::Run({"load", "--config", ""}, Options());
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  auto resumed = StartWatch({"--metrics", Metrics()});

  Prometheus prometheus({{"database_down", "127.0.0.1:" + std::to_string(downPort)},
                         {"procedure_missing", "127.0.0.1:" + std::to_string(brokenPort)},
                         {"resumed", Metrics()}});
  using Samples = std::map<std::string, double>;
  struct Want {
    std::string query;
    Samples samples;
  };
  const std::vector<Want> wants = {
      {"dialstow_database_up", {{"database_down", 0}, {"procedure_missing", 1}, {"resumed", 1}}},
      // Never probed: absent, not a made-up 0.
      {"dialstow_cache_up", {{"procedure_missing", 1}, {"resumed", 1}}},
      {"dialstow_cache_complete", {{"database_down", 0}, {"procedure_missing", 0}, {"resumed", 1}}},
      {"clamp_max(dialstow_dataset_load_failures_total{dataset=\"trunks\"}, 1)",
       {{"database_down", 0}, {"procedure_missing", 1}, {"resumed", 0}}},
      {"sum by (case) (dialstow_dataset_load_failures_total{dataset!=\"trunks\"})",
       {{"database_down", 0}, {"procedure_missing", 0}, {"resumed", 0}}},
      {"count by (case) (dialstow_dataset_records_stored_total)",
       {{"database_down", 5}, {"procedure_missing", 5}, {"resumed", 5}}},
      // The resumed start loaded nothing: it went on from the cache. (The
      // broken one retries its trunks every cycle: each dataset counts once.)
      {"sum by (case) (clamp_max(dialstow_dataset_loads_total, 1))",
       {{"database_down", 0}, {"procedure_missing", 5}, {"resumed", 0}}},
      {"count by (case) (dialstow_build_info)",
       {{"database_down", 1}, {"procedure_missing", 1}, {"resumed", 1}}},
      {"clamp_max(process_resident_memory_bytes, 1)",
       {{"database_down", 1}, {"procedure_missing", 1}, {"resumed", 1}}},
      {"clamp_max(process_open_fds, 1)",
       {{"database_down", 1}, {"procedure_missing", 1}, {"resumed", 1}}},
      {"clamp_max(time() - process_start_time_seconds > 0, 1)",
       {{"database_down", 1}, {"procedure_missing", 1}, {"resumed", 1}}},
  };
  std::string mismatch;
  auto check = [&] {
    mismatch.clear();
    for (const auto& want : wants) {
      auto got = prometheus.Query(want.query);
      if (!got || *got != want.samples) {
        mismatch += want.query + ":";
        if (got) {
          for (const auto& [name, value] : *got)
            mismatch += " " + name + "=" + std::to_string(value);
        } else {
          mismatch += " no answer";
        }
        mismatch += "\n";
      }
    }
    return mismatch.empty();
  };
  EXPECT_TRUE(WaitFor(check, 60s)) << mismatch << "prometheus:\n"
                                   << prometheus.Err() << "\nprocedure missing:\n"
                                   << missing.Err();
  // The version is the program's own.
  auto version = testsupport::Run({"version"});
  auto firstLine = version.out.substr(0, version.out.find('\n'));
  auto built = prometheus.Query("dialstow_build_info{version=\"" +
                                firstLine.substr(std::string("dialstow ").size()) + "\"}");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->size(), 3u) << firstLine;
  EXPECT_TRUE(down->Running()) << down->Err();
  EXPECT_TRUE(missing.Running()) << missing.Err();
  EXPECT_TRUE(resumed->Running()) << resumed->Err();
}

// A watch that resumes from the cache a load left loads nothing, yet each
// dataset's last complete load is that load's time, as the state in the
// cache tells it: once it was 0 for every dataset.
TEST_F(MetricsWatch, resumed_start_shows_when_each_dataset_was_loaded) {
  const auto before = static_cast<double>(std::time(nullptr));
  auto loaded = testsupport::Run({"load", "--config", ""}, Options());
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const auto after = static_cast<double>(std::time(nullptr));
  auto watch = StartWatch({"--metrics", Metrics()});
  auto healthy = AwaitHealth(200);
  ASSERT_TRUE(healthy && healthy->status == 200) << watch->Err();
  auto metrics = HttpGet(port_, "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(Sample(metrics->body, "dialstow_cycles_total{outcome=\"full\"}"), 0.0)
      << "the start must resume, not load\n"
      << metrics->body;
  for (const char* dataset : {"users", "tenants", "queues", "conferences", "trunks"}) {
    auto at =
        Sample(metrics->body,
               std::string("dialstow_dataset_last_complete_load_timestamp_seconds{dataset=\"") +
                   dataset + "\"}");
    ASSERT_TRUE(at.has_value()) << dataset << "\n" << metrics->body;
    EXPECT_GE(*at, before) << dataset;
    EXPECT_LE(*at, after) << dataset;
  }
  EXPECT_TRUE(watch->Running()) << watch->Err();
}

TEST_F(MetricsWatch, health_fails_across_a_database_outage_and_a_cache_restart) {
  FaultProxy proxy(kProxyHost, 3306, "127.0.0.1", 3306);
  ASSERT_TRUE(proxy.Listening());
  auto watch = StartWatch({"--metrics", Metrics(), "--maxage", "3"}, kProxyHost);
  auto reply = AwaitHealth(200);
  ASSERT_TRUE(reply && reply->status == 200) << watch->Err();

  // The database goes away (every connection, old or new, is reset): the
  // cache stays complete but ages past the bound.
  proxy.Set(testsupport::Fault::ResetAfter(0));
  proxy.ResetAll();
  reply = AwaitHealth(503);
  ASSERT_TRUE(reply && reply->status == 503) << (reply ? reply->body : "no answer");
  static const std::regex aged("the cache was last complete [0-9]+ s ago, more than 3 s(: .+)?\n");
  EXPECT_TRUE(std::regex_match(reply->body, aged)) << reply->body;
  EXPECT_EQ(reply->body.find('\n'), reply->body.size() - 1) << "one line";
  auto metrics = HttpGet(port_, "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(Sample(metrics->body, "dialstow_database_up"), 0.0) << metrics->body;
  EXPECT_GT(Sample(metrics->body, "dialstow_cache_age_seconds").value_or(0), 3.0);
  // The cache still holds its complete load: ready for a load balancer,
  // and the cycles go on (they fail, but they end).
  EXPECT_EQ(Sample(metrics->body, "dialstow_cache_complete"), 1.0) << metrics->body;
  auto ready = HttpGet(port_, "/ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->body, "ready: the cache holds a complete load; the database is down\n");
  auto live = HttpGet(port_, "/live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->status, 200) << live->body;
  EXPECT_EQ(live->body.rfind("alive: the last cycle ended ", 0), 0u) << live->body;

  proxy.Set(testsupport::Fault::Pass());
  reply = AwaitHealth(200);
  ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no answer");

  // The cache goes away: nothing is served from it, the check fails at once.
  mc_.Stop();
  reply = AwaitHealth(503);
  ASSERT_TRUE(reply && reply->status == 503);
  EXPECT_EQ(reply->body.rfind("the cache cannot be reached: cache: ", 0), 0u) << reply->body;
  metrics = HttpGet(port_, "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(Sample(metrics->body, "dialstow_cache_up"), 0.0);
  EXPECT_EQ(Sample(metrics->body, "dialstow_cache_complete"), 0.0);
  ready = HttpGet(port_, "/ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503) << ready->body;
  EXPECT_EQ(ready->body.rfind("the cache cannot be reached: cache: ", 0), 0u) << ready->body;

  // Back, empty: the next cycle loads everything and writes the time again.
  ASSERT_TRUE(mc_.Start()) << mc_.Log();
  reply = AwaitHealth(200);
  ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no answer");
  EXPECT_EQ(mc_.Get("sw:loaded"), std::optional<std::string>("1"));
  auto loadedAt = mc_.Get("sw:loaded_at");
  ASSERT_TRUE(loadedAt.has_value());
  EXPECT_NEAR(std::stod(*loadedAt), static_cast<double>(std::time(nullptr)), 30.0);
  EXPECT_TRUE(mc_.Get("sw:t:acme").has_value());
  EXPECT_TRUE(watch->Running()) << watch->Err();
}

TEST_F(MetricsWatch, other_paths_and_methods_are_refused) {
  auto watch = StartWatch({"--metrics", Metrics()});
  ASSERT_TRUE(AwaitHealth(200).has_value()) << watch->Err();
  auto missing = HttpGet(port_, "/nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  auto query = HttpGet(port_, "/healthz?verbose=1");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->status, 200) << "the query does not change the path";
  // The landing page names every endpoint, and each answers.
  auto landing = HttpGet(port_, "/");
  ASSERT_TRUE(landing.has_value());
  EXPECT_EQ(landing->status, 200);
  EXPECT_EQ(landing->contentType, "text/html; charset=utf-8");
  for (const char* path : {"/metrics", "/healthz", "/ready", "/live"}) {
    EXPECT_NE(landing->body.find(std::string("href=\"") + path + "\""), std::string::npos)
        << path << "\n"
        << landing->body;
    auto reply = HttpGet(port_, path);
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_EQ(reply->status, 200) << path << ": " << reply->body;
  }
  EXPECT_TRUE(watch->Running());
}

// Port 0 takes a port the system chooses, and says at info which one, so
// that the endpoints can be found.
TEST_F(MetricsWatch, port_zero_is_told_at_info) {
  auto watch = StartWatch({"--metrics", "127.0.0.1:0"});
  static const std::regex told(
      R"( INF metrics: listening on the port the system chose address=127\.0\.0\.1:0 app=dialstow port=([0-9]+)\n)");
  std::smatch m;
  std::string err;
  ASSERT_TRUE(WaitFor(
      [&] {
        err = testsupport::StripColours(watch->Err());
        return std::regex_search(err, m, told);
      },
      20s))
      << err;
  const int port = std::stoi(m[1].str());
  ASSERT_GT(port, 0);
  std::optional<HttpReply> reply;
  EXPECT_TRUE(WaitFor(
      [&] {
        reply = HttpGet(port, "/live");
        return reply && reply->status == 200;
      },
      20s))
      << err;
  EXPECT_TRUE(watch->Running());
}

// Each address fault ends the start before the database is touched: one
// error line that names the address and the reason, status 1, nothing in
// the cache.
TEST_F(MetricsWatch, unusable_metrics_address_ends_the_start_with_a_clear_error) {
  // A port held by this test: a listener, so the program's bind must fail.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string held = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name;
    std::string address;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"port_in_use", held, "metrics: cannot listen on " + held + ": Address already in use"},
      {"no_port", "127.0.0.1", "metrics: invalid listen address \"127.0.0.1\": missing port"},
      {"no_host", ":9551",
       "metrics: invalid listen address \":9551\": missing host; write 127.0.0.1:9551 for this "
       "host only, 0.0.0.0:9551 for every IPv4 address or [::]:9551 for every IPv6 address"},
      {"host_name", "metrics.example:9551",
       "metrics: invalid listen address \"metrics.example:9551\": not an IPv4 address or "
       "localhost"},
      {"port_out_of_range", "127.0.0.1:70000",
       "metrics: invalid listen address \"127.0.0.1:70000\": port is not a number from 0 to "
       "65535"},
      // A documentation address: no interface of this host has it.
      {"address_of_another_host", "192.0.2.1:9551",
       "metrics: cannot listen on 192.0.2.1:9551: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    options.env["METRICS"] = c.address;
    auto r = testsupport::Run({"watch", "--config", "", "--interval", "1"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string err = testsupport::StripColours(r.err);
    EXPECT_NE(err.find(" ERR " + c.message + " app=dialstow\n"), std::string::npos) << err;
    std::istringstream lines(err);
    int count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    EXPECT_EQ(count, 1) << err;
    EXPECT_FALSE(mc_.Get("sw:loaded").has_value());
  }
  close(holder);
}

}  // namespace

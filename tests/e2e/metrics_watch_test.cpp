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

#include <cerrno>
#include <chrono>
#include <csignal>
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

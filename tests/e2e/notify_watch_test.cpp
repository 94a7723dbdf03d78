// `watch` under a service manager: with NOTIFY_SOCKET and WATCHDOG_USEC set
// it reports READY=1 once its first cycle has filled the cache, then
// WATCHDOG=1 after each cycle and while it sleeps, always from its main
// process (the unit says NotifyAccess=main); after every cycle a STATUS=
// line tells what the cycle did. Without a usable NOTIFY_SOCKET it must run
// exactly as before. Real MariaDB, real memcached, the built binary; the
// test plays systemd's part with a datagram socket of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/fault_proxy.h"
#include "support/memcached.h"
#include "support/run.h"
#include "support/sample_pbx.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::MemcachedServer;
using testsupport::RunOptions;
using testsupport::TestDatabase;

// A message as systemd receives it: the text and the sender's pid.
struct Notification {
  std::string text;
  pid_t pid = 0;
};

// The service manager's end: an AF_UNIX datagram socket bound in a scratch
// folder, with the sender's credentials attached to every datagram.
class NotifySocket {
 public:
  NotifySocket() {
    if (dir_.Path().empty()) return;
    path_ = dir_.File("notify");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    int on = 1;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
      ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }

  // The next datagram, or nothing when none came within the timeout.
  std::optional<Notification> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Notification note{std::string(buf, static_cast<std::size_t>(n)), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        note.pid = cred.pid;
      }
    }
    return note;
  }

 private:
  testsupport::TempDir dir_{"dialstow-notify"};
  std::string path_;
  int fd_ = -1;
};

// The lines of one message ("READY=1", "STATUS=...", ...).
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool IsStatus(const std::string& field) { return field.rfind("STATUS=", 0) == 0; }

class WatchNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc_.Running()) << mc_.Log();
    testsupport::LoadSamplePbx(db_);
    // Counted loads start from a database whose last change is a second old.
    db_.WaitPastLastChange();
    ASSERT_FALSE(HasFailure());
  }

  // watch against this test's database and cache; no configuration file, so
  // nothing on the machine can change the run.
  std::unique_ptr<Background> StartWatch(const std::map<std::string, std::string>& extra_env,
                                         const std::string& interval) {
    auto login = testsupport::TestLogin();
    RunOptions options;
    options.env = {{"DBHOST", login.host},
                   {"DBUSER", login.user},
                   {"PASSWORD", login.password},
                   {"DATABASE", db_.Name()},
                   {"MEMCACHED", mc_.Address()}};
    for (const auto& [name, value] : extra_env) options.env[name] = value;
    return std::make_unique<Background>(
        std::vector<std::string>{"watch", "--config", "", "--interval", interval}, options);
  }

  TestDatabase db_{"notify"};
  MemcachedServer mc_;
};

// A quiet watch writes one line: the one that names the lock it holds.
void ExpectOnlyTheLockLine(const std::string& coloured) {
  const std::string err = testsupport::StripColours(coloured);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(" INF holding the watch lock app=dialstow lock=dialstow:"), std::string::npos)
      << err;
}

const std::string kUserRecordHeader =
    "name,tenant,extension,callerid_name,callerid_num,context,voicemail_box,codecs,"
    "call_forward,forward_busy,forward_noanswer,dnd,language,recording,pickup_group,"
    "ring_timeout|";

TEST_F(WatchNotify, ready_after_first_cycle_then_watchdog_after_cycles_and_in_sleep) {
  NotifySocket manager;
  ASSERT_FALSE(HasFailure());
  // A 1 s watchdog asks for a sign at least every 0.5 s; the 60 s interval
  // keeps a second cycle out of the picture, so the repeated WATCHDOG=1 can
  // only come from the sleep.
  auto watch = StartWatch({{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "1000000"}}, "60");

  auto first = manager.Receive(30s);
  ASSERT_TRUE(first.has_value()) << "no notification within 30 s; stderr:\n" << watch->Err();
  auto fields = Fields(first->text);
  ASSERT_EQ(fields.size(), 3u) << first->text;
  EXPECT_EQ(fields[0], "READY=1");
  EXPECT_TRUE(IsStatus(fields[1])) << first->text;
  EXPECT_EQ(fields[2], "WATCHDOG=1");
  EXPECT_EQ(first->pid, watch->Pid()) << "the message must come from the main process";
  // Ready means the first cycle is over: the marker and the records are in.
  EXPECT_EQ(mc_.Get("sw:loaded"), std::optional<std::string>("1"));
  auto user = mc_.Get("sw:u:acme-201");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->rfind(kUserRecordHeader, 0), 0u) << *user;

  int watchdogs = 0;
  while (watchdogs < 4) {
    auto note = manager.Receive(10s);
    ASSERT_TRUE(note.has_value()) << "only " << watchdogs << " WATCHDOG=1 within 10 s";
    EXPECT_EQ(note->text, "WATCHDOG=1") << "READY=1 is sent once";
    EXPECT_EQ(note->pid, watch->Pid());
    ++watchdogs;
  }
  EXPECT_TRUE(watch->Running()) << watch->Err();
  ExpectOnlyTheLockLine(watch->Err());
}

TEST_F(WatchNotify, no_watchdog_messages_without_watchdog_usec) {
  NotifySocket manager;
  ASSERT_FALSE(HasFailure());
  auto watch = StartWatch({{"NOTIFY_SOCKET", manager.Path()}}, "1");

  auto first = manager.Receive(30s);
  ASSERT_TRUE(first.has_value()) << watch->Err();
  auto fields = Fields(first->text);
  ASSERT_EQ(fields.size(), 2u) << first->text;
  EXPECT_EQ(fields[0], "READY=1");
  EXPECT_TRUE(IsStatus(fields[1])) << first->text;
  // Several cycles pass (interval 1 s) and tell the manager their status
  // and nothing more: no second READY=1, no WATCHDOG=1.
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto next = manager.Receive(10s);
    ASSERT_TRUE(next.has_value()) << "no status after cycle " << cycle + 2;
    auto more = Fields(next->text);
    ASSERT_EQ(more.size(), 1u) << next->text;
    EXPECT_TRUE(IsStatus(more[0])) << next->text;
  }
  EXPECT_TRUE(watch->Running()) << watch->Err();
}

// SIGTERM under a manager: STOPPING=1 first, from the main process, and
// then the process ends by the signal as it always did, whether it was
// sleeping or in a cycle, so the manager's view of the stop is unchanged.
TEST_F(WatchNotify, stopping_is_told_on_sigterm_and_the_end_is_still_the_signal) {
  for (const char* interval : {"60", "0"}) {
    SCOPED_TRACE(std::string("interval ") + interval);
    NotifySocket manager;
    ASSERT_FALSE(HasFailure());
    auto watch = StartWatch({{"NOTIFY_SOCKET", manager.Path()}}, interval);
    auto first = manager.Receive(30s);
    ASSERT_TRUE(first.has_value()) << watch->Err();
    ASSERT_EQ(Fields(first->text).at(0), "READY=1");
    auto stopped = watch->Stop(SIGTERM, 10s);
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.err;
    std::optional<Notification> note;
    // Status lines of cycles that ended before the signal may come first.
    for (int i = 0; i < 1000; ++i) {
      note = manager.Receive(5s);
      if (!note || note->text == "STOPPING=1") break;
    }
    ASSERT_TRUE(note.has_value()) << "no STOPPING=1; stderr:\n" << watch->Err();
    EXPECT_EQ(note->text, "STOPPING=1");
    EXPECT_EQ(note->pid, watch->Pid());
  }
}

// The parts of a STATUS= line: its cycle kind, what happened, the database
// state, and the two times (ended, next) as seconds of the day.
struct Status {
  std::string kind, outcome, database, next_kind;
  int ended = -1, next = -1;
};

std::optional<Status> ParseStatus(const std::string& field) {
  static const std::regex form(
      "STATUS=Last cycle \\((full|partial)\\) ended \\d{4}-\\d\\d-\\d\\d "
      "(\\d\\d):(\\d\\d):(\\d\\d): (.*); database (up|down); next cycle "
      "\\d{4}-\\d\\d-\\d\\d (\\d\\d):(\\d\\d):(\\d\\d)( \\(full\\))?");
  std::smatch m;
  if (!std::regex_match(field, m, form)) return std::nullopt;
  auto secs = [&](std::size_t h) {
    return std::stoi(m[h]) * 3600 + std::stoi(m[h + 1]) * 60 + std::stoi(m[h + 2]);
  };
  return Status{m[1], m[5], m[6], m[10].matched ? "full" : "partial", secs(2), secs(7)};
}

// Waits for the first STATUS= line whose outcome passes `want`.
std::optional<Status> AwaitStatus(NotifySocket& manager,
                                  const std::function<bool(const Status&)>& want,
                                  std::vector<std::string>& seen) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto note = manager.Receive(2s);
    if (!note) continue;
    for (const auto& field : Fields(note->text)) {
      if (!IsStatus(field)) continue;
      seen.push_back(field);
      auto status = ParseStatus(field);
      if (status && want(*status)) return status;
    }
  }
  return std::nullopt;
}

std::int64_t RowsOf(testsupport::TestDatabase& db, const char* procedure) {
  return static_cast<std::int64_t>(db.Query(std::string("call ") + procedure).size());
}

// A loading cycle, an idle one, a failed dataset (the database still up)
// and the way back, each as the manager sees it after the cycle.
TEST_F(WatchNotify, status_line_after_loading_idle_and_failed_cycles) {
  std::int64_t records = 0;
  std::int64_t trunks = RowsOf(db_, "load_trunkinfo");
  for (const char* p : {"load_userinfo", "load_tenantinfo", "load_queueinfo", "load_conferenceinfo",
                        "load_trunkinfo"}) {
    records += RowsOf(db_, p);
  }
  ASSERT_GT(records, 0);
  NotifySocket manager;
  ASSERT_FALSE(HasFailure());
  auto watch = StartWatch({{"NOTIFY_SOCKET", manager.Path()}}, "1");
  std::vector<std::string> seen;
  auto trail = [&] {
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    return all + "stderr:\n" + watch->Err();
  };
  auto any = [](const Status&) { return true; };

  // The first cycle of a process loads everything, and says so.
  auto loading = AwaitStatus(manager, any, seen);
  ASSERT_TRUE(loading.has_value()) << trail();
  EXPECT_EQ(loading->kind, "full");
  EXPECT_EQ(loading->outcome, "loaded users, tenants, queues, conferences, trunks; " +
                                  std::to_string(records) + " records, 0 refused");
  EXPECT_EQ(loading->database, "up");
  EXPECT_EQ((loading->next - loading->ended + 86400) % 86400, 1) << "interval 1 s";
  EXPECT_EQ(loading->next_kind, "partial") << "reload 3600 is far away";

  auto idle = AwaitStatus(manager, any, seen);
  ASSERT_TRUE(idle.has_value()) << trail();
  EXPECT_EQ(idle->outcome, "nothing changed");
  EXPECT_EQ(idle->database, "up");

  // A changed trunk whose procedure is gone: the dataset fails, but the
  // server answered the call (with a refusal), so the database is up.
  auto created = db_.Query("SHOW CREATE PROCEDURE load_trunkinfo");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_GE(created[0].size(), 3u);
  ASSERT_TRUE(created[0][2].has_value());
  const std::string definition = *created[0][2];
  db_.Exec("DROP PROCEDURE load_trunkinfo");
  db_.Exec("UPDATE trunks SET updated = updated + INTERVAL 1 SECOND");
  auto broken = AwaitStatus(
      manager, [](const Status& s) { return s.outcome != "nothing changed"; }, seen);
  ASSERT_TRUE(broken.has_value()) << trail();
  EXPECT_EQ(broken->outcome, "failed trunks: Error 1305 (42000): PROCEDURE " + db_.Name() +
                                 ".load_trunkinfo does not exist; 0 records, 0 refused");
  EXPECT_EQ(broken->database, "up");

  db_.Exec(definition);
  auto back = AwaitStatus(
      manager, [](const Status& s) { return s.outcome.rfind("loaded", 0) == 0; }, seen);
  ASSERT_TRUE(back.has_value()) << trail();
  EXPECT_EQ(back->outcome, "loaded trunks; " + std::to_string(trunks) + " records, 0 refused");
  EXPECT_EQ(back->database, "up");
  EXPECT_TRUE(watch->Running()) << watch->Err();
}

// A first cycle that fails still ends the start (READY=1: the service is
// up and will retry), but its status says it failed; once a later cycle
// succeeds, the status says so. The first cycle loads everything and is
// labelled so, whatever comes of it.
TEST_F(WatchNotify, ready_after_a_failed_first_cycle_with_a_failed_status) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool cacheDown;
    std::string cause;  // how the failure's text starts
  };
  const std::vector<Case> cases = {
      {"wrong_password",
       {{"PASSWORD", "not-the-password"}},
       false,
       "database: Error 1045 (28000): Access denied for user"},
      {"cache_down", {}, true, "cache: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cacheDown) mc_.Stop();
    NotifySocket manager;
    ASSERT_FALSE(HasFailure());
    auto env = c.env;
    env["NOTIFY_SOCKET"] = manager.Path();
    auto watch = StartWatch(env, "1");

    auto first = manager.Receive(30s);
    ASSERT_TRUE(first.has_value()) << watch->Err();
    auto fields = Fields(first->text);
    ASSERT_EQ(fields.size(), 2u) << first->text;
    EXPECT_EQ(fields[0], "READY=1");
    auto status = ParseStatus(fields[1]);
    ASSERT_TRUE(status.has_value()) << fields[1];
    EXPECT_EQ(status->kind, "full");
    EXPECT_EQ(status->outcome.rfind("failed: " + c.cause, 0), 0u) << status->outcome;
    EXPECT_FALSE(mc_.Get("sw:loaded").has_value());
    if (!c.cacheDown) continue;

    // The cache comes back: the next cycle loads everything and says so.
    ASSERT_TRUE(mc_.Start()) << mc_.Log();
    std::vector<std::string> seen;
    auto loaded = AwaitStatus(
        manager, [](const Status& s) { return s.outcome.rfind("loaded", 0) == 0; }, seen);
    ASSERT_TRUE(loaded.has_value()) << watch->Err();
    EXPECT_EQ(loaded->outcome.rfind("loaded users, tenants, queues, conferences, trunks; ", 0), 0u)
        << loaded->outcome;
    for (const auto& field : seen) EXPECT_EQ(field.find("READY=1"), std::string::npos);
    EXPECT_EQ(mc_.Get("sw:loaded"), std::optional<std::string>("1"));
    EXPECT_TRUE(watch->Running()) << watch->Err();
  }
}

// The database out of reach while watch idles: the cycle that meets it
// reads as a database outage, not as "nothing changed", and the next cycle
// asks for the status again; once it answers, the status is up again.
TEST_F(WatchNotify, status_says_database_down_when_it_goes_away_while_idle) {
  testsupport::FaultProxy db_proxy{"127.0.0.27", 3306, "127.0.0.1", 3306};
  ASSERT_TRUE(db_proxy.Listening());
  NotifySocket manager;
  ASSERT_FALSE(HasFailure());
  auto watch = StartWatch({{"NOTIFY_SOCKET", manager.Path()}, {"DBHOST", "127.0.0.27"}}, "1");
  std::vector<std::string> seen;
  auto trail = [&] {
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    return all + "stderr:\n" + watch->Err();
  };
  auto idle = AwaitStatus(
      manager, [](const Status& s) { return s.outcome == "nothing changed"; }, seen);
  ASSERT_TRUE(idle.has_value()) << trail();
  EXPECT_EQ(idle->database, "up");

  db_proxy.Set(testsupport::Fault::ResetAfter(0));
  db_proxy.ResetAll();
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto down = AwaitStatus(
        manager, [](const Status&) { return true; }, seen);
    ASSERT_TRUE(down.has_value()) << trail();
    EXPECT_EQ(down->outcome.rfind("failed: database: ", 0), 0u) << trail();
    EXPECT_EQ(down->database, "down") << trail();
  }

  db_proxy.Set(testsupport::Fault::Pass());
  auto back = AwaitStatus(
      manager, [](const Status& s) { return s.outcome == "nothing changed"; }, seen);
  ASSERT_TRUE(back.has_value()) << trail();
  EXPECT_EQ(back->database, "up");
  EXPECT_TRUE(watch->Running());
}

struct WithoutManagerCase {
  const char* name;
  std::map<std::string, std::string> env;
};

void PrintTo(const WithoutManagerCase& c, std::ostream* os) { *os << c.name; }

class WatchWithoutManager : public WatchNotify,
                            public ::testing::WithParamInterface<WithoutManagerCase> {};

// The loop goes on as before: it fills the cache, and when the marker is
// removed a later cycle puts it back; nothing reaches the log but the
// lock's line.
TEST_P(WatchWithoutManager, keeps_cycling_and_logs_nothing) {
  auto watch = StartWatch(GetParam().env, "1");

  auto loaded = [&] { return mc_.Get("sw:loaded") == std::optional<std::string>("1"); };
  ASSERT_TRUE(testsupport::WaitFor(loaded, 30s)) << watch->Err();
  EXPECT_TRUE(mc_.Get("sw:t:acme").has_value());

  EXPECT_EQ(mc_.Command("delete sw:loaded"), "DELETED\r\n");
  ASSERT_TRUE(testsupport::WaitFor(loaded, 30s)) << "no later cycle; stderr:\n" << watch->Err();

  EXPECT_TRUE(watch->Running());
  ExpectOnlyTheLockLine(watch->Err());
  EXPECT_EQ(watch->Out(), "");
}

INSTANTIATE_TEST_SUITE_P(Env, WatchWithoutManager,
                         ::testing::Values(WithoutManagerCase{"no_notify_socket", {}},
                                           WithoutManagerCase{"watchdog_usec_without_notify_socket",
                                                              {{"WATCHDOG_USEC", "1000000"}}},
                                           WithoutManagerCase{
                                               "notify_socket_nobody_listens",
                                               {{"NOTIFY_SOCKET", "/nonexistent/dialstow-notify"},
                                                {"WATCHDOG_USEC", "1000000"}}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

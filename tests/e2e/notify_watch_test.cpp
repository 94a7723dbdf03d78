// `watch` under a service manager: with NOTIFY_SOCKET and WATCHDOG_USEC set
// it reports READY=1 once its first cycle has filled the cache, then
// WATCHDOG=1 after each cycle and while it sleeps, always from its main
// process (the unit says NotifyAccess=main). Without a usable NOTIFY_SOCKET
// it must run exactly as before. Real MariaDB, real memcached, the built
// binary; the test plays systemd's part with a datagram socket of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/memcached.h"
#include "support/run.h"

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
    char tmpl[] = "/tmp/dialstow-notify-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    path_ = dir_ + "/notify";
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
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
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
  std::string dir_, path_;
  int fd_ = -1;
};

class WatchNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc_.Running()) << mc_.Log();
    for (const char* file : {"schema.sql", "procedures.sql", "sample.sql"}) {
      db_.LoadFile(std::string(DIALSTOW_SOURCE_DIR) + "/db/" + file);
    }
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
  EXPECT_EQ(first->text, "READY=1");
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
  EXPECT_EQ(watch->Err(), "");
}

TEST_F(WatchNotify, no_watchdog_messages_without_watchdog_usec) {
  NotifySocket manager;
  ASSERT_FALSE(HasFailure());
  auto watch = StartWatch({{"NOTIFY_SOCKET", manager.Path()}}, "1");

  auto first = manager.Receive(30s);
  ASSERT_TRUE(first.has_value()) << watch->Err();
  EXPECT_EQ(first->text, "READY=1");
  // Several cycles pass (interval 1 s) and tell the manager nothing more.
  auto next = manager.Receive(3s);
  EXPECT_FALSE(next.has_value()) << "unexpected: " << next->text;
  EXPECT_TRUE(watch->Running()) << watch->Err();
}

struct WithoutManagerCase {
  const char* name;
  std::map<std::string, std::string> env;
};

void PrintTo(const WithoutManagerCase& c, std::ostream* os) { *os << c.name; }

class WatchWithoutManager : public WatchNotify,
                            public ::testing::WithParamInterface<WithoutManagerCase> {};

// The loop goes on as before: it fills the cache, and when the marker is
// removed a later cycle puts it back; nothing reaches the log.
TEST_P(WatchWithoutManager, keeps_cycling_and_logs_nothing) {
  auto watch = StartWatch(GetParam().env, "1");

  auto loaded = [&] { return mc_.Get("sw:loaded") == std::optional<std::string>("1"); };
  ASSERT_TRUE(testsupport::WaitFor(loaded, 30s)) << watch->Err();
  EXPECT_TRUE(mc_.Get("sw:t:acme").has_value());

  EXPECT_EQ(mc_.Command("delete sw:loaded"), "DELETED\r\n");
  ASSERT_TRUE(testsupport::WaitFor(loaded, 30s)) << "no later cycle; stderr:\n" << watch->Err();

  EXPECT_TRUE(watch->Running());
  EXPECT_EQ(watch->Err(), "");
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
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text/errno_text.h"
#include "platform/text/fd.h"

namespace platform::http {

namespace {

// A scrape or a health check is a few hundred bytes each way; these bounds
// keep a slow or hostile client from holding the thread or the memory.
// kServed connections are kept open at most; a newer one takes the place
// of the oldest that has not been answered, so that a crowd of slow
// clients cannot keep a health check out. The library's own cap is higher
// so that the newcomer is accepted at all while the oldest is closed.
constexpr unsigned kServed = 16;
constexpr unsigned kConnectionLimit = 2 * kServed;
// Idle time, which the library measures, and the whole time of a request,
// which it does not: a client that sends a byte a second is never idle,
// and is closed all the same once its time is up.
constexpr unsigned kConnectionTimeoutSeconds = 5;
constexpr std::chrono::seconds kRequestLifetime{10};
constexpr std::size_t kConnectionMemory = 32 * 1024;

MHD_Result send(MHD_Connection* connection, const Response& response) {
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
  MHD_destroy_response(reply);
  return queued;
}

}  // namespace

// The open connections, each with a socket of its own onto the client's
// (a dup): shutting that down ends the library's connection at its next
// read or write, and, being ours, it cannot have been reused for another
// file when the library has already closed its own.
class Connections {
 public:
  struct Entry {
    text::Fd socket;
    // When its request began: its opening, or the answer to the one before.
    std::chrono::steady_clock::time_point since;
    bool answered = false;
    bool ended = false;
  };

  Entry* Opened(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto entry = std::make_unique<Entry>();
    if (info != nullptr) entry->socket = text::Fd(::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
    entry->since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    Entry* raw = entry.get();
    open_.push_back(std::move(entry));
    // Past the cap, the oldest connection still waiting for its request
    // makes way; one that was answered and idles (keep-alive) goes first.
    std::size_t live = 0;
    for (const auto& e : open_) {
      if (!e->ended) ++live;
    }
    if (live > kServed) {
      Entry* victim = nullptr;
      for (const auto& e : open_) {
        if (e->ended || e.get() == raw) continue;
        if (victim == nullptr || (e->answered && !victim->answered)) victim = e.get();
        if (victim->answered) break;
      }
      if (victim != nullptr) end(*victim);
    }
    return raw;
  }

  void Closed(Entry* entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& e) { return e.get() == entry; });
  }

  void Answered(Entry* entry) {
    std::lock_guard lock(mutex_);
    entry->answered = true;
    entry->since = std::chrono::steady_clock::now();
  }

  // Ends every connection whose request has taken more than
  // kRequestLifetime; a client that keeps its connection for request
  // after request (a scraper) is left alone.
  void EndOverdue() {
    const auto limit = std::chrono::steady_clock::now() - kRequestLifetime;
    std::lock_guard lock(mutex_);
    for (const auto& e : open_) {
      if (!e->ended && e->since < limit) end(*e);
    }
  }

 private:
  static void end(Entry& entry) {
    entry.ended = true;
    if (entry.socket) (void)::shutdown(entry.socket.get(), SHUT_RDWR);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> open_;  // oldest first
};

struct Server::Daemon {
  Handler handler;
  MHD_Daemon* mhd = nullptr;
  text::Fd socket;
  Connections connections;
  // Ends overdue connections twice a second; stopped before the library.
  std::jthread reaper;

  static void Notify(void* self, MHD_Connection* connection, void** context,
                     MHD_ConnectionNotificationCode code) {
    auto& daemon = *static_cast<Daemon*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      *context = daemon.connections.Opened(connection);
    } else if (*context != nullptr) {
      daemon.connections.Closed(static_cast<Connections::Entry*>(*context));
      *context = nullptr;
    }
  }

  static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t*, void**) {
    auto& daemon = *static_cast<Daemon*>(self);
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        info != nullptr && info->socket_context != nullptr) {
      daemon.connections.Answered(static_cast<Connections::Entry*>(info->socket_context));
    }
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      return send(connection, {.status = MHD_HTTP_METHOD_NOT_ALLOWED,
                               .body = "only GET and HEAD are served\n"});
    }
    // The handler's failure must not take the thread, and with it the
    // process, down: the client gets a 500 and the next request is served.
    try {
      return send(connection, daemon.handler(url));
    } catch (const std::exception&) {
      return send(connection,
                  {.status = MHD_HTTP_INTERNAL_SERVER_ERROR, .body = "internal error\n"});
    }
  }
};

namespace {

// A listening socket for the address, and the port it was bound to (the
// one the system chose when the address asked for port 0); the system's
// reason when it cannot be had.
struct Listener {
  text::Fd fd;
  std::uint16_t port = 0;
};

Result<Listener> listenOn(const ListenAddress& where, std::string_view address) {
  auto fail = [&](int error) {
    return Fail("cannot listen on " + std::string(address) + ": " + text::ErrnoText(error));
  };
  const int family = where.ipv6 ? AF_INET6 : AF_INET;
  text::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno);
  int on = 1;
  // A restarted service must get its port back while the old connections
  // linger in TIME_WAIT; this does not let two listeners share a port.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (where.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(where.port);
    ::inet_pton(AF_INET6, where.host.c_str(), &in6->sin6_addr);
    // [::] means IPv6 only; IPv4 needs an address of its own.
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(where.port);
    ::inet_pton(AF_INET, where.host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail(errno);
  if (::listen(fd.get(), 64) != 0) return fail(errno);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return fail(errno);
  }
  const std::uint16_t port = ntohs(where.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return Listener{std::move(fd), port};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(std::string_view address, Handler handler) {
  auto where = ParseListenAddress(address);
  if (!where) return Fail(where.error());
  auto listener = listenOn(*where, address);
  if (!listener) return Fail(listener.error());

  std::unique_ptr<Server> server(new Server());
  server->port_ = listener->port;
  server->daemon_ = std::make_unique<Daemon>();
  Daemon& daemon = *server->daemon_;
  daemon.handler = std::move(handler);
  daemon.socket = std::move(listener->fd);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (where->ipv6) flags |= MHD_USE_IPv6;
  // No MHD_USE_ERROR_LOG: the library would write to standard error beside
  // the program's structured log.
  daemon.mhd = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Daemon::Answer, &daemon, MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(daemon.socket.get()), MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &Daemon::Notify, &daemon, MHD_OPTION_END);
  if (daemon.mhd == nullptr) {
    return Fail("cannot serve HTTP on " + std::string(address) +
                ": the HTTP library could not start");
  }
  daemon.reaper = std::jthread([&daemon](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      (void)wake.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
      if (!stop.stop_requested()) daemon.connections.EndOverdue();
    }
  });
  return server;
}

Server::~Server() {
  // Stopping joins the library's thread, so the handler is never called
  // after this; the library closes the listening socket it was given.
  if (daemon_ && daemon_->mhd != nullptr) {
    daemon_->reaper = {};
    MHD_stop_daemon(daemon_->mhd);
    (void)daemon_->socket.Release();
  }
}

}  // namespace platform::http

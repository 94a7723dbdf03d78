/*
 * Runs a memcached child process for the life of an object and talks to it over short-lived
 * sockets. The constructor makes a scratch folder for the log and the optional Unix socket, then
 * calls Launch until a child answers, with a fresh TCP port for each attempt. The helpers open a
 * connection per call, send their text and let ReplyReader split the answer into lines and counted
 * blocks. The state that ties it together is pid_: positive while a child is owned, -1 once it has
 * been reaped.
 */
#include "support/memcached.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.h"

namespace testsupport {
namespace {

// Owns a socket for the length of one helper call.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::string FindMemcached() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      std::string candidate = dir + "/memcached";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string candidate = std::string(dir) + "/memcached";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // execv does not search PATH, so this bare name is taken relative to the working directory; if
  // nothing is there, the child exits with 127 and Launch returns false.
  return "memcached";
}

// A blocking connection with a 2 s limit on each send and receive.
int Connect(const std::string& socket_path, int port, bool ipv6 = false) {
  int fd = -1;
  int rc = -1;
  if (!socket_path.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero from the initialiser, so the
    // path stays terminated.
    std::strncpy(un.sun_path, socket_path.c_str(), sizeof un.sun_path - 1);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
  } else if (ipv6) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    in6.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  // send may take just part of the data, so the loop goes on from the first unsent byte.
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a reply to its final line; data blocks are read by their length.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  // Hands out one line with its line feed still on. Bytes received beyond it stay in buf_ for the
  // next Line or Exact, so both must be called on the same reader.
  bool Line(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (!More()) return false;
    }
  }
  bool Exact(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!More()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool More() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the server closed the connection; a negative result includes the receive timeout
    // set in Connect.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// Tells Command when to stop reading. The line end is stripped first, so "STORED\r\n" matches
// "STORED", while a blank line becomes empty and is not final.
bool FinalLine(const std::string& line) {
  std::string bare = line.substr(0, line.find_last_not_of("\r\n") + 1);
  static const char* const kFinal[] = {"END",       "OK",      "STORED",  "NOT_STORED", "EXISTS",
                                       "NOT_FOUND", "DELETED", "TOUCHED", "ERROR",      "RESET"};
  for (const char* f : kFinal) {
    if (bare == f) return true;
  }
  // The meta commands' replies: HD with its flags, EN for a miss.
  if (bare == "EN" || bare == "HD") return true;
  for (const char* p : {"CLIENT_ERROR", "SERVER_ERROR", "VERSION ", "HD "}) {
    if (bare.rfind(p, 0) == 0) return true;
  }
  // A line of digits alone, such as "12", is the whole reply to incr or decr.
  return !bare.empty() && bare.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

MemcachedServer::MemcachedServer(MemcachedOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/dialstow-mc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "memcached: cannot make a scratch folder: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  if (options_.unix_socket) socket_path_ = dir_ + "/memcached.sock";
  // A port found free can be taken before memcached binds it; try others.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port that worked stays in port_, which is how Start can come back on the same address.
    if (!options_.unix_socket) port_ = FreePort(options_.ipv6 ? IpFamily::kV6 : IpFamily::kV4);
    if (Launch()) return;
  }
  ADD_FAILURE() << "memcached did not start on " << Address() << ":\n" << Log();
}

MemcachedServer::~MemcachedServer() {
  // The child goes first, since it has its log, and perhaps its socket, in the folder removed
  // next.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MemcachedServer::Address() const {
  if (options_.unix_socket) return socket_path_;
  if (options_.ipv6) return "[::1]:" + std::to_string(port_);
  return "127.0.0.1:" + std::to_string(port_);
}

std::string MemcachedServer::Log() const {
  std::ifstream in(dir_ + "/memcached.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool MemcachedServer::Launch() {
  // memcached refuses to run as root unless a user is named with -u; -U 0 turns UDP off.
  std::vector<std::string> args{FindMemcached(), "-u", "root", "-U", "0"};
  if (options_.unix_socket) {
    args.insert(args.end(), {"-s", socket_path_});
  } else {
    args.insert(args.end(), {"-l", Host(), "-p", std::to_string(port_)});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // These pointers lead into the strings of args, which must not change from here on. The array is
  // built before the fork because the child may not allocate memory.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string log = dir_ + "/memcached.log";
  // Appending keeps the output of earlier attempts and runs, so Log shows them all.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here. The server dies with the test
    // process, even one that crashed before its destructors ran.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would never arrive; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) return false;
  pid_ = pid;

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // An ended child is reaped here, and pid_ is reset so that Stop cannot signal an id the kernel
    // has since given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended: the port was taken, or bad arguments
      return false;
    }
    if (Answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still alive but silent after 10 s; killing it keeps a further attempt from
  // leaving it behind.
  Stop();
  return false;
}

// Asks for a version line instead of settling for a connection, because the kernel completes
// connections to a listening socket before the process serves them.
bool MemcachedServer::Answers() {
  Socket s(Connect(socket_path_, port_, options_.ipv6));
  if (s.fd < 0 || !SendAll(s.fd, "version\r\n")) return false;
  ReplyReader reader(s.fd);
  std::string line;
  return reader.Line(line) && line.rfind("VERSION ", 0) == 0;
}

void MemcachedServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; without the retry the killed child could stay a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool MemcachedServer::Start() {
  if (Running()) return true;
  // An empty dir_ means the constructor could not make its folder, so there is nowhere to put the
  // log.
  if (dir_.empty()) return false;
  if (Launch()) return true;
  ADD_FAILURE() << "memcached did not start again on " << Address() << ":\n" << Log();
  return false;
}

std::string MemcachedServer::Command(const std::string& line) {
  Socket s(Connect(socket_path_, port_, options_.ipv6));
  if (s.fd < 0 || !SendAll(s.fd, line + "\r\n")) return "";
  ReplyReader reader(s.fd);
  std::string reply;
  std::string next;
  while (reader.Line(next)) {
    reply += next;
    if (next.rfind("VALUE ", 0) == 0) {
      // VALUE <key> <flags> <bytes> [<cas>]
      std::istringstream fields(next);
      std::string word, key, flags;
      std::size_t bytes = 0;
      fields >> word >> key >> flags >> bytes;
      std::string data;
      // The two extra bytes are the line end after the data: "VALUE k 0 5" is followed by 7 bytes.
      // Reading by count keeps a stored "END" line from passing for the end of the reply.
      if (!reader.Exact(bytes + 2, data)) return "";
      reply += data;
      continue;
    }
    if (FinalLine(next)) return reply;
  }
  // The connection closed or timed out before a final line, so what was gathered is dropped.
  return "";
}

std::optional<std::string> MemcachedServer::Get(const std::string& key) {
  std::string reply = Command("get " + key);
  if (reply.rfind("VALUE ", 0) != 0) return std::nullopt;
  auto header_end = reply.find("\r\n");
  std::istringstream fields(reply.substr(0, header_end));
  std::string word, k, flags;
  std::size_t bytes = 0;
  fields >> word >> k >> flags >> bytes;
  // For "VALUE k 0 5\r\nhello\r\nEND\r\n" header_end is 11, so 5 bytes are taken from offset 13.
  return reply.substr(header_end + 2, bytes);
}

bool MemcachedServer::Set(const std::string& key, const std::string& value, int expiration) {
  // The value goes in the same string as the command line, and Command adds the line end that
  // closes the data block.
  return Command("set " + key + " 0 " + std::to_string(expiration) + " " +
                 std::to_string(value.size()) + "\r\n" + value) == "STORED\r\n";
}

bool MemcachedServer::Fill(const std::string& prefix, int count, const std::string& value) {
  Socket s(Connect(socket_path_, port_, options_.ipv6));
  if (s.fd < 0) return false;
  std::string batch;
  for (int i = 0; i < count; ++i) {
    batch += "set " + prefix + std::to_string(i) + " 0 0 " + std::to_string(value.size()) +
             " noreply\r\n" + value + "\r\n";
    // Sends at 64 KiB or more, which bounds the memory held, and after the last item so that no
    // remainder is left. With a count of 0 just the version request goes out.
    if (batch.size() >= 64 * 1024 || i + 1 == count) {
      if (!SendAll(s.fd, batch)) return false;
      batch.clear();
    }
  }
  if (!SendAll(s.fd, "version\r\n")) return false;
  ReplyReader reader(s.fd);
  std::string line;
  return reader.Line(line) && line.rfind("VERSION ", 0) == 0;
}

void MemcachedServer::FlushAll() { Command("flush_all"); }

}  // namespace testsupport

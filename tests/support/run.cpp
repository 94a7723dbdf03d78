/*
 * Starts child processes with posix_spawn and collects their output and exit status. Run and
 * Background share Spawn for the launch and Decode for the status. Run feeds the child through
 * pipes and blocks until it has ended or its time is up, while Background sends output to files
 * and leaves the child running until Stop or the destructor. Each child is waited for, so that
 * none stays behind as a zombie.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// The map holds one value per name, and later assignments win: with TZ set in this process and
// TZ=UTC in options.env, the child sees only TZ=UTC.
std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else {
    for (const char* name : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow the strings' own buffers, so the vector must outlive them and stay
// unchanged. The closing null marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The three descriptors become the child's 0, 1 and 2; the caller still owns its copies and closes
// them. The program is not looked up in PATH, so options.program must be a path.
int Spawn(const std::vector<std::string>& args, const RunOptions& options, int in_fd, int out_fd,
          int err_fd) {
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto envs = BuildEnv(options);
  if (options.journal_stream) {
    // As systemd does for a unit whose standard error is the journal.
    struct stat st {};
    if (fstat(err_fd, &st) != 0) throw std::runtime_error("fstat");
    envs.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  // Taken only after the last push_back, since growing a vector can move its strings and leave
  // these pointers dangling.
  auto argp = Pointers(argv);
  auto envp = Pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group, so that a stop reaches the child alone.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 stands for the child's own process id, which makes it the leader of a new group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask keeps signals that are blocked in this process from being blocked in the child
  // too.
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.program.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + options.program + ": " + std::strerror(rc));
  return pid;
}

void Decode(int wstatus, RunResult& r) {
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.status = -1;
    r.signal = WTERMSIG(wstatus);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

RunResult Run(const std::vector<std::string>& args, const RunOptions& options) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child keeps only the ends copied onto 0, 1 and 2. Were it to inherit the
  // write end of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  int pid = Spawn(args, options, in[0], out[1], err[1]);
  // The child's ends must be closed here as well: while this process held a write end of out or
  // err, the reads below would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (options.stdin_data) {
    std::string_view data = *options.stdin_data;
    // A child that exits without reading its input then makes write fail, which ends the loop,
    // instead of SIGPIPE killing the test process.
    signal(SIGPIPE, SIG_IGN);
    while (!data.empty()) {
      ssize_t n = write(in[1], data.data(), data.size());
      if (n <= 0) break;
      // A pipe may take only part of the data, so the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Signals end of input; without stdin_data the child finds its input empty.
  close(in[1]);

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output read up to this point stays in the result, and the kill lets the waitpid below
      // return.
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe shows up as POLLHUP even though only POLLIN was asked for, so any event
      // leads to a read, which then returns 0. Setting fd to -1 afterwards makes poll skip the
      // entry.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Decode(wstatus, r);
  return r;
}

// Files rather than pipes let the child write freely while nobody reads, and let Out and Err be
// called repeatedly, each time from the beginning.
Background::Background(const std::vector<std::string>& args, const RunOptions& options) {
  char tmpl[] = "/tmp/dialstow-bg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(args, options, in, out, err);
  close(in);
  close(out);
  close(err);
}

Background::~Background() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int ws;
    waitpid(pid_, &ws, 0);
  }
  // The child is dead by now, so nothing writes to the files any more; rmdir needs the folder
  // empty.
  if (!dir_.empty()) {
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }
}

std::string Background::Out() const { return ReadFile(dir_ + "/out"); }
std::string Background::Err() const { return ReadFile(dir_ + "/err"); }

bool Background::Running() {
  if (reaped_) return false;
  int ws = 0;
  // WNOHANG returns 0 while the child lives. Its id comes back only once, so the status is stored
  // then, and reaped_ prevents another wait or kill on an id the system may have given to a new
  // process.
  pid_t r = waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    Decode(ws, result_);
    return false;
  }
  return true;
}

// Also works on a child that has already ended: no signal is sent, and the stored status is
// returned with the output.
RunResult Background::Stop(int sig, std::chrono::milliseconds timeout) {
  if (Running()) {
    kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Running()) {
      // The signal did not end the child in time, so it is killed; the result then has timed_out
      // set, status -1 and signal SIGKILL.
      kill(pid_, SIGKILL);
      int ws;
      waitpid(pid_, &ws, 0);
      reaped_ = true;
      result_.timed_out = true;
      Decode(ws, result_);
    }
  }
  // Read only after the child has ended, so that its last lines are included.
  result_.out = Out();
  result_.err = Err();
  return result_;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition met during the final sleep, and means
  // that a zero timeout still tests once.
  return cond();
}

std::string StripColours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && text[j] != 'm') ++j;
      // j stands on the closing 'm', which the loop's ++i then passes: "\x1b[31mred\x1b[0m"
      // becomes "red". A sequence without an 'm' swallows the rest of the text.
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace testsupport

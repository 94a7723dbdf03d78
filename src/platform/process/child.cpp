#include "platform/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/process/confine.h"
#include "platform/text/errno_text.h"

extern char** environ;

namespace platform::process {
namespace {

Status KeepAboveStandardStreams(text::Fd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Fail("cannot make a pipe: " + text::ErrnoText(errno));
  fd.Reset(moved);
  return {};
}

Status MakePipe(text::Fd& read_end, text::Fd& write_end) {
  int fds[2];
  // Close-on-exec, so that no other child (of this or another thread) keeps
  // an end open and holds back the end of input or output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("cannot make a pipe: " + text::ErrnoText(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  if (auto st = KeepAboveStandardStreams(read_end); !st) return st;
  return KeepAboveStandardStreams(write_end);
}

// Blocks SIGPIPE in the calling thread for the life of the guard, and takes
// back a SIGPIPE that a write of ours raised, so a child that has gone away
// shows up as EPIPE. Chosen over ignoring SIGPIPE process-wide because this
// module must not change how the rest of the program (its own standard
// output, say) reacts to a broken pipe.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (broken_ && !was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&pipe_only_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void NoteBrokenPipe() { broken_ = true; }

 private:
  sigset_t pipe_only_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool broken_ = false;
};

}  // namespace

Result<Child> Child::Start(const std::string& file, const std::vector<std::string>& args) {
  text::Fd in_read, in_write, out_read, out_write;
  if (auto st = MakePipe(in_read, in_write); !st) return platform::Fail(st.error());
  if (auto st = MakePipe(out_read, out_write); !st) return platform::Fail(st.error());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return Fail("cannot start " + file + ": " + text::ErrnoText(rc));
  rc = ::posix_spawnattr_init(&attr);
  if (rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return Fail("cannot start " + file + ": " + text::ErrnoText(rc));
  }
  // dup2 clears close-on-exec on the child's copies only.
  rc = ::posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the spawning thread had.
  sigset_t empty, pipe_only;
  sigemptyset(&empty);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &pipe_only);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) {
    pid_t pid = -1;
    std::vector<char*> env = ChildEnvironment();
    rc = ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argv.data(), env.data());
    if (rc == 0) child.pid_ = pid;
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);

  if (rc != 0) {
    // Not started: this process holds the only write end of the output, and
    // closing it below makes the output end at once.
    child.spawn_failed_ = true;
    child.start_failure_ = "cannot start " + file + ": " + text::ErrnoText(rc);
  }
  child.in_fd_ = std::move(in_write);
  child.out_fd_ = std::move(out_read);
  return child;  // in_read and out_write close here: only the child keeps them
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::move(other.in_fd_)),
      out_fd_(std::move(other.out_fd_)),
      spawn_failed_(other.spawn_failed_),
      status_(other.status_),
      start_failure_(std::move(other.start_failure_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::move(other.in_fd_);
    out_fd_ = std::move(other.out_fd_);
    spawn_failed_ = other.spawn_failed_;
    status_ = other.status_;
    start_failure_ = std::move(other.start_failure_);
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  // Output first: a child still writing gets EPIPE instead of blocking on a
  // full pipe nobody reads; then the end of input lets a reading child finish.
  out_fd_.Reset();
  in_fd_.Reset();
  Wait();
}

Status Child::Write(std::string_view data) {
  if (!in_fd_) return Fail("write to child: input is closed", ErrorKind::Closed);
  SigpipeGuard guard;
  while (!data.empty()) {
    ssize_t n = ::write(in_fd_.get(), data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) guard.NoteBrokenPipe();
      // A child that has gone away closed its end; anything else is the pipe's own failure.
      return Fail("write to child: " + text::ErrnoText(err),
                  err == EPIPE ? ErrorKind::Closed : ErrorKind::Other);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::CloseInput() { in_fd_.Reset(); }

void Child::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::Wait() {
  CloseInput();
  if (spawn_failed_) return 127;
  if (pid_ < 0) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0) {
    status_ = -1;
  } else if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = -1;
  }
  return status_;
}

}  // namespace platform::process

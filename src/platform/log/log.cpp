// The logger's process-wide state: threshold, context fields and output.
#include "platform/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "platform/text/errno_text.h"
#include "platform/text/number.h"

namespace platform::log {
namespace {

// Zero (debug) until the entry point sets it; constant-initialised, so it is
// valid before any static constructor runs.
std::atomic<std::int32_t> g_threshold{0};

// Context and output are replaced as a whole and read as one snapshot, so an
// event built on a worker never sees a half-changed state and takes no lock.
struct State {
  // Kept in the order added; each event copies the whole list when it is created.
  std::vector<Field> context;
  Sink sink;  // empty: standard error
  ConsoleStyle style;
};

// The slot is built on first call, so logging from another file's static constructor finds it
// ready. It starts with a default State and is only ever given non-null pointers, so readers
// dereference the result of load() unchecked.
std::atomic<std::shared_ptr<const State>>& StateSlot() {
  static std::atomic<std::shared_ptr<const State>> slot{std::make_shared<const State>()};
  return slot;
}

// Copies the current State, changes the copy and swaps it in; published snapshots are never
// modified. A failed exchange reloads current, so change runs again on a fresh copy and must not
// use up its captures. If two threads each add a field to an empty context, the loser retries from
// one field and publishes two.
template <class Change>
void UpdateState(Change change) {
  auto& slot = StateSlot();
  auto current = slot.load();
  for (;;) {
    auto next = std::make_shared<State>(*current);
    change(*next);
    if (slot.compare_exchange_weak(current, std::shared_ptr<const State>(std::move(next)))) return;
  }
}

// Writes the failure notice. An error other than EINTR ends it silently, because there is nowhere
// left to report it.
void WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One write(2) per line keeps lines of different threads apart. Should the
// kernel take only part of it, the rest follows rather than being lost.
void WriteToStandardError(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n >= 0) {
      // If 60 bytes of a 100-byte line were taken, the next pass writes the remaining 40.
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    std::string notice = "log: could not write a line: " + text::ErrnoText(errno) + "\n";
    WriteAll(notice);
    return;
  }
}

}  // namespace

void SetThreshold(Level level) {
  // Relaxed order is enough: the threshold stands alone and no other data is published through it.
  g_threshold.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
}

Level Threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

void AddContext(std::string name, Value value) {
  // Copies name and value rather than moving them, since a lost exchange calls the lambda a second
  // time.
  UpdateState([&](State& s) { s.context.push_back(Field{name, value}); });
}

void SetSink(Sink sink) {
  UpdateState([&](State& s) { s.sink = sink; });
}

void SetConsoleStyle(ConsoleStyle style) {
  UpdateState([&](State& s) { s.style = style; });
}

namespace {

// "device:inode" in decimal, as systemd writes JOURNAL_STREAM.
bool ParseStream(std::string_view text, unsigned long long& dev, unsigned long long& ino) {
  // "8:1234" gives dev 8 and ino 1234. The outputs are assigned only after both halves have
  // parsed, so a failure leaves them as they were.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto d = text::ParseDecimal<unsigned long long>(text.substr(0, colon));
  auto i = text::ParseDecimal<unsigned long long>(text.substr(colon + 1));
  if (!d || !i) return false;
  dev = *d;
  ino = *i;
  return true;
}

}  // namespace

ConsoleStyle ConsoleStyleFromEnvironment() {
  ConsoleStyle style;
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') style.colour = false;
  if (const char* journal = std::getenv("JOURNAL_STREAM"); journal != nullptr) {
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    // Inode numbers are unique only within one device, so both must match. A malformed variable or
    // a failed fstat leaves the style as NO_COLOR decided it.
    if (ParseStream(journal, dev, ino) && ::fstat(STDERR_FILENO, &st) == 0 &&
        static_cast<unsigned long long>(st.st_dev) == dev &&
        static_cast<unsigned long long>(st.st_ino) == ino) {
      style.colour = false;
      style.priority = true;
    }
  }
  return style;
}

// Leaves the threshold alone. A Msg already running keeps its old snapshot alive through its own
// shared_ptr.
void Reset() { StateSlot().store(std::make_shared<const State>()); }

Event::Event(Level level) {
  // With the threshold at Info (1), Debug (0) leaves record_ null while Info and Warn pass. The
  // null record_ is what makes the later calls on this event do nothing.
  if (static_cast<std::int32_t>(level) < g_threshold.load(std::memory_order_relaxed)) return;
  record_ = std::make_unique<Record>();
  record_->level = level;
  // The context is fixed here: a field added after this point does not reach this event. The
  // temporary shared_ptr keeps the snapshot alive until the copy is done.
  record_->fields = StateSlot().load()->context;
}

Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

// Copies name and value, so the caller's text need not outlive the call. Names are not checked for
// duplicates: a repeated name appears twice in the line.
Event& Event::Str(std::string_view name, std::string_view value) {
  if (record_) record_->fields.push_back(Field{std::string(name), std::string(value)});
  return *this;
}

Event& Event::Int(std::string_view name, std::int64_t value) {
  if (record_) record_->fields.push_back(Field{std::string(name), value});
  return *this;
}

Event& Event::Float(std::string_view name, double value) {
  if (record_) record_->fields.push_back(Field{std::string(name), value});
  return *this;
}

Event& Event::Bool(std::string_view name, bool value) {
  if (record_) record_->fields.push_back(Field{std::string(name), value});
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!record_) return;
  // Taking the record out leaves the event inert, so a second Msg returns at once and nothing is
  // written twice.
  std::unique_ptr<Record> record = std::move(record_);
  record->time = std::time(nullptr);
  record->message.assign(message);
  std::tm local{};
  localtime_r(&record->time, &local);
  // Style and sink come from one snapshot taken now, not at the event's creation. Holding it keeps
  // the sink alive during the call even if SetSink replaces it meanwhile.
  std::shared_ptr<const State> state = StateSlot().load();
  std::string line = FormatConsoleLine(*record, local, state->style);
  if (state->sink) {
    state->sink(line);
  } else {
    WriteToStandardError(line);
  }
}

Event Trace() { return Event(Level::Trace); }
Event Debug() { return Event(Level::Debug); }
Event Info() { return Event(Level::Info); }
Event Warn() { return Event(Level::Warn); }
Event Error() { return Event(Level::Error); }

}  // namespace platform::log

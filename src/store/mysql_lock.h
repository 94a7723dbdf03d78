// A named lock of the database server (GET_LOCK), held on a connection of
// its own for as long as the owner keeps it. The server releases the lock
// when that connection ends, whatever ends it (the process killed, the
// server restarted, the session killed), so no lease or clock of our own
// decides who holds it.
//
// The connection is opened with the pool's parameters and never
// reconnects by itself: a connection that came back silently would be a
// new session that no longer holds the lock. Every wait is bounded as in
// the pool (10 s to connect, 30 s for each read or write).
//
// A holder that vanishes without closing its connection (a node powered
// off, a link cut) leaves a session the server thinks alive, and with it
// the lock, until the server gives up on the session: by default after
// wait_timeout, eight hours. The lock's session sets its own wait_timeout
// to the owner's idle bound, so the server lets such a lock go once the
// holder has been silent that long; an owner that pings more often than
// that keeps it. A holder may ask for a shorter bound than a waiter: a
// frozen holder then hands over soon, while a waiter that tries once in a
// long interval keeps its one session instead of a login per try.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "store/mysql_pool.h"

namespace store {

class MysqlLock {
 public:
  // The lock named name on the server the pool reaches; no server is
  // contacted yet. The name is sent as a string literal, escaped. idleBound:
  // how long the server keeps the lock's session (and the lock) while it
  // hears nothing from it, in whole seconds, at least 1; heldBound: the
  // same from the moment the lock is taken (idleBound when not given).
  MysqlLock(const MysqlPool& pool, std::string name, std::chrono::seconds idleBound);
  MysqlLock(const MysqlPool& pool, std::string name, std::chrono::seconds idleBound,
            std::chrono::seconds heldBound);
  ~MysqlLock();
  MysqlLock(const MysqlLock&) = delete;
  MysqlLock& operator=(const MysqlLock&) = delete;

  enum class Outcome { kHeld, kTaken };
  // Takes the lock without waiting: kHeld when this connection holds it
  // (also when it already did), kTaken when another session does. A
  // connection that fails, or a server that refuses the statement or
  // answers NULL, gives the failure's text; the connection is closed then.
  // A connection that failed to take the lock is kept for the next try, so
  // a waiting owner costs the server one session, not a login per try.
  // After StillHeld found the connection gone, the first try that finds
  // the lock taken asks who holds it: when that is the lost session itself
  // (the server never saw the connection end), it is killed and the lock
  // taken again.
  [[nodiscard]] platform::Result<Outcome> Take();
  // Whether the lock is still this connection's: one ping, no statement.
  // A ping that fails closes the connection (the server has let the lock
  // go with it, or will as soon as it notices); the failure's text is kept
  // for LastError.
  [[nodiscard]] bool StillHeld();
  // Ends the connection, which releases the lock if held.
  void Release();

  const std::string& Name() const { return name_; }
  bool Held() const { return held_; }
  const std::string& LastError() const { return lastError_; }
  // Whether the lock's connection is open (held or waiting).
  bool Open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_;
  bool held_ = false;
  std::string lastError_;
  // The server's id of the session that holds the lock, and of the one
  // that held it until its connection failed on our side.
  std::optional<unsigned long> session_;
  std::optional<unsigned long> orphan_;
};

}  // namespace store

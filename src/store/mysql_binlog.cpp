#include "store/mysql_binlog.h"

#include <mysql.h>
// The replication API needs the client's own types declared first.
#include <mariadb_rpl.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>

#include "platform/text/split.h"
#include "store/mysql_connect.h"
#include "store/mysql_errors.h"

namespace store {

namespace {

// The server sends a heartbeat after this long without an event, well
// inside the read bound, so that only a link that is really gone times out.
constexpr std::uint64_t kHeartbeatNanoseconds = 5'000'000'000;
// GTID event flag: the event group is one statement that commits alone.
constexpr std::uint8_t kStandalone = 1;
// The server's "could not read the log from there" (purged files, a GTID
// it never had).
constexpr unsigned kFatalReadingBinlog = 1236;
// "Access denied; you need (at least one of) the ... privilege(s)".
constexpr unsigned kSpecificAccessDenied = 1227;

std::string text(const MARIADB_STRING& s) {
  return s.str == nullptr ? std::string() : std::string(s.str, s.length);
}

// An XA transaction's id as the server writes it in its XA statements:
// X'gtrid',X'bqual',formatID, the parts in upper-case hex.
std::string xaId(const st_mariadb_rpl_xa_prepare_log_event& xa) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string id = text(xa.xid);
  auto hex = [&](std::size_t from, std::size_t count) {
    std::string out = "X'";
    for (std::size_t i = from; i < from + count && i < id.size(); ++i) {
      const auto byte = static_cast<unsigned char>(id[i]);
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
    return out + "'";
  };
  return hex(0, xa.gtrid_len) + "," + hex(xa.gtrid_len, xa.bqual_len) + "," +
         std::to_string(xa.format_id);
}

struct RplCloser {
  void operator()(MARIADB_RPL* r) const { mariadb_rpl_close(r); }
};

}  // namespace

bool IsGtidPosition(std::string_view position) {
  if (position.empty()) return true;
  for (std::string_view gtid : platform::text::Split(position, ',')) {
    auto parts = platform::text::Split(gtid, '-');
    if (parts.size() != 3) return false;
    for (std::string_view part : parts) {
      if (part.empty() || part.size() > 20) return false;
      for (char ch : part) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
      }
    }
  }
  return true;
}

struct BinlogStream::Impl {
  MysqlParams params;
  mysql::ConnPtr conn;
  std::unique_ptr<MARIADB_RPL, RplCloser> rpl;
  MARIADB_RPL_EVENT* event = nullptr;
  std::atomic<bool> interrupted{false};
  // The connection's socket, taken once it is open, so that Interrupt on
  // another thread touches nothing the reading thread changes.
  int fd = -1;

  ~Impl() {
    if (event != nullptr) mariadb_free_rpl_event(event);
  }
};

BinlogStream::BinlogStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BinlogStream::~BinlogStream() = default;

platform::Result<std::unique_ptr<BinlogStream>> BinlogStream::Open(const MysqlParams& params,
                                                                   std::uint32_t serverId,
                                                                   std::string_view position,
                                                                   BinlogRights* rights) {
  if (!IsGtidPosition(position)) {
    return platform::Fail("not a GTID position: " + std::string(position));
  }
  mysql::EnsureThread();
  auto conn = mysql::Connect(params);
  if (!conn) return platform::Fail(conn.error());
  auto impl = std::make_unique<Impl>();
  impl->params = params;
  impl->conn = std::move(*conn);
  MYSQL* m = impl->conn.get();
  // The server sends the log only to a replica that says it reads its
  // checksums, GTID events and where to start; the position's text was
  // checked above to hold only digits, dashes and commas.
  const std::string statements[] = {
      "SET @master_binlog_checksum = @@global.binlog_checksum",
      "SET @mariadb_slave_capability = 4",
      "SET @slave_connect_state = '" + std::string(position) + "'",
      "SET @slave_gtid_strict_mode = 0",
      "SET @slave_gtid_ignore_duplicates = 0",
      "SET @master_heartbeat_period = " + std::to_string(kHeartbeatNanoseconds),
  };
  for (const std::string& statement : statements) {
    if (auto sent = mysql::Run(m, statement, params.password); !sent) {
      return platform::Fail(sent.error());
    }
  }
  if (rights != nullptr) {
    constexpr std::string_view kStatus = "SHOW MASTER STATUS";
    auto since = std::chrono::steady_clock::now();
    if (mysql_real_query(m, kStatus.data(), kStatus.size()) != 0) {
      if (mysql_errno(m) != kSpecificAccessDenied) {
        return platform::Fail(mysql::WaitErrorOf(m, params.password, since));
      }
      rights->monitor = false;
    } else if (MYSQL_RES* result = mysql_store_result(m); result != nullptr) {
      mysql_free_result(result);
    }
  }
  impl->fd = static_cast<int>(mysql_get_socket(m));
  impl->rpl.reset(mariadb_rpl_init(m));
  if (!impl->rpl) return platform::Fail(mysql::ErrorOf(m, params.password));
  auto stream = std::unique_ptr<BinlogStream>(new BinlogStream(std::move(impl)));
  MARIADB_RPL* rpl = stream->impl_->rpl.get();
  if (mariadb_rpl_optionsv(rpl, MARIADB_RPL_SERVER_ID, static_cast<unsigned int>(serverId)) != 0 ||
      mariadb_rpl_optionsv(rpl, MARIADB_RPL_START, static_cast<unsigned long>(4)) != 0 ||
      mariadb_rpl_optionsv(rpl, MARIADB_RPL_FLAGS, static_cast<unsigned int>(0)) != 0) {
    return platform::Fail("the MySQL client library refuses the replication options");
  }
  if (mariadb_rpl_open(rpl) != 0) {
    platform::Error error = stream->failure();
    if (rights != nullptr && stream->Refused()) rights->replicate = false;
    return platform::Fail(std::move(error));
  }
  return stream;
}

platform::Error BinlogStream::failure() {
  MYSQL* m = impl_->conn.get();
  if (impl_->interrupted)
    return {"the binary log's reader was stopped", platform::ErrorKind::Closed};
  if (mysql_errno(m) != 0) {
    platform::Error error = mysql::ErrorOf(m, impl_->params.password);
    positionGone_ = mysql_errno(m) == kFatalReadingBinlog;
    refused_ = mysql_errno(m) == kSpecificAccessDenied;
    if (refused_) error.kind = platform::ErrorKind::PermissionDenied;
    return error;
  }
  if (impl_->rpl && mariadb_rpl_errno(impl_->rpl.get()) != 0) {
    return {"the binary log: " + std::string(mariadb_rpl_error(impl_->rpl.get())),
            platform::ErrorKind::Protocol};
  }
  return {"the server ended the binary log", platform::ErrorKind::Closed};
}

platform::Result<BinlogEvent> BinlogStream::Next() {
  mysql::EnsureThread();
  if (impl_->interrupted) return platform::Fail(failure());
  // The library frees the event it was given when a fetch fails.
  MARIADB_RPL_EVENT* ev = mariadb_rpl_fetch(impl_->rpl.get(), impl_->event);
  impl_->event = ev;
  if (ev == nullptr) return platform::Fail(failure());
  BinlogEvent out;
  out.timestamp = ev->timestamp;
  out.serverId = ev->server_id;
  out.end = ev->next_event_pos;
  switch (ev->event_type) {
    case GTID_EVENT:
      out.kind = BinlogEvent::Kind::kGtid;
      out.domain = ev->event.gtid.domain_id;
      out.sequence = ev->event.gtid.sequence_nr;
      out.standalone = (ev->event.gtid.flags & kStandalone) != 0;
      break;
    case TABLE_MAP_EVENT:
      out.kind = BinlogEvent::Kind::kTableMap;
      out.database = text(ev->event.table_map.database);
      out.table = text(ev->event.table_map.table);
      break;
    case WRITE_ROWS_EVENT_V1:
    case UPDATE_ROWS_EVENT_V1:
    case DELETE_ROWS_EVENT_V1:
    case WRITE_ROWS_EVENT:
    case UPDATE_ROWS_EVENT:
    case DELETE_ROWS_EVENT:
    case WRITE_ROWS_COMPRESSED_EVENT_V1:
    case UPDATE_ROWS_COMPRESSED_EVENT_V1:
    case DELETE_ROWS_COMPRESSED_EVENT_V1:
    case WRITE_ROWS_COMPRESSED_EVENT:
    case UPDATE_ROWS_COMPRESSED_EVENT:
    case DELETE_ROWS_COMPRESSED_EVENT:
      out.kind = BinlogEvent::Kind::kRows;
      break;
    case QUERY_EVENT:
    case QUERY_COMPRESSED_EVENT:
      out.kind = BinlogEvent::Kind::kQuery;
      out.database = text(ev->event.query.database);
      out.statement = text(ev->event.query.statement);
      break;
    case XID_EVENT:
      out.kind = BinlogEvent::Kind::kXid;
      break;
    case XA_PREPARE_LOG_EVENT:
      out.kind = BinlogEvent::Kind::kXaPrepare;
      out.statement = xaId(ev->event.xa_prepare_log);
      break;
    case ROTATE_EVENT:
      out.kind = BinlogEvent::Kind::kRotate;
      out.file = text(ev->event.rotate.filename);
      break;
    default:
      break;
  }
  return out;
}

void BinlogStream::Interrupt() {
  impl_->interrupted = true;
  // The fd stays open until the stream is destroyed by its own thread; a
  // shutdown only ends the wait on it.
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace store

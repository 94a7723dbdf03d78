#include "store/mysql_errors.h"

#include <errmsg.h>

#include <cstdio>
#include <cstring>

#include "platform/text/mask.h"

namespace store::mysql {

namespace {

bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code < CER_MIN_ERROR + 1000);
}

// Server errors after which the session is gone although the code is the
// server's own.
bool EndsSession(unsigned code) {
  return code == 1053 /* ER_SERVER_SHUTDOWN */ || code == 1927 /* ER_CONNECTION_KILLED */;
}

// The server's refusals of a statement for a grant the user does not hold:
// no right on the schema at all, on a table or column (SELECT), on a routine
// (EXECUTE). A wrong password (1045) is a failed login, not one of these.
bool LacksRight(unsigned code) {
  return code == 1044 /* ER_DBACCESS_DENIED_ERROR */ ||
         code == 1142 /* ER_TABLEACCESS_DENIED_ERROR */ ||
         code == 1143 /* ER_COLUMNACCESS_DENIED_ERROR */ ||
         code == 1370 /* ER_PROCACCESS_DENIED_ERROR */;
}

std::string Format(const char* pattern, unsigned code, const char* a, const char* b = nullptr) {
  int n = b != nullptr ? std::snprintf(nullptr, 0, pattern, code, a, b)
                       : std::snprintf(nullptr, 0, pattern, code, a);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    if (b != nullptr) {
      std::snprintf(out.data(), out.size() + 1, pattern, code, a, b);
    } else {
      std::snprintf(out.data(), out.size() + 1, pattern, code, a);
    }
  }
  return out;
}

std::string RawErrorText(MYSQL* m) {
  unsigned code = mysql_errno(m);
  // The library's own text for a refused login method names garbage (bytes
  // of the client's handshake) when the server switched methods.
  if (code == CR_PLUGIN_NOT_ALLOWED) {
    return Format("Error %u: %s", code,
                  "the server asks for a login method other than mysql_native_password, "
                  "caching_sha2_password, sha256_password and ed25519");
  }
  const char* message = mysql_error(m);
  const char* state = mysql_sqlstate(m);
  // The client library labels its own failures "HY000"; the server sent
  // nothing, so they carry no SQLSTATE.
  if (IsClientError(code) || state == nullptr || state[0] == '\0' ||
      std::strcmp(state, "00000") == 0) {
    return Format("Error %u: %s", code, message);
  }
  return Format("Error %u (%s): %s", code, state, message);
}

// What kind of failure the session's last error is. The client library's
// own errors are about the connection (the server gave no answer); the
// server's own refuse the statement and leave the session usable, unless
// they ended it.
platform::ErrorKind KindOf(MYSQL* m) {
  unsigned code = mysql_errno(m);
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
      return platform::ErrorKind::Network;
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      return platform::ErrorKind::Closed;
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_MALFORMED_PACKET:
    case CR_NET_PACKET_TOO_LARGE:
    case CR_SERVER_HANDSHAKE_ERR:
      return platform::ErrorKind::Protocol;
    default:
      break;
  }
  if (EndsSession(code)) return platform::ErrorKind::Closed;
  if (IsClientError(code)) return platform::ErrorKind::Other;
  if (LacksRight(code)) return platform::ErrorKind::PermissionDenied;
  if (code == 1205 /* ER_LOCK_WAIT_TIMEOUT */) return platform::ErrorKind::LockBusy;
  return platform::ErrorKind::ServerError;
}

// The server's own words may echo the password (a refused login for a user
// whose name is the password, a procedure that signals what it was given).
std::string ErrorText(MYSQL* m, std::string_view password) {
  return platform::text::MaskSecret(RawErrorText(m), password);
}

// The client library reports a read that ran out of time as a lost
// connection, in the same words as a server that closed it; only the time
// spent waiting tells the two apart, and the operator needs to know which.
std::string WaitErrorText(MYSQL* m, std::string_view password,
                          std::chrono::steady_clock::time_point waiting_since,
                          unsigned bound_seconds) {
  std::string text = ErrorText(m, password);
  const auto bound = std::chrono::seconds(bound_seconds) - std::chrono::milliseconds(500);
  const unsigned code = mysql_errno(m);
  const bool lost =
      code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR;
  if (lost && std::chrono::steady_clock::now() - waiting_since >= bound) {
    text += " (no answer from the server for " + std::to_string(bound_seconds) + " s)";
  }
  return text;
}

}  // namespace

platform::Error ErrorOf(MYSQL* m, std::string_view password) {
  return platform::Error{ErrorText(m, password), KindOf(m)};
}

platform::Error WaitErrorOf(MYSQL* m, std::string_view password,
                            std::chrono::steady_clock::time_point waiting_since,
                            unsigned bound_seconds) {
  return platform::Error{WaitErrorText(m, password, waiting_since, bound_seconds), KindOf(m)};
}

bool Reusable(MYSQL* m) {
  unsigned code = mysql_errno(m);
  if (code != 0 && (IsClientError(code) || EndsSession(code))) return false;
  return !mysql_more_results(m);
}

}  // namespace store::mysql

// What a database pool connects with: the server, the login, the default
// schema and how the connection is protected, and the checks made on them
// before any server is contacted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace store {

// How the connection to the server is protected.
enum class TlsMode {
  kOff,       // plain TCP; a server that insists on TLS refuses the login
  kRequired,  // TLS or no connection (a server that answers in clear is
              // refused); the server's certificate is not checked
  kVerify,    // TLS, and the server's certificate must chain to the CA file
              // and name the host the pool connects to
};

// "off", "required" or "verify"; anything else fails with a text that names
// the value.
[[nodiscard]] platform::Result<TlsMode> ParseTlsMode(std::string_view text);

struct MysqlParams {
  std::string host;  // TCP host or address; "localhost" too goes over TCP
  std::int64_t port = 3306;
  std::string user;
  std::string password;  // may be empty
  std::string database;  // default schema
  TlsMode tls = TlsMode::kOff;
  std::string ca_file{};  // PEM file of the CA that signs the server's certificate (kVerify)
};

namespace mysql {

// The checks MysqlPool::Open makes (see there); the text names the
// parameter, never the password's content.
[[nodiscard]] platform::Status CheckParams(const MysqlParams& p);

}  // namespace mysql

}  // namespace store

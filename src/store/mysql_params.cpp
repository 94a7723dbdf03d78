/*
 * Turns the text of a TLS mode into its value and checks a pool's connection parameters before
 * MysqlPool::Open builds the pool. The checks stop at the first failure, so a caller learns of one
 * problem at a time, and each refusal has the kind RefusedInput. No name is resolved and no server
 * contacted; only the CA file is touched.
 */
#include "store/mysql_params.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "platform/text/errno_text.h"
#include "platform/text/quote.h"

namespace store {

namespace {

bool HostNameByte(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_';
}

}  // namespace

platform::Result<TlsMode> ParseTlsMode(std::string_view text) {
  // The match is exact, case included: "Verify" or an empty text is refused.
  if (text == "off") return TlsMode::kOff;
  if (text == "required") return TlsMode::kRequired;
  if (text == "verify") return TlsMode::kVerify;
  return platform::Fail(
      "the TLS mode " + platform::text::QuoteAscii(text) + " is none of off, required and verify",
      platform::ErrorKind::RefusedInput);
}

platform::Status mysql::CheckParams(const MysqlParams& p) {
  auto refuse = [](std::string why) {
    return platform::Fail("invalid database connection parameters: " + why,
                          platform::ErrorKind::RefusedInput);
  };
  if (p.host.empty()) return refuse("the host is empty");
  if (p.host.size() > 255) return refuse("the host is longer than 255 bytes");
  bool name = true;
  for (const char ch : p.host) name = name && HostNameByte(static_cast<unsigned char>(ch));
  in6_addr v6;
  if (!name && inet_pton(AF_INET6, p.host.c_str(), &v6) != 1) {
    return refuse("the host " + platform::text::QuoteAscii(p.host) +
                  " is neither a host name nor an address");
  }
  // The port is 64 bits wide, so 65536 is still seen as such and refused, not wrapped to 0.
  if (p.port <= 0 || p.port > 65535) {
    return refuse("the port " + std::to_string(p.port) + " is out of range");
  }
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(p.user)) return refuse("the user holds a NUL byte");
  if (has_nul(p.password)) return refuse("the password holds a NUL byte");
  if (has_nul(p.database)) return refuse("the database holds a NUL byte");
  // With the other modes ca_file is ignored, whatever it holds.
  if (p.tls == TlsMode::kVerify) {
    if (p.ca_file.empty()) return refuse("TLS verify needs a CA file");
    // Must precede fopen, which would take the path as ending at the NUL and open a different
    // file.
    if (has_nul(p.ca_file)) return refuse("the CA file holds a NUL byte");
    // The client library would only say that the handshake failed, at every
    // connection; a file that cannot be read is the operator's to fix now.
    std::FILE* ca = std::fopen(p.ca_file.c_str(), "rb");
    if (ca == nullptr) {
      return refuse("the CA file " + platform::text::QuoteAscii(p.ca_file) +
                    " cannot be read: " + platform::text::ErrnoText(errno));
    }
    std::fclose(ca);
  }
  return {};
}

}  // namespace store

/*
 * Turns keys and values into memcached request bytes and single reply lines into results, keeping
 * no state between calls. The append functions add to the caller's buffer, so several requests can
 * be built up in one string. They copy the key as it is, so LegalKey has to pass first. The reply
 * parsers expect the line with its "\r\n" still on, since they match or require that ending.
 */
#include "store/memcache_protocol.h"

#include <charconv>
#include <utility>
#include <vector>

#include "platform/text/number.h"
#include "platform/text/quote.h"
#include "platform/text/split.h"

namespace store {

namespace {

// Leaves out untouched when s does not parse or exceeds max.
bool ParseUint(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  const auto v = platform::text::ParseDecimal<std::uint64_t>(s);
  if (!v || *v > max) return false;
  out = *v;
  return true;
}

std::string_view WithoutEnd(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  return line;
}

}  // namespace

bool LegalKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (char c : key) {
    // Where char is signed, a byte of 0x80 or above would compare as negative and be refused as a
    // control byte; the cast lets UTF-8 keys through.
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7F) return false;
  }
  return true;
}

namespace memcache {

platform::Error MalformedKey() {
  return platform::Error{std::string(kMalformedKey), platform::ErrorKind::RefusedInput};
}

// The length field comes from value.size(), so a value may itself hold "\r\n". Key "k", value
// "abc" and expiration 60 append "set k 0 60 3\r\nabc\r\n".
void AppendSet(std::string& out, std::string_view key, std::string_view value,
               std::int32_t expiration) {
  // Room for the longest number written here, the 20 digits of a 64-bit size; to_chars adds no
  // terminator, hence the append up to end.
  char digits[24];
  out.append("set ").append(key).append(" 0 ");
  auto end = std::to_chars(digits, digits + sizeof digits, expiration).ptr;
  out.append(digits, end).push_back(' ');
  end = std::to_chars(digits, digits + sizeof digits, value.size()).ptr;
  out.append(digits, end).append("\r\n");
  out.append(value).append("\r\n");
}

void AppendDelete(std::string& out, std::string_view key) {
  out.append("delete ").append(key).append("\r\n");
}

platform::Status StoreReply(std::string_view line, std::string_view command) {
  using platform::ErrorKind;
  if (command == "delete") {
    if (line == "DELETED\r\n") return {};
    if (line == "NOT_FOUND\r\n") return platform::Fail(std::string(kCacheMiss), ErrorKind::Miss);
  } else {
    if (line == "STORED\r\n") return {};
    if (line == "NOT_STORED\r\n") {
      return platform::Fail(std::string(kNotStored), ErrorKind::NotStored);
    }
  }
  // 13 is the length of this prefix with its blank, and of "CLIENT_ERROR " below.
  if (line.starts_with("SERVER_ERROR ")) {
    return platform::Fail("memcache: server error: " + std::string(WithoutEnd(line.substr(13))),
                          ErrorKind::ServerError);
  }
  if (line.starts_with("CLIENT_ERROR ")) {
    return platform::Fail("memcache: client error: " + std::string(WithoutEnd(line.substr(13))),
                          ErrorKind::ClientError);
  }
  return platform::Fail(
      "memcache: unexpected response line from \"" + std::string(command) + "\": " + Quote(line),
      ErrorKind::Protocol);
}

std::string Quote(std::string_view bytes) { return platform::text::Quote(bytes); }

std::optional<ValueHeader> ParseValueLine(std::string_view line) {
  constexpr std::string_view kPrefix = "VALUE ";
  constexpr std::string_view kEnd = "\r\n";
  if (!line.starts_with(kPrefix) || !line.ends_with(kEnd)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kEnd.size());
  const std::vector<std::string_view> fields = platform::text::Split(line, ' ');
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  ValueHeader h;
  h.key = std::string(fields[0]);
  if (!LegalKey(h.key)) return std::nullopt;
  std::uint64_t flags = 0;
  // Read as 64 bits but capped at UINT32_MAX, so the cast below loses nothing: 4294967296 is
  // refused, not wrapped to 0.
  if (!ParseUint(fields[1], UINT32_MAX, flags)) return std::nullopt;
  h.flags = static_cast<std::uint32_t>(flags);
  if (!ParseUint(fields[2], UINT64_MAX, h.size)) return std::nullopt;
  if (fields.size() == 4 && !ParseUint(fields[3], UINT64_MAX, h.cas)) return std::nullopt;
  return h;
}

std::optional<std::pair<std::string, std::string>> ParseStatLine(std::string_view line) {
  constexpr std::string_view kPrefix = "STAT ";
  if (!line.starts_with(kPrefix) || !line.ends_with("\r\n")) return std::nullopt;
  line = WithoutEnd(line.substr(kPrefix.size()));
  auto sp = line.find(' ');
  // Refuses an empty name or a missing second blank; "STAT a \r\n" still passes, with an empty
  // value.
  if (sp == 0 || sp == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))};
}

}  // namespace memcache
}  // namespace store

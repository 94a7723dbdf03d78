#include "platform/text/mask.h"

#include <algorithm>

namespace platform::text {

namespace {
// Shorter tails are too common in ordinary text to say anything.
constexpr std::size_t kMinTail = 3;

// A byte that may stand inside a name the server writes bare: a schema, a
// table, a routine (letters, digits, "_", "$", and any byte of a character
// beyond ASCII).
bool NameByte(char ch) {
  const auto byte = static_cast<unsigned char>(ch);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == '$' || byte >= 0x80;
}

// Whether the name the secret's edge belongs to runs on across it: the
// byte beside the secret and the secret's own edge byte both belong to
// names. A secret that ends in a blank or a quote always stands apart.
bool JoinedAt(std::string_view text, std::size_t at, char edge) {
  return at < text.size() && NameByte(text[at]) && NameByte(edge);
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string_view all(text);
  std::string out;
  std::size_t from = 0;  // the first byte not yet copied
  std::size_t at = all.find(secret);
  while (at != std::string_view::npos) {
    // The secret written twice or more in a row is one value.
    std::size_t end = at + secret.size();
    while (all.substr(end, secret.size()) == secret) end += secret.size();
    // What follows may be the head of one more copy, cut off where the
    // text ends.
    std::size_t after = end;
    const std::string_view rest = all.substr(end);
    if (!rest.empty() && rest.size() < secret.size() && secret.starts_with(rest)) {
      after = all.size();
    }
    const bool inName =
        (at > 0 && JoinedAt(all, at - 1, secret.front())) || JoinedAt(all, after, secret.back());
    if (inName) {
      // Part of a longer name: the name stays as the server wrote it.
      at = all.find(secret, at + 1);
      continue;
    }
    out.append(all.substr(from, at - from));
    for (std::size_t n = at; n < end; n += secret.size()) out += kMask;
    from = end;
    at = all.find(secret, end);
  }
  // A text cut short may end in the secret's head; masked where it starts
  // a value of its own.
  const std::string_view rest = all.substr(from);
  const std::size_t longest = std::min(rest.size(), secret.size() - 1);
  for (std::size_t n = longest; n >= kMinTail; --n) {
    const std::size_t start = all.size() - n;
    if (rest.substr(rest.size() - n) == secret.substr(0, n) &&
        !(start > 0 && JoinedAt(all, start - 1, secret.front()))) {
      out.append(rest.substr(0, rest.size() - n));
      out += kMask;
      return out;
    }
  }
  out.append(rest);
  return out;
}

}  // namespace platform::text

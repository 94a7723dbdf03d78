#include "platform/text/mask.h"

#include <algorithm>

namespace platform::text {

namespace {
// Shorter tails are too common in ordinary text to say anything.
constexpr std::size_t kMinTail = 3;
}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(secret, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += kMask;
    from = at + secret.size();
  }
  std::string_view rest = std::string_view(text).substr(from);
  std::size_t longest = std::min(rest.size(), secret.size() - 1);
  for (std::size_t n = longest; n >= kMinTail; --n) {
    if (rest.substr(rest.size() - n) == secret.substr(0, n)) {
      out.append(rest.substr(0, rest.size() - n));
      out += kMask;
      return out;
    }
  }
  out.append(rest);
  return out;
}

}  // namespace platform::text

// Keeps a secret out of a text that someone else wrote: a server's error
// message can echo what the client sent (a login refused for a user whose
// name is the password, a procedure that signals a value it was given).
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// What stands in for the secret.
inline constexpr std::string_view kMask = "***";

// Replaces every occurrence of secret in text that stands as a value with
// kMask. An occurrence that is part of a longer name (a schema "fp_big"
// for the secret "fp": a byte of a name on either side where the secret's
// own edge is one too) stays, since masking it would hide what the message
// is about and the name shows no more than the server already knows.
// Messages are cut at a fixed size by the server and the client library,
// so a text that ends in the first three or more bytes of the secret has
// that tail masked too. An empty secret leaves the text as it is.
std::string MaskSecret(std::string text, std::string_view secret);

}  // namespace platform::text

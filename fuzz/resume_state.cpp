// The reader of the state item a restarted watch finds in the cache, which
// anyone who can write to the cache can garble. A state it accepts must
// come out of the writer the same, byte for byte, and read back equal.
#include "service/plan/resume_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace service = dialstow::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = service::DecodeState(text);
  if (!state) return 0;
  const std::string again = service::EncodeState(*state);
  if (again != text) std::abort();
  const auto back = service::DecodeState(again);
  if (!back || !(*back == *state)) std::abort();
  return 0;
}

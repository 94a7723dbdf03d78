// The reader of the state item a restarted watch finds in the cache, which
// anyone who can write to the cache can garble: the ledger's lines and
// each change source's part. A text any of them accepts must come out of
// its writer the same, byte for byte, and read back equal.
#include "service/plan/resume_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/changes/binlog_position.h"
#include "service/changes/polling_position.h"

namespace {

template <class Decode, class Encode>
void RoundTrip(std::string_view text, Decode decode, Encode encode) {
  const auto read = decode(text);
  if (!read) return;
  const auto again = encode(*read);
  if (again != text) std::abort();
  const auto back = decode(again);
  if (!back || !(*back == *read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace service = dialstow::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, service::DecodeState, service::EncodeState);
  RoundTrip(text, service::DecodePollingPosition, service::EncodePollingPosition);
  RoundTrip(text, service::DecodeBinlogResume, service::EncodeBinlogResume);
  if (const auto state = service::DecodeState(text)) {
    RoundTrip(state->source, service::DecodePollingPosition, service::EncodePollingPosition);
  }
  return 0;
}

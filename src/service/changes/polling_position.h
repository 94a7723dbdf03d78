// The polling source's part of the state a restart resumes from, in its
// own lines (see plan/state_text.h): the six stamps with the tables'
// change times, the server's identity and start, the write transactions
// open, and the other tables' and the routines' change times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/plan/polling_stamps.h"

namespace dialstow::service {

struct PollingPosition {
  DBTimestamps stamps;
  ChangeTimes times;

  bool operator==(const PollingPosition&) const = default;
};

std::string EncodePollingPosition(const PollingPosition& position);
// Exactly the lines EncodePollingPosition writes; nullopt for anything
// else (another source's part, a garbled one).
std::optional<PollingPosition> DecodePollingPosition(std::string_view text);

}  // namespace dialstow::service

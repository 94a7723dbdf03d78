// The endpoints a running `watch` serves when the `metrics` setting asks
// for them (the status line for the service manager is in watch.h).
#pragma once

#include <memory>
#include <string>

#include "platform/http/server.h"
#include "service/watch/monitor.h"

namespace dialstow::cmd {

// The metrics and health endpoints on address, or nullptr when the setting
// is empty or the server could not start (failed tells which, with an
// error line for the second). The server answers from a thread of its own.
std::unique_ptr<platform::http::Server> ServeMonitor(const std::string& address,
                                                     service::Monitor& monitor, bool& failed);

}  // namespace dialstow::cmd

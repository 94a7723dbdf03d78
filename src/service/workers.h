// Worker threads of one cycle step, joined by the scope that holds them.
#pragma once

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dialstow::service {

// Logs that a worker thread could not be had; kept out of line so that
// this header needs no log.
void LogNoWorker(const std::exception& e);

// Starts fn on a worker thread that the caller's scope joins. A thread
// that cannot be had runs nothing; the caller learns it from the result.
template <class F>
bool StartWorker(std::vector<std::jthread>& workers, F fn) {
  try {
    workers.emplace_back(std::move(fn));
    return true;
  } catch (const std::exception& e) {
    LogNoWorker(e);
    return false;
  }
}

}  // namespace dialstow::service

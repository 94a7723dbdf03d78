/*
 * Finds a loopback port by trial: a candidate counts as free when a throwaway TCP socket can be
 * bound to it. The search starts at an offset made from the process id and a call counter, then
 * walks upward through a fixed range. The probe socket is closed before the port is returned, so
 * nothing stays reserved.
 */
#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace testsupport {
namespace {

constexpr int kFirst = 20000;
constexpr int kSpan = 10000;  // 20000-29999, below Linux's 32768 and up

bool Free(int port, IpFamily family) {
  const int fd =
      ::socket(family == IpFamily::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool bound = false;
  if (family == IpFamily::kV6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ::close(fd);
  return bound;
}

}  // namespace

int FreePort(IpFamily family) {
  // Each call starts further on, so that ports handed out but not yet bound
  // are not handed out again.
  static std::atomic<int> calls{0};
  // With process id 12345 the first call probes from 22345, the second from 22352.
  const int start = static_cast<int>(::getpid() % kSpan) + 7 * calls.fetch_add(1);
  for (int k = 0; k < 200; ++k) {
    // The remainder wraps the walk: 29999 is followed by 20000.
    const int port = kFirst + (start + k) % kSpan;
    if (Free(port, family)) return port;
  }
  return 0;
}

}  // namespace testsupport

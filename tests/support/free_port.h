// A loopback port for a server a test starts: the one way every test and
// support server picks its port.
#pragma once

namespace testsupport {

enum class IpFamily { kV4, kV6 };

// A port of 127.0.0.1 (or ::1) that nobody listens on right now; 0 when none
// could be had. Taken below the kernel's range for outgoing connections, so
// that a server slow to start (MariaDB) does not find its port taken by some
// connection in the meantime, from a start of this process's own, so that
// parallel runs do not meet, and a different one at every call, so that two
// servers asked for before either listens do not get the same one. Another
// process can still take it before the server binds: a server that fails to
// listen asks again.
int FreePort(IpFamily family = IpFamily::kV4);

}  // namespace testsupport

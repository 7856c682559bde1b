// A private network for one test thread (Linux, root): the thread moves into
// a new network namespace whose loopback is up with a chosen MTU, so that a
// test can meet a path the host's loopback never offers. Sockets the thread
// opens afterwards live there, whichever thread then uses them.
#pragma once

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace halvirvpn::testing {

// False when the thread may not make a namespace (not root) or the loopback
// cannot be set up.
inline bool enterPrivateLoopback(int mtu) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_mtu = mtu;
  bool ok = ::ioctl(control, SIOCSIFMTU, &request) == 0;
  request.ifr_flags = IFF_UP;
  ok = ok && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  ::close(control);
  return ok;
}

}  // namespace halvirvpn::testing
#endif

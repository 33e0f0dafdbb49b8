// A Linux TAP device as a port of the wire, so that the host's network stack is a real peer.
#include "vpc/devices/tap.h"

#include <fcntl.h>
#include <net/if.h>  // before linux/if.h, which then leaves out what it defines
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vpc {

namespace {

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

int OpenTap(const std::string& name, std::string* error) {
  // TUNSETIFF would make a new device of that name instead, one that nobody has set up.
  if (if_nametoindex(name.c_str()) == 0) {
    *error = "no network device " + name + " (make it with: ip tuntap add dev " + name + " mode tap)";
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot open /dev/net/tun");
    return -1;
  }
  struct ifreq request = {};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = Reason("TUNSETIFF " + name);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs OPEN inside the network namespace NETNS and comes back to the thread's own one.
int OpenInNamespace(const std::string& netns, const std::string& name, std::string* error) {
  int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    *error = Reason("cannot open /proc/self/ns/net");
    return -1;
  }
  std::string path = "/var/run/netns/" + netns;
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    *error = Reason("cannot open " + path);
    ::close(home);
    return -1;
  }
  int fd = -1;
  if (setns(target, CLONE_NEWNET) < 0) {
    *error = Reason("setns " + path);
  } else {
    fd = OpenTap(name, error);
    if (setns(home, CLONE_NEWNET) < 0) {
      // The thread would stay in the namespace: refuse to go on in it.
      *error = Reason("cannot return to the original network namespace");
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  ::close(target);
  ::close(home);
  return fd;
}

}  // namespace

std::unique_ptr<TapBackend> TapBackend::open(Wire& wire, const std::string& name,
                                             const std::string& netns, std::string* error) {
  int fd = netns.empty() ? OpenTap(name, error) : OpenInNamespace(netns, name, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TapBackend>(new TapBackend(wire, fd));
}

TapBackend::TapBackend(Wire& wire, int fd) : wire_(wire), fd_(fd), port_(wire.attach(this)) {}

TapBackend::~TapBackend() {
  wire_.detach(port_);
  ::close(fd_);
}

void TapBackend::poll() {
  uint8_t buffer[2048];
  for (;;) {
    ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length <= 0) return;  // EAGAIN: nothing more waiting
    ++frames_from_host_;
    wire_.send(port_, Frame(buffer, buffer + length));
  }
}

void TapBackend::frame_from_wire(const Frame& frame) {
  if (::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()))
    ++frames_to_host_;
  else
    ++frames_dropped_;
}

}  // namespace vpc

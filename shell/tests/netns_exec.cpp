// shell-netns-exec PROGRAM ARGS...: runs PROGRAM in a network namespace of
// its own with loopback up, so tests may use the product's fixed ports side
// by side. Where the system refuses a namespace it runs PROGRAM as it is
// (the tests that need it then run one at a time).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell-netns-exec PROGRAM [ARGS...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET) == 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return 3;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return 3;
    ::close(fd);
  }
  ::execv(argv[1], argv + 1);
  std::perror("exec");
  return 127;
}

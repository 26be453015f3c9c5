// A test program for the mounter and the Linux disk service as another
// user: installed set-user-ID root by the live tests, it mounts or unmounts
// a device for its real user; run plainly as a user without root, it makes
// a Linux backend and sends it requests.  Prints one status line per step:
// "STATUS <hex> <reason>".
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/diskarb/linux.h"
#include "platform/diskarb/mounter.h"

namespace {

void print(int32_t status, const std::string &reason) {
  std::printf("STATUS %08x %s\n", static_cast<uint32_t>(status), reason.c_str());
}

diskarb::MountOwner realUser() {
  diskarb::MountOwner owner{getuid(), getgid(), {}};
  if (passwd *entry = getpwuid(owner.uid))
    owner.userName = entry->pw_name;
  return owner;
}

// Every request of a backend that sees only `name` and its whole disk.
int backendRequests(const std::string &name) {
  diskarb::LinuxBackend::Options options;
  options.listen = false;
  // The device and its whole disk only.
  std::string whole = name;
  char target[4096];
  const std::string link = "/sys/class/block/" + name;
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length > 0 && access((link + "/partition").c_str(), F_OK) == 0) {
    std::string path(target, static_cast<size_t>(length));
    path.erase(path.rfind('/'));
    whole = path.substr(path.rfind('/') + 1);
  }
  options.filter = [name, whole](const std::string &n) { return n == name || n == whole; };
  diskarb::LinuxBackend backend(options);
  std::string error;
  if (!backend.start(&error)) {
    std::printf("START %s\n", error.c_str());
    return 1;
  }
  std::optional<diskarb::DiskRef> disk = backend.diskForName(name);
  if (!disk) {
    std::printf("NODISK\n");
    return 1;
  }
  const std::vector<uint64_t> tokens = {backend.claim(*disk, 0, false), backend.mount(*disk, std::nullopt, 0),
                                        backend.unmount(*disk, 0), backend.eject(*disk, 0)};
  for (size_t answered = 0; answered < tokens.size();) {
    pollfd fd{backend.eventDescriptor(), POLLIN, 0};
    if (poll(&fd, 1, 30000) <= 0) {
      std::printf("TIMEOUT\n");
      return 1;
    }
    while (std::optional<diskarb::Event> event = backend.nextEvent()) {
      if (event->kind != diskarb::Event::Kind::Completion)
        continue;
      ++answered;
      print(event->dissenter ? event->dissenter->status : 0,
            event->dissenter && event->dissenter->text ? *event->dissenter->text : "");
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s mount|unmount|backend NAME\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1], name = argv[2];
  if (command == "backend")
    return backendRequests(name);
  diskarb::DAResult result;
  if (command == "mount")
    result = diskarb::mountDevice(name, 0, realUser());
  else if (command == "unmount")
    result = diskarb::unmountDevice(name, 0);
  else
    return 2;
  print(result.status, result.reason);
  return 0;
}

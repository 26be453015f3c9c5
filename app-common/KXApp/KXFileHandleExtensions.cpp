#include "app-common/KXApp/KXFileHandleExtensions.h"

#include <cerrno>
#include <unistd.h>

std::optional<std::string> availableDataOrError(int fd, Error *error) {
  std::string data(64 * 1024, '\0');
  while (true) {
    ssize_t n = read(fd, data.data(), data.size());
    if (n >= 0) {
      data.resize(static_cast<size_t>(n));
      return data;
    }
    if (errno == EINTR)
      continue;
    setError(error, Error::posix(errno));
    return std::nullopt;
  }
}

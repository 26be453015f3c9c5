// Running tools with an argument vector, never through a shell.

#include "app-common/KXApp/utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

namespace {

enum class Length { None, hh, h, l, ll, j, t, z, L };

// Steps `ap` past the values that `format` consumes; false for a
// conversion we do not pass on (%%, %c, %n, %p, positional forms, ...).
bool skip_values(const char *format, va_list *ap) {
  for (const char *p = format; (p = strchr(p, '%')) != nullptr;) {
    ++p;
    while (*p && strchr("#0- +'", *p))
      ++p;
    if (*p == '*') {
      (void)va_arg(*ap, int);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9')
        ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        (void)va_arg(*ap, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9')
          ++p;
      }
    }
    Length length = Length::None;
    if (p[0] == 'l' && p[1] == 'l') {
      length = Length::ll;
      p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
      length = Length::hh;
      p += 2;
    } else if (*p == 'l' || *p == 'h' || *p == 'j' || *p == 't' || *p == 'z' || *p == 'L') {
      switch (*p) {
      case 'l': length = Length::l; break;
      case 'h': length = Length::h; break;
      case 'j': length = Length::j; break;
      case 't': length = Length::t; break;
      case 'z': length = Length::z; break;
      default: length = Length::L; break;
      }
      ++p;
    }
    char conversion = *p;
    if (conversion == '\0')
      return false; // a lone "%" at the end
    ++p;
    if (strchr("AEFGaefg", conversion)) {
      if (length == Length::L)
        (void)va_arg(*ap, long double);
      else if (length == Length::None || length == Length::l)
        (void)va_arg(*ap, double);
      else
        return false;
    } else if (strchr("diouxX", conversion)) {
      switch (length) {
      case Length::None:
      case Length::h:
      case Length::hh: (void)va_arg(*ap, int); break;
      case Length::l: (void)va_arg(*ap, long); break;
      case Length::ll: (void)va_arg(*ap, long long); break;
      case Length::j: (void)va_arg(*ap, intmax_t); break;
      case Length::t: (void)va_arg(*ap, ptrdiff_t); break;
      case Length::z: (void)va_arg(*ap, size_t); break;
      case Length::L: return false;
      }
    } else if (conversion == 's') {
      (void)va_arg(*ap, const char *);
    } else {
      return false;
    }
  }
  return true;
}

} // namespace

int run_toolx(char *const argv[]) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  // Only standard input, output and error pass to the tool: every other
  // descriptor of this process (devices the helper opened among them) is
  // closed in the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A tool starts with SIGPIPE at its default even though we ignore it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  char *const environment[] = {nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  if (!WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

int run_tool(const char *format, ...) {
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char *> arguments;
  arguments.reserve(1024);
  int result = -1;
  va_list ap;
  va_start(ap, format);
  bool ok = true;
  for (const char *current = format; current; current = va_arg(ap, const char *)) {
    va_list values;
    va_copy(values, ap);
    // Check before expanding: an unsupported conversion must not be handed
    // to the formatter with values it would misread.
    va_list walk;
    va_copy(walk, ap);
    bool known = skip_values(current, &walk);
    va_end(walk);
    if (!known) {
      va_end(values);
      ok = false;
      break;
    }
    char *argument = nullptr;
    int n = vasprintf(&argument, current, values);
    va_end(values);
    if (n < 0) {
      ok = false;
      break;
    }
    if (arguments.size() == arguments.capacity())
      arguments.reserve(arguments.capacity() + 1024);
    arguments.push_back(argument);
    skip_values(current, &ap);
  }
  va_end(ap);
  if (ok) {
    arguments.push_back(nullptr);
    result = run_toolx(arguments.data());
    arguments.pop_back();
  } else {
    errno = EINVAL;
  }
  int saved = errno;
  for (char *argument : arguments)
    free(argument);
  errno = saved;
  return result;
}

// A private X server (Xvfb) for tests that drive real windows.
//
// The server picks a free display itself (-displayfd), so test programs
// running side by side never race for a display number; it listens on its
// local socket only and admits clients holding its random cookie (an
// authority file of its own, passed as XAUTHORITY).  It runs without a
// window manager and ends with the object.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

#include "tests/support/fixtures.h"

namespace testsupport {

class XvfbServer {
public:
  // Starts Xvfb with one screen of `screen` ("1280x1024x24") and waits,
  // bounded, until it accepts clients.  On failure running() is false and
  // error() says why (with the end of the server's log).
  explicit XvfbServer(const std::string &screen = "1280x1024x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer &) = delete;
  XvfbServer &operator=(const XvfbServer &) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string &error() const { return error_; }
  // ":N"
  const std::string &display() const { return display_; }
  const std::string &authorityFile() const { return authority_; }
  // DISPLAY and XAUTHORITY for a client.
  std::map<std::string, std::string> clientEnvironment() const;
  // Our own environment with clientEnvironment() over it (for tools run
  // with TaskOptions::environment).
  std::map<std::string, std::string> environmentForTools() const;

private:
  TempDir dir_;
  std::string authority_;
  std::string log_;
  std::string display_;
  std::string error_;
  pid_t pid_ = -1;
};

// The test program's X server, started on first use and kept until the
// program ends.
XvfbServer &shared_xvfb();

} // namespace testsupport

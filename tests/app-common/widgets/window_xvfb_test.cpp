// Windows and panels on a real X server: the minimise function of the
// Motif hints the window manager reads (_MOTIF_WM_HINTS, as xprop shows
// them) is gone from those made after disableMiniaturizeInAllWindows.
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

// The Motif functions bit of minimising.
constexpr unsigned long kMotifFunctionMinimize = 0x8;

// The functions field (the second number) of the window's _MOTIF_WM_HINTS;
// an expectation fails and -1 is answered when xprop shows none.
long motifFunctions(const testsupport::XvfbServer &server, const std::string &window) {
  TaskOptions options;
  options.environment = server.environmentForTools();
  TaskResult r = run_task({"xprop", "-id", window, "_MOTIF_WM_HINTS"}, options);
  EXPECT_TRUE(r.succeeded()) << "xprop failed: " << r.error;
  EXPECT_EQ(r.error, "");
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex(R"(= (0x[0-9a-f]+), (0x[0-9a-f]+))"))) {
    ADD_FAILURE() << "no Motif hints in: " << r.output;
    return -1;
  }
  return std::stol(m[2].str(), nullptr, 16);
}

} // namespace

TEST(WindowsUnderXvfb, MinimiseIsGoneFromWindowsMadeAfterTheSwitch) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("xprop");
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram probe(server, {TAMSEL_WINDOW_PROBE});
  ASSERT_TRUE(probe.started()) << probe.error();
  ASSERT_TRUE(probe.waitForLine("ready")) << "the probe never said it was ready:\n" << probe.finish().error;

  XSession x(server);
  struct Case {
    std::string title;
    bool minimise;
    unsigned long functions;
  };
  // Window: resize, move, minimise, maximise, close (0x3e); a panel
  // asking for minimise: resize, move, minimise, close (0x2e).
  const Case cases[] = {
      {"Before window", true, 0x3e},
      {"Before panel", true, 0x2e},
      {"After window", false, 0x36},
      {"After panel", false, 0x26},
  };
  for (const Case &c : cases) {
    std::string window = x.waitForWindow("^" + c.title + "$");
    ASSERT_FALSE(window.empty()) << "no window titled \"" << c.title << "\"";
    long functions = motifFunctions(server, window);
    ASSERT_GE(functions, 0) << c.title;
    EXPECT_EQ((functions & kMotifFunctionMinimize) != 0, c.minimise) << c.title;
    EXPECT_EQ(static_cast<unsigned long>(functions), c.functions) << c.title;
  }
  TaskResult ended = probe.finish();
  EXPECT_TRUE(ended.succeeded()) << "the probe ended with status " << ended.exitStatus << ", signal "
                                 << ended.terminationSignal << ":\n"
                                 << ended.error;
}

// The pie chart read by assistive software for real: under Xvfb, in a D-Bus
// session with the accessibility bus, a Python script reads the probe's
// chart through AT-SPI (python3-pyatspi): three sliders named by their
// labels, valued in percent; performing increase grows a slice one step
// and setting a value resizes another, each reported by the data source.
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"
#include "tests/support/xvfb.h"
#include "tests/support/ui/artefacts.h"

TEST(PieAtspiUnderXvfb, SlidersNamedValuedAndResizable) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("dbus-run-session");
  REQUIRE_TOOL("/usr/libexec/at-spi-bus-launcher");
  if (!run_task({"/usr/bin/python3", "-c", "import pyatspi"}).succeeded())
    TAMSEL_SKIP("python3-pyatspi is not installed");
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  TaskOptions options;
  std::map<std::string, std::string> env = server.environmentForTools();
  env["PATH"] = "/usr/bin:/bin";
  testsupport::TempDir runtime;
  env["XDG_RUNTIME_DIR"] = runtime.path();
  options.environment = env;
  const TaskResult result =
      run_task({"dbus-run-session", "--", "/usr/bin/python3", TAMSEL_PIE_ATSPI_CHECK, TAMSEL_PIE_ACCESSIBILITY_PROBE},
               options);
  const std::string log = uitest::artefactFolder() + "/atspi.txt";
  std::ofstream(log) << result.output << "\n--- stderr ---\n" << result.error;
  uitest::recordArtefact(log);
  EXPECT_TRUE(result.succeeded()) << result.output << "\n" << result.error;
  EXPECT_NE(result.output.find("names Disk 0,Disk 1,Disk 2"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("increased"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("set\n"), std::string::npos) << result.output;
}

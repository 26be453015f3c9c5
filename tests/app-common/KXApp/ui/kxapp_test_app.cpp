// This test program's application is a KXApplication.
#include <memory>

#include "app-common/KXApp/ui/KXApplication.h"
#include "tests/support/ui/gui_test.h"

namespace {
[[maybe_unused]] const bool g_maker = [] {
  uitest::setApplicationMaker(
      [](int &argc, char **argv) -> std::unique_ptr<UiApplication> { return std::make_unique<KXApplication>(argc, argv); });
  return true;
}();
} // namespace

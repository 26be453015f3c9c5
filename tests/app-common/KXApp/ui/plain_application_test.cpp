// In a program whose application is a plain UiApplication the safe
// operations fail through the assertion handler, naming the source file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app-common/KXApp/KXApplication.h"
#include "app-common/KXApp/KXThreadProxy.h"
#include "app-common/KXApp/ui/KXApplication.h"
#include "platform/foundation/assertion.h"
#include "tests/app-common/KXApp/ui/proxy_target.h"
#include "tests/support/ui/gui_test.h"

namespace {

using ::testing::HasSubstr;

class PlainApplicationTest : public uitest::GuiTest {};

TEST_F(PlainApplicationTest, SafeOperationsAreNotSupported) {
  ASSERT_NE(UiApplication::instance(), nullptr);
  ASSERT_EQ(KXApplication::instance(), nullptr);
  auto journal = std::make_shared<kxapptest::Journal>();
  auto target = std::make_shared<kxapptest::Target>(journal);
  const struct {
    const char *name;
    std::function<void()> post;
  } posts[] = {
      {"on the main thread", [&] { safelyPerformOnMainThread(target, [] {}); }},
      {"after a delay", [&] { safelyPerformAfterDelay(target, [] {}, 1.0); }},
      {"through a safe proxy", [&] { safeMainThreadProxy(target).invoke(&kxapptest::Target::note, std::string("x")); }},
  };
  for (const auto &p : posts) {
    SCOPED_TRACE(p.name);
    try {
      p.post();
      ADD_FAILURE() << "no assertion";
    } catch (const AssertionFailure &failure) {
      EXPECT_THAT(failure.what(), HasSubstr("safelyPerformSelectorOnMainThread not supported"));
      EXPECT_THAT(failure.what(), HasSubstr("app-common/KXApp/KXApplication:"));
    }
  }
  EXPECT_TRUE(uitest::spinRunLoopOnce());
  advanceClock(2);
  EXPECT_EQ(journal->size(), 0u);
}

} // namespace

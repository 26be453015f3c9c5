#include <gtest/gtest.h>

#include "platform/foundation/log.h"

TEST(Log, CapturesNestInnermostFirst) {
  LogCapture outer;
  log_printf("outer %d", 1);
  {
    LogCapture inner;
    log_printf("inner %s\n", "two");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"inner two"});
  }
  log_line("outer again");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"outer 1", "outer again"}));
}

TEST(Log, LongLinesAreNotCut) {
  LogCapture cap;
  std::string big(5000, 'x');
  log_printf("%s", big.c_str());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], big);
}

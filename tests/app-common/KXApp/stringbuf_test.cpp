#include "app-common/KXApp/utils.h"

#include <cstring>

#include <gtest/gtest.h>

TEST(KXAppStringBuf, AllocateDuplicateAndGrowExactly) {
  char *buffer = stringbuf_alloc(4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(stringbuf_capacity(buffer), 4u);
  EXPECT_STREQ(buffer, "");
  buffer = stringbuf_append(buffer, "abcd");
  EXPECT_EQ(stringbuf_capacity(buffer), 4u);
  buffer = stringbuf_append(buffer, "efg");
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(stringbuf_capacity(buffer), 7u);
  buffer = stringbuf_expand(buffer, 100);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(stringbuf_capacity(buffer), 100u);
  stringbuf_free(buffer);

  char *dup = stringbuf_dup("hello");
  EXPECT_EQ(stringbuf_capacity(dup), 5u);
  EXPECT_STREQ(dup, "hello");
  stringbuf_free(dup);
}

TEST(KXAppStringBuf, AppendPathComponent) {
  struct Case {
    const char *start, *component, *result;
  } cases[] = {{"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"", "b", "/b"}, {"a", "/b", "a/b"}, {"/", "", "/"}};
  for (const auto &c : cases) {
    char *buffer = stringbuf_dup(c.start);
    buffer = stringbuf_append_path_component(buffer, c.component);
    EXPECT_STREQ(buffer, c.result) << c.start << " + " << c.component;
    stringbuf_free(buffer);
  }
}

TEST(KXAppStringBufDeathTest, DamagedGuardEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char *buffer = stringbuf_dup("full");
        buffer[5] = 'X'; // the first byte of the trailing guard
        stringbuf_free(buffer);
      },
      "check_guards");
  EXPECT_DEATH(
      {
        char *buffer = stringbuf_dup("x");
        buffer[-1] = 'b'; // the leading guard
        stringbuf_capacity(buffer);
      },
      "buf->guard\\[0\\] == 's'");
}

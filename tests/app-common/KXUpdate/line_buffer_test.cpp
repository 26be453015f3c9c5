// The line buffer, the scoped prefix map and the stack.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app-common/KXUpdate/KXLineBuffer.h"
#include "app-common/KXUpdate/KXScopedMap.h"
#include "app-common/KXUpdate/KXStack.h"

namespace {

TEST(KXLineBuffer, LinesAsTheyArrive) {
  KXLineBuffer buffer;
  buffer.appendData("ab\r\ncd");
  // Only the LF ends a line and is removed; a CR before it stays in the line.
  EXPECT_EQ(buffer.nextLine(), std::optional<std::string>("ab\r"));
  EXPECT_EQ(buffer.nextLine(), std::nullopt);
  // Asking again for an unfinished line neither returns nor loses "cd", which the next appends
  // complete.
  EXPECT_EQ(buffer.nextLine(), std::nullopt);
  buffer.appendBytes("ef", 2);
  EXPECT_EQ(buffer.nextLine(), std::nullopt);
  buffer.appendData("\n\ng");
  EXPECT_EQ(buffer.nextLine(), std::optional<std::string>("cdef"));
  // An empty line is an empty string, distinct from nullopt, which means that no full line has
  // arrived.
  EXPECT_EQ(buffer.nextLine(), std::optional<std::string>(""));
  EXPECT_EQ(buffer.nextLine(), std::nullopt);
  buffer.appendData("\n");
  EXPECT_EQ(buffer.nextLine(), std::optional<std::string>("g"));
}

TEST(KXLineBuffer, ManyLinesThroughCompaction) {
  KXLineBuffer buffer;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    buffer.appendData("line " + std::to_string(i) + "\n");
    if (i % 3 == 0)
      for (int j = i - 2; j <= i; ++j)
        if (j >= 0) {
          ASSERT_EQ(buffer.nextLine(), std::optional<std::string>("line " + std::to_string(j)));
        }
  }
  EXPECT_EQ(buffer.nextLine(), std::optional<std::string>("line 4999"));
  EXPECT_EQ(buffer.nextLine(), std::nullopt);
}

TEST(KXScopedMap, InnermostBindingWins) {
  KXScopedMap map;
  EXPECT_EQ(map.objectForKey("a"), std::nullopt);
  map.setObject(std::string("outer"), "a");
  map.pushScope();
  EXPECT_EQ(map.objectForKey("a"), std::optional<std::string>("outer"));
  map.setObject(std::string("inner"), "a");
  EXPECT_EQ(map.objectForKey("a"), std::optional<std::string>("inner"));
  // A key bound to no value is still an entry, listed as (none) in the description.
  map.setObject(std::nullopt, "b");
  // Removes the binding of the innermost scope only, so the outer one shows again.
  map.removeObjectForKey("a");
  EXPECT_EQ(map.objectForKey("a"), std::optional<std::string>("outer"));
  // Scopes are listed from the innermost outwards, and number 0 is the outermost.
  EXPECT_EQ(map.description(), "1: { b = (none); }\n0: { a = outer; }\n");
  map.popScope();
  map.popScope(); // the last scope: one empty scope is left
  EXPECT_EQ(map.scopeCount(), 1u);
  EXPECT_EQ(map.objectForKey("a"), std::nullopt);
  map.setObject(std::string("x"), "a");
  map.pushScope();
  // Also clears the scope that remains: "x" was set there before the push and is gone afterwards.
  map.popAllScopes();
  EXPECT_EQ(map.scopeCount(), 1u);
  EXPECT_EQ(map.objectForKey("a"), std::nullopt);
}

TEST(KXStack, EmptyStackAnswersNone) {
  KXStack<std::shared_ptr<int>> stack(4);
  // An empty stack answers with an empty shared_ptr, so callers must test the result before they
  // dereference it.
  EXPECT_EQ(stack.pop(), nullptr);
  EXPECT_EQ(stack.top(), nullptr);
  stack.push(std::make_shared<int>(1));
  stack.push(std::make_shared<int>(2));
  EXPECT_EQ(stack.depth(), 2u);
  EXPECT_EQ(*stack.top(), 2);
  EXPECT_EQ(*stack.pop(), 2);
  EXPECT_EQ(*stack.pop(), 1);
  EXPECT_EQ(stack.pop(), nullptr);
  stack.push(std::make_shared<int>(3));
  stack.removeAllObjects();
  EXPECT_EQ(stack.depth(), 0u);
}

} // namespace

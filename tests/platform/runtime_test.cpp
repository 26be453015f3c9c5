// The object runtime: type ids from 1, zero-filled bodies, retain and
// release, finalize on the last release and survival when retained again.
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace {

int g_finalized = 0;
void *g_keep = nullptr;

void finalize_counting(void *) {
  ++g_finalized;
}

void finalize_keeping(void *object) {
  ++g_finalized;
  if (!g_keep)
    g_keep = rt_retain(object);
}

TEST(CoreRuntime, RegistrationAndInstances) {
  static rt_class a{.class_name = "a", .finalize = finalize_counting};
  static rt_class b{.class_name = "b"};
  rt_type_id ta = rt_register_class(&a);
  rt_type_id tb = rt_register_class(&b);
  EXPECT_GE(ta, 1u);
  EXPECT_EQ(tb, ta + 1);
  EXPECT_EQ(rt_class_for_type(ta), &a);
  EXPECT_EQ(rt_class_for_type(0), nullptr);
  EXPECT_EQ(rt_create_instance(tb + 1000, 8), nullptr);
  EXPECT_EQ(errno, EINVAL);

  auto *object = static_cast<uint64_t *>(rt_create_instance(ta, 64));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(rt_get_type_id(object), ta);
  EXPECT_EQ(rt_class_of(object), &a);
  EXPECT_EQ(rt_get_retain_count(object), 1u);
  for (int i = 2; i < 10; ++i)
    EXPECT_EQ(object[i], 0u);
  g_finalized = 0;
  rt_retain(object);
  rt_release(object);
  EXPECT_EQ(g_finalized, 0);
  errno = ERANGE;
  rt_release(object);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(g_finalized, 1);
  rt_release(nullptr);
}

TEST(CoreRuntime, RetainedDuringFinalizeSurvives) {
  static rt_class k{.class_name = "keeper", .finalize = finalize_keeping};
  rt_type_id t = rt_register_class(&k);
  void *object = rt_create_instance(t, 16);
  g_finalized = 0;
  g_keep = nullptr;
  rt_release(object);
  EXPECT_EQ(g_finalized, 1);
  ASSERT_EQ(g_keep, object);
  EXPECT_EQ(rt_get_retain_count(object), 1u);
  rt_release(object);   // g_keep stays set: now it goes
  EXPECT_EQ(g_finalized, 2);
}

// A class with a table of live objects: a finder retains what it finds, and
// finalize leaves an object alone while someone holds it.  Here the finder
// comes and goes while finalize runs, as another thread could.
int g_real_finalizations = 0;
int g_bailed = 0;

void finalize_beside_a_finder(void *object) {
  bool finder_comes = g_bailed == 0;
  if (finder_comes)
    rt_retain(object);   // found in the table
  bool held_elsewhere = rt_get_retain_count(object) > 1;
  if (finder_comes)
    rt_release(object);  // the finder is done with it
  if (held_elsewhere) {
    ++g_bailed;
    return;
  }
  ++g_real_finalizations;
}

TEST(CoreRuntime, FinalizeThatLeftTheObjectAloneRunsAgainWhenTheOtherReferenceGoes) {
  static rt_class f{.class_name = "tabled", .finalize = finalize_beside_a_finder};
  rt_type_id t = rt_register_class(&f);
  void *object = rt_create_instance(t, 16);
  g_real_finalizations = 0;
  g_bailed = 0;
  rt_release(object);
  EXPECT_EQ(g_bailed, 1);
  EXPECT_EQ(g_real_finalizations, 1);   // not freed unfinalized
}

TEST(CoreRuntime, ConcurrentRetainReleaseFinalizesOnce) {
  static rt_class c{.class_name = "shared", .finalize = finalize_counting};
  rt_type_id t = rt_register_class(&c);
  g_finalized = 0;
  void *object = rt_create_instance(t, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([object] {
      for (int j = 0; j < 10000; ++j) {
        rt_retain(object);
        rt_release(object);
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(g_finalized, 0);
  rt_release(object);
  EXPECT_EQ(g_finalized, 1);
}

} // namespace

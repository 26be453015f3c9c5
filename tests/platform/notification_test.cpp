#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/notification.h"

namespace {
struct Disk {
  std::string name;
};
struct Other {};
} // namespace

TEST(Notification, DeliversToMatchingObserversOnThePostingThread) {
  NotificationCenter center;
  Disk d1{"disk1"}, d2{"disk2"};
  std::vector<std::string> seen;
  std::thread::id deliveredOn;
  center.addObserver(nullptr, "KXDiskDisappeared", &d1, [&](const Notification &n) {
    seen.push_back("d1-only " + n.objectAs<Disk>()->name);
  });
  center.addObserver(nullptr, "KXDiskDisappeared", nullptr, [&](const Notification &n) {
    seen.push_back("any-disk " + n.objectAs<Disk>()->name);
    deliveredOn = std::this_thread::get_id();
  });
  center.addObserver(nullptr, "", nullptr, [&](const Notification &n) { seen.push_back("all " + n.name()); });

  std::thread poster([&] { center.post("KXDiskDisappeared", &d2); });
  std::thread::id posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(deliveredOn, posterId);
  EXPECT_EQ(seen, (std::vector<std::string>{"any-disk disk2", "all KXDiskDisappeared"}));

  seen.clear();
  center.post("KXDiskDisappeared", &d1);
  center.post(Notification("Other"));
  EXPECT_EQ(seen, (std::vector<std::string>{"d1-only disk1", "any-disk disk1", "all KXDiskDisappeared",
                                            "all Other"}));
}

TEST(Notification, ObserverRemovedDuringDeliveryIsNotCalled) {
  NotificationCenter center;
  std::vector<std::string> calls;
  NotificationCenter::Token b = 0, a = 0;
  a = center.addObserver(nullptr, "N", nullptr, [&](const Notification &) {
    calls.push_back("a");
    center.removeObserver(b); // b comes after a in this very delivery
    center.removeObserver(a); // and a removes itself
  });
  b = center.addObserver(nullptr, "N", nullptr, [&](const Notification &) { calls.push_back("b"); });
  center.addObserver(nullptr, "N", nullptr, [&](const Notification &) { calls.push_back("c"); });

  center.post("N");
  center.post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c", "c"}));
}

TEST(Notification, NoLockIsHeldWhileDelivering) {
  NotificationCenter center;
  int inner = 0, fromThread = 0;
  center.addObserver(nullptr, "outer", nullptr, [&](const Notification &) {
    // Re-entering the center on this thread and from another one must not
    // wait for the delivery in progress.
    center.post("inner");
    std::thread t([&] {
      auto tok = center.addObserver(nullptr, "late", nullptr, [&](const Notification &) { fromThread++; });
      center.post("late");
      center.removeObserver(tok);
    });
    t.join();
  });
  center.addObserver(nullptr, "inner", nullptr, [&](const Notification &) { inner++; });
  center.post("outer");
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(fromThread, 1);
}

TEST(Notification, RemovingAnObserverDropsAllItsRegistrations) {
  NotificationCenter center;
  int owner1 = 0, owner2 = 0;
  Other o1, o2;
  const void *obs1 = &owner1, *obs2 = &owner2;
  center.addObserver(obs1, "A", nullptr, [&](const Notification &) { owner1++; });
  center.addObserver(obs1, "B", nullptr, [&](const Notification &) { owner1++; });
  center.addObserver(obs2, "A", &o1, [&](const Notification &) { owner2++; });
  center.addObserver(obs2, "A", &o2, [&](const Notification &) { owner2 += 10; });

  center.removeObserver(obs2, "A", &o1);
  center.post("A", &o1);
  center.post("A", &o2);
  EXPECT_EQ(owner1, 2);
  EXPECT_EQ(owner2, 10);

  center.removeObserver(obs1);
  center.post("A");
  center.post("B");
  EXPECT_EQ(owner1, 2);

  {
    ScopedObservation scoped(center, center.addObserver(nullptr, "C", nullptr, [&](const Notification &) { owner1++; }));
    center.post("C");
  }
  center.post("C");
  EXPECT_EQ(owner1, 3);
}

TEST(Notification, TypedObjectAndUserInfo) {
  auto disk = std::make_shared<Disk>(Disk{"disk3"});
  std::weak_ptr<Disk> weak = disk;
  std::shared_ptr<Disk> kept;
  NotificationCenter center;
  center.addObserver(nullptr, "N", nullptr, [&](const Notification &n) {
    EXPECT_EQ(n.objectAs<Other>(), nullptr) << "another type is not handed out";
    EXPECT_EQ(n.objectAs<Disk>(), disk.get());
    kept = n.sharedObjectAs<Disk>();
    ASSERT_NE(n.userInfoValue<std::string>("why"), nullptr);
    EXPECT_EQ(*n.userInfoValue<std::string>("why"), "ejected");
    EXPECT_EQ(n.userInfoValue<int>("why"), nullptr);
    EXPECT_EQ(n.userInfoValue<std::string>("missing"), nullptr);
  });
  center.post("N", disk, NotificationUserInfo{{"why", std::string("ejected")}});
  disk.reset();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "disk3");
  kept.reset();
  EXPECT_TRUE(weak.expired());
}

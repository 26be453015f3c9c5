// The Disk Arbitration layer on the simulated backend: the singleton, the
// thread and its lock protocol, the registry, proxies, approvals, requests
// and look-ups.
#include <pthread.h>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
using diskarb::RequestKind;
using D = KXDiskArbitrationDelegate;

namespace {

std::string threadName(pthread_t thread) {
  char name[32] = {};
  pthread_getname_np(thread, name, sizeof name);
  return name;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation

TEST(DiskArbitrationCreation, UnreachableServicePublishesNothingAndLaterSucceeds) {
  Watchdog watchdog;
  auto sim = std::make_shared<diskarb::SimulatedBackend>();
  sim->setStartFails(true);
  KXDiskArbitration::installBackend(sim);
  try {
    KXDiskArbitration::init();
    FAIL() << "no exception";
  } catch (const KXDiskArbitrationException &e) {
    EXPECT_EQ(e.name(), "diskArbitrationNotAvailable");
    EXPECT_EQ(e.reason(), "Unable to connect to Disk Arbitration");
  }
  EXPECT_EQ(KXDiskArbitration::instanceIfExists(), nullptr);
  EXPECT_EQ(KXDiskArbitration::diskFromBSDNameOfInstance("sda"), nullptr);

  sim->setStartFails(false);
  auto proxy = KXDiskArbitration::init();
  ASSERT_NE(proxy, nullptr);
  EXPECT_NE(KXDiskArbitration::instanceIfExists(), nullptr);
}

TEST_F(DiskArbitrationTest, TwoInitsGiveTwoProxiesAndOneSingleton) {
  auto second = KXDiskArbitration::init();
  EXPECT_NE(proxy, second);
  EXPECT_EQ(KXDiskArbitration::instance(), arbitration);
  auto third = KXDiskArbitration::delegateProxy();
  auto list = arbitration->proxies();
  for (const auto &p : {proxy, second, third})
    EXPECT_NE(std::find(list.begin(), list.end(), p), list.end());

  list.clear();
  third.reset();
  EXPECT_EQ(arbitration->proxies().size(), 2u);

  EXPECT_EQ(arbitration->delegate(), nullptr);
  try {
    arbitration->setDelegate(std::make_shared<Recorder>());
    FAIL() << "no failure";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("KXDiskArbitration delegation should only occur via a proxy"),
              std::string::npos);
  }
}

TEST_F(DiskArbitrationTest, ThreadIsNamedAndEndsWithTheService) {
  // The thread's name, read from inside it.
  std::mutex m;
  std::condition_variable cv;
  std::string name;
  arbitration->performOnDiskArbitrationThread([&] {
    std::lock_guard<std::mutex> lock(m);
    name = threadName(pthread_self());
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return !name.empty(); });
  }
  EXPECT_EQ(name, "Disk Arbitrat");
  EXPECT_FALSE(arbitration->isThread());

  LogCapture log;
  auto recorder = delegateOn(proxy);
  sim->terminate();
  sim->waitIdle();
  // The log line comes after the loop returns: wait for it.
  for (int i = 0; i < 10000 && !log.contains("Disk Arbitration thread terminated!"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(log.contains("Disk Arbitration thread terminated!"));
  sim->appear("sdz");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder->count("appeared"), 0) << "nothing is delivered after the end";
}

// ---------------------------------------------------------------------------
// Where client code runs, and whether the global lock is held then

TEST_F(DiskArbitrationTest, LockTable) {
  auto recorder = delegateOn(proxy);
  ScopedObservation observation(NotificationCenter::defaultCenter(),
                                NotificationCenter::defaultCenter().addObserver(
                                    nullptr, KXDiskDisappeared, nullptr, [&](const Notification &n) {
                                      recorder->record("KXDiskDisappeared", n.sharedObjectAs<KXDisk>());
                                    }));

  sim->appear("sdb");
  sim->waitIdle();
  sim->change("sdb", {{diskarb::kDescriptionVolumeNameKey, "DATA"}});
  sim->waitIdle();
  auto disk = daDisk("sdb");
  ASSERT_NE(disk, nullptr);
  disk->mountWithCallback(recorder);
  sim->waitIdle();
  disk->unmountWithCallback(recorder);
  sim->waitIdle();
  disk->rename("NEW", recorder);
  sim->waitIdle();
  disk->claimWithCallback(recorder);
  sim->waitIdle();
  sim->otherResult(sim->requestFromOtherProcess(RequestKind::Claim, "sdb"));
  sim->waitIdle();
  disk->ejectWithCallback(recorder);
  sim->waitIdle();

  // The replay of a new delegate, on this thread.
  auto other = KXDiskArbitration::init();
  auto replayed = std::make_shared<Recorder>(D::kAnswersDiskAppeared);
  replayed->proxy = other;
  other->setDelegate(replayed);
  ASSERT_EQ(replayed->count("appeared"), 1);
  auto replay = replayed->calls().front();
  EXPECT_FALSE(replay.onThread);
  EXPECT_FALSE(replay.lockHeld);
  EXPECT_TRUE(replay.proxyLockHeld);

  sim->disappear("sdb");
  sim->waitIdle();

  struct Row {
    const char *what;
    bool lockHeld;
  };
  const Row rows[] = {
      {"appeared", false},      {"disappeared", false},  {"changed", false},   {"KXDiskDisappeared", false},
      {"should mount", false},  {"should unmount", false}, {"should eject", false}, {"might eject", false},
      {"mount ok", true},       {"unmount ok", true},    {"eject ok", true},   {"rename ok", true},
      {"claim ok", false},      {"should release", false},
  };
  for (const Row &row : rows) {
    auto calls = recorder->callsOf(row.what);
    ASSERT_FALSE(calls.empty()) << row.what;
    for (const Call &call : calls) {
      EXPECT_TRUE(call.onThread) << row.what;
      EXPECT_EQ(call.lockHeld, row.lockHeld) << row.what;
      EXPECT_EQ(call.disk, "sdb") << row.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Registry

TEST_F(DiskArbitrationTest, AppearedChangedDisappeared) {
  auto recorder = delegateOn(proxy);
  std::vector<std::string> order;
  std::mutex orderMutex;
  KXDiskRef notified;
  ScopedObservation observation(NotificationCenter::defaultCenter(),
                                NotificationCenter::defaultCenter().addObserver(
                                    nullptr, KXDiskDisappeared, nullptr, [&](const Notification &n) {
                                      std::lock_guard<std::mutex> lock(orderMutex);
                                      notified = n.sharedObjectAs<KXDisk>();
                                      order.push_back(std::to_string(recorder->count("disappeared")));
                                    }));
  EXPECT_FALSE(arbitration->visibleDisks().has_value()) << "no disk was ever visible";

  sim->appear("sdb", {}, {{diskarb::kDescriptionMediaNameKey, "Disk"}, {diskarb::kDescriptionMediaSizeKey, 10000}});
  sim->appear("sdb1", "sdb", {}, 8, 17);
  sim->waitIdle();
  ASSERT_EQ(recorder->count("appeared"), 2);
  auto whole = daDisk("sdb");
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(whole->managed());
  EXPECT_TRUE(whole->visible());
  EXPECT_EQ(whole, arbitration->diskFromBSDName("/dev/sdb")) << "two look-ups, one object";
  EXPECT_EQ(whole, proxy->diskFromBSDName("sdb"));
  EXPECT_EQ(whole->mediaSize(), 9728u);
  EXPECT_EQ(whole->mediaName(), "Disk");
  EXPECT_TRUE(whole->mediaIsWhole());
  EXPECT_EQ(arbitration->visibleDisks()->size(), 2u);

  // A fresh, unregistered object is equal to the registered one.
  auto fresh = KXDADisk::KXD_diskFromDADiskRef(whole->diskRef());
  EXPECT_TRUE(fresh->isEqual(*whole));
  EXPECT_TRUE(whole->isEqual(*fresh));
  EXPECT_EQ(fresh->hash(), whole->hash());
  EXPECT_FALSE(fresh->managed());
  EXPECT_FALSE(whole->isEqual(*daDisk("sdb1")));
  EXPECT_EQ(whole->copy(), whole);
  EXPECT_NE(whole->description().find(": sdb>"), std::string::npos);

  // Changed: the keys reach the delegates, and the description was flushed.
  sim->change("sdb", {{diskarb::kDescriptionVolumeNameKey, "DATA"}, {diskarb::kDescriptionMediaNameKey, "Other"}});
  sim->waitIdle();
  auto changed = recorder->callsOf("changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].keys, (std::vector<std::string>{diskarb::kDescriptionMediaNameKey,
                                                       diskarb::kDescriptionVolumeNameKey}));
  EXPECT_EQ(whole->mediaName(), "Other");

  // Disappeared: hidden, unregistered, delegates first, then the notification.
  sim->disappear("sdb");
  sim->waitIdle();
  EXPECT_FALSE(whole->visible());
  EXPECT_FALSE(whole->managed());
  EXPECT_FALSE(whole->properties().has_value()) << "flushed, and the service has no description any more";
  EXPECT_EQ(order, (std::vector<std::string>{"1"}));
  EXPECT_EQ(notified, whole);
  EXPECT_EQ(arbitration->visibleDisks()->size(), 1u);
  EXPECT_EQ(arbitration->diskFromBSDName("sdb"), nullptr);

  // The name again: a new disk, a new object.
  sim->appear("sdb");
  sim->waitIdle();
  auto again = daDisk("sdb");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, whole);
  EXPECT_FALSE(again->isEqual(*whole)) << "another sequence number";
}

TEST_F(DiskArbitrationTest, UnregisteredObjectsLeaveTheRegistryWhenTheyGo) {
  sim->appear("sdc");
  sim->waitIdle();
  auto ref = sim->refForName("sdc");
  // A disk nobody holds any more is destroyed; the next look-up makes a
  // new object and gets the same description.
  arbitration->managedDisk(KXDADisk::KXD_diskFromDADiskRef(*ref), false);
  sim->disappear("sdc");
  sim->waitIdle();
  std::weak_ptr<KXDisk> weak;
  {
    auto stray = arbitration->diskFromDADiskRef(*ref); // gone from the service, registered anew
    ASSERT_NE(stray, nullptr);
    weak = stray;
  }
  EXPECT_TRUE(weak.expired());
  auto again = arbitration->diskFromDADiskRef(*ref);
  EXPECT_TRUE(std::dynamic_pointer_cast<KXManagedDisk>(again)->managed());
}

TEST_F(DiskArbitrationTest, DuplicateStrayAndVanishingEvents) {
  auto recorder = delegateOn(proxy);
  auto ref = sim->appear("sdd");
  diskarb::Event duplicate;
  duplicate.kind = diskarb::Event::Kind::Appeared;
  duplicate.disk = ref;
  sim->postEvent(duplicate);
  sim->waitIdle();
  EXPECT_EQ(recorder->count("appeared"), 2);
  EXPECT_EQ(arbitration->visibleDisks()->size(), 1u) << "one object, visible once";

  // Events for disks the service does not know.
  diskarb::Event stray;
  stray.kind = diskarb::Event::Kind::Disappeared;
  stray.disk = diskarb::DiskRef{"sdq", "sdq", 999};
  sim->postEvent(stray);
  stray.kind = diskarb::Event::Kind::Changed;
  stray.keys = {diskarb::kDescriptionVolumeNameKey};
  sim->postEvent(stray);
  stray.kind = diskarb::Event::Kind::Completion;
  stray.token = 12345;
  sim->postEvent(stray);
  sim->waitIdle();
  EXPECT_EQ(recorder->count("disappeared"), 1);
  EXPECT_EQ(recorder->count("changed"), 1);
  EXPECT_EQ(arbitration->visibleDisks()->size(), 1u);

  // A description that vanished between the event and the look-up.
  {
    // Held, the lock keeps the thread from handling the event in between.
    KXDiskArbitration::GlobalLockGuard held(*arbitration);
    sim->appear("sde", {}, {{diskarb::kDescriptionMediaSizeKey, 4096}});
    sim->setDescription("sde", std::nullopt);
  }
  sim->waitIdle();
  auto appeared = recorder->callsOf("appeared");
  ASSERT_EQ(appeared.back().disk, "sde");
  EXPECT_FALSE(appeared.back().properties.has_value());
  auto disk = daDisk("sde");
  EXPECT_EQ(disk->mediaSize(), 0u);
  EXPECT_EQ(disk->mediaBlockSize(), 512u);
  EXPECT_FALSE(disk->mediaIsEjectable());
}

// ---------------------------------------------------------------------------
// Look-ups

TEST_F(DiskArbitrationTest, LookUps) {
  sim->appear("sdf", {}, {}, 8, 80);
  sim->appear("sdf1", "sdf", {}, 8, 81);
  sim->waitIdle();
  LogCapture log;

  const int before = sim->nameLookups();
  EXPECT_EQ(arbitration->diskFromBSDName(""), nullptr);
  EXPECT_EQ(sim->nameLookups(), before) << "an empty name is not asked for";
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(arbitration->diskFromBSDName("sdx"), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Could not get disk reference for sdx"}));
  log.clear();
  EXPECT_EQ(arbitration->diskFromBSDNameInUTF8String("sdx"), nullptr);
  EXPECT_EQ(arbitration->diskFromBSDNameInUTF8String(nullptr), nullptr);
  EXPECT_TRUE(log.lines().empty()) << "the UTF-8 form does not log";

  auto slice = arbitration->diskFromBSDName("sdf1");
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(arbitration->diskFromBSDNameInUTF8String("/dev/sdf1"), slice);
  EXPECT_EQ(arbitration->diskFromIOMedia(diskarb::deviceNumber(8, 81)), slice);
  EXPECT_EQ(proxy->diskFromIOMedia(diskarb::deviceNumber(8, 81)), slice);
  EXPECT_EQ(proxy->diskFromBSDNameInUTF8String("sdf1"), slice);
  EXPECT_EQ(KXDiskArbitration::diskFromBSDNameOfInstance("sdf1"), slice);
  EXPECT_EQ(arbitration->diskFromIOMedia(diskarb::deviceNumber(8, 99)), nullptr);
  EXPECT_FALSE(slice->mediaIsWhole());
}

// ---------------------------------------------------------------------------
// Proxies

TEST_F(DiskArbitrationTest, ReplayOfPresentDisks) {
  for (const char *name : {"sdg", "sdh", "sdi"})
    sim->appear(name);
  sim->waitIdle();

  auto recorder = delegateOn(proxy); // replays before it returns
  auto replays = recorder->callsOf("appeared");
  ASSERT_EQ(replays.size(), 3u);
  std::set<std::string> names;
  for (const Call &call : replays) {
    names.insert(call.disk);
    EXPECT_FALSE(call.onThread);
  }
  EXPECT_EQ(names, (std::set<std::string>{"sdg", "sdh", "sdi"}));

  auto silent = std::make_shared<Recorder>(D::kAnswersDiskDisappeared);
  auto other = KXDiskArbitration::init();
  other->setDelegate(silent);
  EXPECT_EQ(silent->count("appeared"), 0) << "a delegate that does not answer gets no replay";
  EXPECT_EQ(other->delegate(), silent);

  // A nil delegate stops the messages.
  proxy->setDelegate(nullptr);
  EXPECT_EQ(proxy->delegate(), nullptr);
  sim->disappear("sdg");
  sim->waitIdle();
  EXPECT_EQ(recorder->count("disappeared"), 0);
  EXPECT_EQ(silent->count("disappeared"), 1);
}

TEST_F(DiskArbitrationTest, DiskArrivingDuringReplayMayComeTwice) {
  // An earlier proxy's delegate holds the thread inside the announcement of
  // sdk, after sdk became visible; a delegate set meanwhile on a later proxy
  // gets sdk from its replay and once more from the thread.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false;
  auto holder = std::make_shared<Recorder>(D::kAnswersDiskAppeared);
  holder->onAppeared = [&](const KXDiskRef &) {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  proxy->setDelegate(holder);
  auto later = KXDiskArbitration::init();

  sim->appear("sdk");
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  auto newcomer = delegateOn(later);
  EXPECT_EQ(newcomer->count("appeared"), 1) << "the replay";
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  sim->waitIdle();
  EXPECT_EQ(newcomer->count("appeared"), 2) << "and the thread's announcement";
}

// ---------------------------------------------------------------------------
// Approvals

TEST_F(DiskArbitrationTest, ApprovalRegistrationsFollowDelegates) {
  using diskarb::ApprovalKind;
  struct Case {
    unsigned answer;
    ApprovalKind kind;
  };
  for (const Case &c : {Case{D::kAnswersShouldMount, ApprovalKind::Mount},
                        Case{D::kAnswersShouldUnmount, ApprovalKind::Unmount},
                        Case{D::kAnswersShouldEject, ApprovalKind::Eject}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto first = std::make_shared<Recorder>(c.answer);
    auto second = std::make_shared<Recorder>(c.answer);
    auto neither = std::make_shared<Recorder>(D::kAnswersDiskAppeared | D::kAnswersMightEject);
    auto a = KXDiskArbitration::init();
    auto b = KXDiskArbitration::init();
    a->setDelegate(neither);
    EXPECT_FALSE(sim->approvalRegistered(c.kind));
    a->setDelegate(first);
    EXPECT_TRUE(sim->approvalRegistered(c.kind));
    a->setDelegate(nullptr);
    EXPECT_FALSE(sim->approvalRegistered(c.kind)) << "cleared";
    a->setDelegate(first);
    b->setDelegate(second);
    a.reset();
    EXPECT_TRUE(sim->approvalRegistered(c.kind)) << "another delegate still answers";
    b.reset();
    EXPECT_FALSE(sim->approvalRegistered(c.kind)) << "proxy dropped";
  }
}

TEST_F(DiskArbitrationTest, FirstRefusalDecides) {
  sim->appear("sdl");
  sim->waitIdle();
  auto second = KXDiskArbitration::init();
  auto refuser = delegateOn(proxy, D::kAnswersShouldEject | D::kAnswersMightEject);
  refuser->approves = false;
  refuser->refusal = "in use by the editor";
  auto later = delegateOn(second, D::kAnswersShouldEject | D::kAnswersMightEject);

  auto other = sim->otherResult(sim->requestFromOtherProcess(RequestKind::Eject, "sdl"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, kDAReturnError);
  EXPECT_EQ(other->status, static_cast<int32_t>(0xF8DA0001));
  EXPECT_EQ(other->text, std::optional<std::string>("in use by the editor"));
  EXPECT_EQ(refuser->count("should eject"), 1);
  EXPECT_EQ(later->count("should eject"), 0) << "later delegates are not asked";
  EXPECT_EQ(refuser->count("might eject") + later->count("might eject"), 0);

  // Our own eject is refused the same way.
  auto result = std::make_shared<Recorder>(0);
  daDisk("sdl")->ejectWithCallback(result);
  sim->waitIdle();
  auto failed = result->callsOf("eject failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, kDAReturnError);
  EXPECT_EQ(failed[0].reason, std::optional<std::string>("in use by the editor"));

  // All say yes: every delegate hears that the disk might be ejected.
  refuser->approves = true;
  EXPECT_FALSE(sim->otherResult(sim->requestFromOtherProcess(RequestKind::Eject, "sdl")).has_value());
  sim->waitIdle();
  EXPECT_EQ(refuser->count("might eject"), 1);
  EXPECT_EQ(later->count("might eject"), 1);
  EXPECT_EQ(later->count("should eject"), 1);

  // Mount and unmount refusals carry the reason too; a refusal without one
  // has none.
  auto mounter = delegateOn(second, D::kAnswersShouldMount | D::kAnswersShouldUnmount);
  mounter->approves = false;
  mounter->refusal.reset();
  for (RequestKind kind : {RequestKind::Mount, RequestKind::Unmount}) {
    auto refused = sim->otherResult(sim->requestFromOtherProcess(kind, "sdl"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, kDAReturnError);
    EXPECT_FALSE(refused->text.has_value());
  }
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(DiskArbitrationTest, RequestsAnswerOnTheThreadAfterAFlush) {
  sim->appear("sdm", {}, {{diskarb::kDescriptionVolumeNameKey, "OLD"}});
  sim->waitIdle();
  auto disk = daDisk("sdm");
  ASSERT_EQ(disk->properties()->at(diskarb::kDescriptionVolumeNameKey), plist::Value("OLD"));

  struct Case {
    RequestKind kind;
    const char *succeeded;
    const char *failed;
    std::function<void(const std::shared_ptr<Recorder> &)> send;
  };
  const Case cases[] = {
      {RequestKind::Mount, "mount ok", "mount failed", [&](auto r) { disk->mountWithCallback(r); }},
      {RequestKind::Unmount, "unmount ok", "unmount failed", [&](auto r) { disk->unmountWithCallback(r); }},
      {RequestKind::Eject, "eject ok", "eject failed", [&](auto r) { disk->ejectWithCallback(r); }},
      {RequestKind::Rename, "rename ok", "rename failed", [&](auto r) { disk->rename("NEW", r); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.succeeded);
    auto recorder = std::make_shared<Recorder>(0);
    // The request returns at once: with the global lock held here, the
    // thread cannot deliver the result yet.
    sim->setDescriptionChangeOnCompletion(c.kind, "sdm", {{diskarb::kDescriptionVolumeNameKey, c.succeeded}});
    arbitration->acquireGlobalLock();
    c.send(recorder);
    EXPECT_TRUE(recorder->calls().empty());
    arbitration->releaseGlobalLock();
    recorder->waitFor(c.succeeded);
    auto ok = recorder->callsOf(c.succeeded);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_TRUE(ok[0].onThread);
    EXPECT_EQ(ok[0].properties->at(diskarb::kDescriptionVolumeNameKey), plist::Value(c.succeeded))
        << "the description was flushed before the callback";

    sim->setOutcome(c.kind, "sdm", {kDAReturnBusy, "busy here", 0.01});
    c.send(recorder);
    recorder->waitFor(c.failed);
    auto failed = recorder->callsOf(c.failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].status, kDAReturnBusy);
    EXPECT_EQ(failed[0].reason, std::optional<std::string>("busy here"));
    sim->setOutcome(c.kind, "sdm", {kDAReturnNotPermitted, std::nullopt, 0});
    c.send(recorder);
    recorder->waitFor(c.failed, 2);
    EXPECT_FALSE(recorder->callsOf(c.failed)[1].reason.has_value());
    sim->setOutcome(c.kind, "sdm", {});
  }

  // Null callback objects are allowed.
  disk->mountWithCallback(nullptr);
  disk->ejectWithCallback(nullptr);
  disk->rename("X", nullptr);
  disk->claimWithCallback(nullptr);
  sim->waitIdle();
  EXPECT_TRUE(disk->claimed());
}

TEST_F(DiskArbitrationTest, Claims) {
  sim->appear("sdn");
  sim->waitIdle();
  auto disk = daDisk("sdn");

  // A failed claim leaves the disk unclaimed; the next claim asks again.
  auto recorder = std::make_shared<Recorder>(0);
  sim->setOutcome(RequestKind::Claim, "sdn", {kDAReturnExclusiveAccess, "held elsewhere", 0});
  disk->claimWithCallback(recorder);
  recorder->waitFor("claim failed");
  EXPECT_FALSE(disk->claimed());
  EXPECT_EQ(recorder->callsOf("claim failed")[0].status, kDAReturnExclusiveAccess);
  sim->setOutcome(RequestKind::Claim, "sdn", {});
  disk->claimWithCallback(recorder);
  recorder->waitFor("claim ok");
  EXPECT_TRUE(disk->claimed());
  EXPECT_EQ(sim->requests(RequestKind::Claim), 2);

  // Claimed: the answer comes at once, on this thread, without asking.
  disk->claimWithCallback(recorder);
  EXPECT_EQ(recorder->count("claim ok"), 2);
  EXPECT_FALSE(recorder->callsOf("claim ok")[1].onThread);
  EXPECT_EQ(sim->requests(RequestKind::Claim), 2);

  // The release question: NO keeps the claim with its reason...
  recorder->releases = false;
  recorder->keepReason = "partitioning";
  auto kept = sim->otherResult(sim->requestFromOtherProcess(RequestKind::Claim, "sdn"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, kDAReturnError);
  EXPECT_EQ(kept->text, std::optional<std::string>("partitioning"));
  EXPECT_TRUE(disk->claimed());
  EXPECT_TRUE(sim->claimedHere("sdn"));

  // ...YES gives it up, and a later claim asks the service again.
  recorder->releases = true;
  EXPECT_FALSE(sim->otherResult(sim->requestFromOtherProcess(RequestKind::Claim, "sdn")).has_value());
  sim->waitIdle();
  EXPECT_EQ(recorder->count("should release"), 2);
  EXPECT_FALSE(sim->claimedHere("sdn"));
  EXPECT_FALSE(disk->claimed());
  disk->claimWithCallback(recorder);
  recorder->waitFor("claim failed", 2);
  EXPECT_EQ(recorder->callsOf("claim failed")[1].status, kDAReturnExclusiveAccess) << "the other process has it";
  EXPECT_EQ(sim->requests(RequestKind::Claim), 3);

  // Unclaim: the service lets go, and the flag goes.
  sim->appear("sdo");
  sim->waitIdle();
  auto second = daDisk("sdo");
  second->claimWithCallback(recorder);
  recorder->waitFor("claim ok", 3);
  EXPECT_TRUE(sim->claimedHere("sdo"));
  second->unclaim();
  EXPECT_FALSE(second->claimed());
  EXPECT_FALSE(sim->claimedHere("sdo"));
}

// A claim callback that does not answer release questions keeps its claim
// without being asked.
TEST_F(DiskArbitrationTest, ClaimWithoutReleaseQuestions) {
  struct PlainClaim : KXDiskClaimCallback {
    std::atomic<int> ok{0};
    void claimSucceededForDisk(const KXDiskRef &) override { ++ok; }
    void claimFailedForDisk(const KXDiskRef &, int32_t, const std::optional<std::string> &) override {}
  };
  sim->appear("sdp");
  sim->waitIdle();
  auto plain = std::make_shared<PlainClaim>();
  daDisk("sdp")->claimWithCallback(plain);
  sim->waitIdle();
  EXPECT_EQ(plain->ok.load(), 1);
  auto other = sim->otherResult(sim->requestFromOtherProcess(RequestKind::Claim, "sdp"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, kDAReturnExclusiveAccess);
  EXPECT_TRUE(daDisk("sdp")->claimed());
}

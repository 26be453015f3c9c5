#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/undo.h"

namespace {

// A queue of numbers whose edits register their inverses, the way an
// operation queue does.
struct Queue {
  std::vector<int> items;
  UndoManager *undo = nullptr;

  void add(int v) {
    undo->registerUndo(this, [this] { removeLast(); });
    items.push_back(v);
  }
  void removeLast() {
    int v = items.back();
    undo->registerUndo(this, [this, v] { add(v); });
    items.pop_back();
  }
};

// Ends the current pass of the main loop (what the event loop does after
// each event).
void endPass() { RunLoop::current().runMode(kRunLoopDefaultMode, 0); }

class UndoTest : public ::testing::Test {
protected:
  ScopedFakeClock clock;
  UndoManager manager;
  Queue q;
  void SetUp() override {
    q.undo = &manager;
    endPass();
  }
  void TearDown() override { endPass(); }
};

} // namespace

TEST_F(UndoTest, UndoBecomesRedo) {
  int didUndo = 0, didRedo = 0;
  auto &center = NotificationCenter::defaultCenter();
  ScopedObservation o1(center, center.addObserver(this, kUndoManagerDidUndoChangeNotification, &manager,
                                                  [&](const Notification &n) {
                                                    EXPECT_EQ(n.objectAs<UndoManager>(), &manager);
                                                    didUndo++;
                                                  }));
  ScopedObservation o2(center, center.addObserver(this, kUndoManagerDidRedoChangeNotification, &manager,
                                                  [&](const Notification &) { didRedo++; }));
  q.add(1);
  endPass();
  q.add(2);
  endPass();
  EXPECT_TRUE(manager.canUndo());
  EXPECT_FALSE(manager.canRedo());

  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1}));
  EXPECT_TRUE(manager.canRedo());
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{}));
  EXPECT_FALSE(manager.canUndo());

  manager.redo();
  EXPECT_EQ(q.items, (std::vector<int>{1}));
  manager.redo();
  EXPECT_EQ(q.items, (std::vector<int>{1, 2}));
  EXPECT_FALSE(manager.canRedo());
  // ... and the redo is undoable again.
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1}));
  EXPECT_EQ(didUndo, 3);
  EXPECT_EQ(didRedo, 2);

  // Nothing to do: nothing happens, nothing is posted.
  manager.redo();
  manager.redo();
  EXPECT_EQ(didRedo, 3);
  EXPECT_EQ(q.items, (std::vector<int>{1, 2}));
}

TEST_F(UndoTest, OnePassOfTheRunLoopIsOneUndoStep) {
  q.add(1);
  q.add(2); // same pass
  endPass();
  q.add(3);
  manager.undo(); // closes the open group of this pass first
  EXPECT_EQ(q.items, (std::vector<int>{1, 2}));
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{}));
  manager.redo();
  EXPECT_EQ(q.items, (std::vector<int>{1, 2}));
}

TEST_F(UndoTest, NewEditClearsRedo) {
  q.add(1);
  endPass();
  manager.undo();
  EXPECT_TRUE(manager.canRedo());
  q.add(5);
  EXPECT_FALSE(manager.canRedo());
}

TEST_F(UndoTest, DisabledRegistrationRecordsNothing) {
  manager.disableUndoRegistration();
  manager.disableUndoRegistration();
  q.add(1);
  manager.enableUndoRegistration();
  EXPECT_FALSE(manager.isUndoRegistrationEnabled());
  q.add(2);
  manager.enableUndoRegistration();
  EXPECT_TRUE(manager.isUndoRegistrationEnabled());
  endPass();
  EXPECT_FALSE(manager.canUndo());
  q.add(3);
  endPass();
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1, 2}));
}

TEST_F(UndoTest, RemoveAllActions) {
  q.add(1);
  endPass();
  q.add(2);
  endPass();
  manager.undo();
  manager.removeAllActions();
  EXPECT_FALSE(manager.canUndo());
  EXPECT_FALSE(manager.canRedo());
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1}));

  Queue other;
  other.undo = &manager;
  q.add(7);
  other.add(8);
  endPass();
  manager.removeAllActionsWithTarget(&q);
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1, 7}));
  EXPECT_TRUE(other.items.empty());
}

TEST_F(UndoTest, TemporaryManagerBecomesOneStep) {
  // An add that may fail records its edits on a temporary manager; on
  // success the temporary manager's undo becomes one action of the real one.
  q.add(1);
  endPass();

  auto attempt = [&](bool succeed) {
    UndoManager *previous = q.undo;
    auto temp = std::make_shared<UndoManager>();
    q.undo = temp.get();
    q.add(2);
    q.add(3);
    if (!succeed) {
      temp->undo();
      q.undo = previous;
      return;
    }
    q.undo = previous;
    previous->registerUndo(this, [temp] { temp->undo(); });
  };

  attempt(false);
  EXPECT_EQ(q.items, (std::vector<int>{1}));
  EXPECT_TRUE(manager.canUndo());
  attempt(true);
  EXPECT_EQ(q.items, (std::vector<int>{1, 2, 3}));
  endPass();

  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1})) << "both edits of the add undo together";
  manager.redo();
  EXPECT_EQ(q.items, (std::vector<int>{1, 2, 3}));
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{1}));
  manager.undo();
  EXPECT_EQ(q.items, (std::vector<int>{}));
}

TEST_F(UndoTest, ActionNames) {
  q.add(1);
  manager.setActionName("Add");
  endPass();
  EXPECT_EQ(manager.undoActionName(), "Add");
  manager.undo();
  EXPECT_EQ(manager.redoActionName(), "Add");
}

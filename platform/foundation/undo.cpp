#include "platform/foundation/undo.h"

#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"

namespace {

struct Action {
  const void *target;
  std::function<void()> perform;
};

struct Group {
  std::vector<Action> actions;
  std::string name;
};

enum class Mode { Normal, Undoing, Redoing };

} // namespace

struct UndoManager::State {
  std::vector<Group> undoStack;
  std::vector<Group> redoStack;
  std::vector<Group> open; // innermost last
  bool autoGroupOpen = false;
  bool groupsByEvent = true;
  int disabled = 0;
  Mode mode = Mode::Normal;

  void begin() { open.emplace_back(); }

  void end() {
    if (open.empty())
      assertion_failed("endUndoGrouping called without a matching beginUndoGrouping");
    Group g = std::move(open.back());
    open.pop_back();
    if (!open.empty()) {
      Group &parent = open.back();
      for (auto &a : g.actions)
        parent.actions.push_back(std::move(a));
      if (parent.name.empty())
        parent.name = g.name;
      return;
    }
    autoGroupOpen = false;
    if (g.actions.empty())
      return;
    (mode == Mode::Undoing ? redoStack : undoStack).push_back(std::move(g));
  }

  // The group a pass opened closes when that pass of the run loop is over
  // (posted work runs in the next pass).
  static void scheduleClose(const std::shared_ptr<State> &s) {
    std::weak_ptr<State> weak = s;
    RunLoop::current().perform(
        [weak] {
          auto st = weak.lock();
          if (st && st->autoGroupOpen && st->open.size() == 1)
            st->end();
        },
        {kRunLoopCommonModes});
  }
};

UndoManager::UndoManager() : s_(std::make_shared<State>()) {}
UndoManager::~UndoManager() = default;

void UndoManager::registerUndo(const void *target, std::function<void()> action) {
  State &s = *s_;
  if (s.disabled > 0 || !action)
    return;
  if (s.open.empty()) {
    if (!s.groupsByEvent)
      assertion_failed("registerUndo called with no open undo group");
    s.begin();
    s.autoGroupOpen = true;
    State::scheduleClose(s_);
  }
  s.open.back().actions.push_back(Action{target, std::move(action)});
  if (s.mode == Mode::Normal)
    s.redoStack.clear();
}

void UndoManager::beginUndoGrouping() { s_->begin(); }
void UndoManager::endUndoGrouping() { s_->end(); }
int UndoManager::groupingLevel() const { return static_cast<int>(s_->open.size()); }
bool UndoManager::groupsByEvent() const { return s_->groupsByEvent; }
void UndoManager::setGroupsByEvent(bool on) { s_->groupsByEvent = on; }

void UndoManager::run(bool undoing) {
  // Keep the state alive even if an action destroys this manager's owner.
  std::shared_ptr<State> keep = s_;
  State &s = *keep;
  if (s.mode != Mode::Normal)
    assertion_failed(undoing ? "undo called while undoing or redoing" : "redo called while undoing or redoing");
  if (s.open.size() == 1 && s.groupsByEvent)
    s.end();
  if (!s.open.empty())
    assertion_failed(undoing ? "undo called with an undo group open" : "redo called with an undo group open");
  std::vector<Group> &from = undoing ? s.undoStack : s.redoStack;
  if (from.empty())
    return;
  Group g = std::move(from.back());
  from.pop_back();

  struct Restore {
    State &s;
    std::string name;
    ~Restore() {
      // Whatever the actions registered becomes the opposite group.
      while (!s.open.empty()) {
        if (s.open.size() == 1 && s.open.back().name.empty())
          s.open.back().name = name;
        s.end();
      }
      s.mode = Mode::Normal;
    }
  };
  s.mode = undoing ? Mode::Undoing : Mode::Redoing;
  s.begin();
  {
    Restore restore{s, g.name};
    for (auto it = g.actions.rbegin(); it != g.actions.rend(); ++it)
      it->perform();
  }
  NotificationCenter::defaultCenter().post(
      undoing ? kUndoManagerDidUndoChangeNotification : kUndoManagerDidRedoChangeNotification, this);
}

void UndoManager::undo() { run(true); }
void UndoManager::redo() { run(false); }

bool UndoManager::canUndo() const {
  if (!s_->undoStack.empty())
    return true;
  return s_->open.size() == 1 && s_->groupsByEvent && !s_->open.back().actions.empty();
}

bool UndoManager::canRedo() const { return !s_->redoStack.empty(); }
bool UndoManager::isUndoing() const { return s_->mode == Mode::Undoing; }
bool UndoManager::isRedoing() const { return s_->mode == Mode::Redoing; }

void UndoManager::disableUndoRegistration() { s_->disabled++; }

void UndoManager::enableUndoRegistration() {
  if (s_->disabled <= 0)
    assertion_failed("enableUndoRegistration called more often than disableUndoRegistration");
  s_->disabled--;
}

bool UndoManager::isUndoRegistrationEnabled() const { return s_->disabled == 0; }

void UndoManager::removeAllActions() {
  s_->undoStack.clear();
  s_->redoStack.clear();
  for (auto &g : s_->open)
    g.actions.clear();
}

void UndoManager::removeAllActionsWithTarget(const void *target) {
  auto filter = [target](std::vector<Group> &groups, bool dropEmpty) {
    for (auto &g : groups)
      std::erase_if(g.actions, [target](const Action &a) { return a.target == target; });
    if (dropEmpty)
      std::erase_if(groups, [](const Group &g) { return g.actions.empty(); });
  };
  filter(s_->undoStack, true);
  filter(s_->redoStack, true);
  filter(s_->open, false);
}

void UndoManager::setActionName(const std::string &name) {
  if (!s_->open.empty())
    s_->open.back().name = name;
  else if (!s_->undoStack.empty())
    s_->undoStack.back().name = name;
}

std::string UndoManager::undoActionName() const {
  if (s_->open.size() == 1 && !s_->open.back().actions.empty())
    return s_->open.back().name;
  return s_->undoStack.empty() ? std::string() : s_->undoStack.back().name;
}

std::string UndoManager::redoActionName() const {
  return s_->redoStack.empty() ? std::string() : s_->redoStack.back().name;
}

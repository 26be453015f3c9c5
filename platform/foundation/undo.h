// An undo manager: stacks of undo and redo groups of registered actions.
//
// Actions are closures registered with a target (an identity for
// removeAllActionsWithTarget).  Registrations made while nothing is open
// open a group that closes at the end of the current pass of the calling
// thread's run loop (groups by event), so one pass is one undo step.
// Performing an undo runs the top group's actions in reverse order; what
// they register meanwhile becomes the redo group, and the other way round.
// Used from one thread (the main thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

inline constexpr const char *kUndoManagerDidUndoChangeNotification = "NSUndoManagerDidUndoChangeNotification";
inline constexpr const char *kUndoManagerDidRedoChangeNotification = "NSUndoManagerDidRedoChangeNotification";

class UndoManager {
public:
  UndoManager();
  ~UndoManager();
  UndoManager(const UndoManager &) = delete;
  UndoManager &operator=(const UndoManager &) = delete;

  // Records `action` as the undo of what the caller just did.  Ignored
  // while registration is disabled.  Outside an undo or redo it clears the
  // redo stack.
  void registerUndo(const void *target, std::function<void()> action);

  // Explicit groups (they nest; an inner group becomes part of the outer).
  void beginUndoGrouping();
  void endUndoGrouping();
  int groupingLevel() const;
  // On by default: see above.  Without it, registering needs an open group.
  bool groupsByEvent() const;
  void setGroupsByEvent(bool on);

  // Closes the group opened by the current pass, then undoes (redoes) the
  // top group and posts kUndoManagerDidUndoChangeNotification
  // (kUndoManagerDidRedoChangeNotification) on the default center with this
  // manager as object.  Nothing happens when there is nothing to undo
  // (redo).  Calling either with explicit groups still open is an error.
  void undo();
  void redo();
  bool canUndo() const;
  bool canRedo() const;
  bool isUndoing() const;
  bool isRedoing() const;

  // Registration is disabled while the count of disables exceeds the count
  // of enables.
  void disableUndoRegistration();
  void enableUndoRegistration();
  bool isUndoRegistrationEnabled() const;

  void removeAllActions();
  void removeAllActionsWithTarget(const void *target);

  // The name of the group being built (or, with none open, of the top undo
  // group), for menu titles.
  void setActionName(const std::string &name);
  std::string undoActionName() const;
  std::string redoActionName() const;

private:
  struct State;
  std::shared_ptr<State> s_;
  void run(bool undoing);
};

// The padlock of the main window, bound to the one authorisation the
// application shares with its root helper (KXHelperTool's authorization).
//
// The right it stands for is set by name.  A per-path right - the prefix
// "sys.openfile.read.", "sys.openfile.write." or "sys.openfile.readwritecreate"
// followed directly by the path - is asked of the helper for that path with
// the open flags of its level (O_RDONLY, O_RDWR, O_RDWR | O_CREAT); any
// other right is asked as a global right:
//   authorize     asks with a dialog allowed (interaction level 1);
//   updateStatus  asks without a dialog (level 0): granted only when the
//                 helper holds the grant or polkit allows without asking;
//   deauthorize   lowers a path's grant to level 0 (for a global right it
//                 only shows the lock closed).
// Each answers whether the lock is open afterwards.  A click on the lock
// authorises when it is closed and deauthorises when it is open.  The
// delegate is told when the lock opens or closes.
//
// A helper call blocks until polkit's dialog is answered: meanwhile the
// view runs a nested event loop that takes no user input, so the window
// keeps painting.  A call made while another is waiting (from a timer of
// that loop) answers NO and asks nothing.
//
// Main thread only.
#pragma once

#include <QRect>
#include <QWidget>
#include <memory>
#include <string>

class Authorization;
class QLabel;
class QToolButton;
class KXAuthorizationView;

class KXAuthorizationViewDelegate {
public:
  virtual ~KXAuthorizationViewDelegate() = default;
  virtual void authorizationViewDidAuthorize(KXAuthorizationView &) {}
  virtual void authorizationViewDidDeauthorize(KXAuthorizationView &) {}
};

class KXAuthorizationView : public QWidget {
  Q_OBJECT
public:
  explicit KXAuthorizationView(const QRect &frame = {}, QWidget *parent = nullptr);
  ~KXAuthorizationView() override;

  // Not owned.
  void setDelegate(KXAuthorizationViewDelegate *delegate) { delegate_ = delegate; }
  KXAuthorizationViewDelegate *delegate() const { return delegate_; }

  // The name of the right the lock stands for.
  void setString(const char *right);
  const std::string &string() const { return right_; }

  bool updateStatus(QObject *sender = nullptr);
  bool authorize(QObject *sender = nullptr);
  bool deauthorize(QObject *sender = nullptr);

  bool isUnlocked() const { return unlocked_; }
  // The helper's status of the last authorize or updateStatus that asked
  // (0 granted; an errno value, ECANCELED when the user dismissed the
  // dialog; a helper status); -1 before the first.
  int32_t lastStatus() const { return lastStatus_; }
  // The shared authorisation (null when none could be made).
  const std::shared_ptr<Authorization> &authorization() const { return authorization_; }

  // The wrapped lock: the padlock button and its text.
  QWidget *lockView() const { return lockView_; }
  QToolButton *lockButton() const { return button_; }
  QLabel *lockText() const { return text_; }

  // The texts shown beside the lock.
  static QString lockedText();
  static QString unlockedText();

private:
  enum class Ask { Interactive, Quiet };
  bool ask(Ask how);
  void setUnlocked(bool unlocked);
  void updateLook();
  void clicked();

  QWidget *lockView_ = nullptr;
  QToolButton *button_ = nullptr;
  QLabel *text_ = nullptr;
  KXAuthorizationViewDelegate *delegate_ = nullptr;
  std::shared_ptr<Authorization> authorization_;
  std::string right_;
  bool unlocked_ = false;
  bool waiting_ = false;
  int32_t lastStatus_ = -1;
};

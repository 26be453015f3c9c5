#include "app-common/widgets/KXAuthorizationView.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <thread>

#include "app-common/KXApp/helper/client/KXAuthAccess.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/widgets/KXEffects.h"
#include "platform/foundation/localized.h"

namespace {

constexpr int kLockSize = 32;

// A per-path right: its path and the open flags of its level.
struct PathRight {
  std::string path;
  int flags;
};

std::optional<PathRight> pathRight(const std::string &right) {
  static const struct {
    const char *prefix;
    int flags;
  } prefixes[] = {
      {"sys.openfile.readwritecreate", O_RDWR | O_CREAT},
      {"sys.openfile.read.", O_RDONLY},
      {"sys.openfile.write.", O_RDWR},
  };
  for (const auto &p : prefixes) {
    std::string prefix = p.prefix;
    if (right.size() > prefix.size() && right.compare(0, prefix.size(), prefix) == 0)
      return PathRight{right.substr(prefix.size()), p.flags};
  }
  return std::nullopt;
}

QIcon lockIcon(bool unlocked) {
  const char *name = unlocked ? "LockUnlocked" : "LockLocked";
  QIcon icon;
  for (qreal ratio : {1.0, 2.0}) {
    QImage image = KXPDFImage::imageNamed(name, QSizeF(kLockSize, kLockSize), ratio);
    if (!image.isNull())
      icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

// Runs `call` on a thread of its own while a nested event loop that takes
// no user input keeps the window painting; answers its status.
int32_t waitFor(const std::function<int32_t()> &call) {
  int32_t status = -1;
  QEventLoop loop;
  std::thread worker([&] {
    status = call();
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  return status;
}

} // namespace

KXAuthorizationView::KXAuthorizationView(const QRect &frame, QWidget *parent) : QWidget(parent) {
  if (!frame.isNull())
    setGeometry(frame);
  lockView_ = new QWidget(this);
  lockView_->setObjectName("lock");
  auto *lockLayout = new QHBoxLayout(lockView_);
  lockLayout->setContentsMargins(0, 0, 0, 0);
  button_ = new QToolButton(lockView_);
  button_->setAutoRaise(true);
  button_->setIconSize(QSize(kLockSize, kLockSize));
  button_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  text_ = new QLabel(lockView_);
  lockLayout->addWidget(button_);
  lockLayout->addWidget(text_);
  lockLayout->addStretch(1);
  // The lock fills this view: flush left, top and bottom, at least as wide.
  auto *outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(lockView_, 1);
  connect(button_, &QToolButton::clicked, this, [this] { clicked(); });
  authorization_ = KXHelperTool::sharedInstance().authorization();
  updateLook();
}

KXAuthorizationView::~KXAuthorizationView() = default;

QString KXAuthorizationView::lockedText() {
  return QString::fromStdString(KXLocalizedString("Click the lock to allow access."));
}

QString KXAuthorizationView::unlockedText() {
  return QString::fromStdString(KXLocalizedString("Click the lock to withdraw access."));
}

void KXAuthorizationView::setString(const char *right) { right_ = right ? right : ""; }

bool KXAuthorizationView::updateStatus(QObject *) {
  if (waiting_)
    return false;
  setUnlocked(ask(Ask::Quiet));
  return unlocked_;
}

bool KXAuthorizationView::authorize(QObject *) {
  if (waiting_)
    return false;
  setUnlocked(ask(Ask::Interactive));
  return unlocked_;
}

bool KXAuthorizationView::deauthorize(QObject *) {
  if (waiting_)
    return false;
  if (std::optional<PathRight> right = pathRight(right_)) {
    waiting_ = true;
    std::string path = right->path;
    int32_t status = waitFor([path] { return static_cast<int32_t>(revoke_access(path.c_str(), 0)); });
    waiting_ = false;
    if (status != 0)
      return false;
  }
  setUnlocked(false);
  return true;
}

bool KXAuthorizationView::ask(Ask how) {
  if (right_.empty() || !authorization_)
    return false;
  int level = how == Ask::Interactive ? 1 : 0;
  std::function<int32_t()> call;
  if (std::optional<PathRight> right = pathRight(right_)) {
    PathRight r = *right;
    call = [r, level] { return static_cast<int32_t>(authorise_access(r.path.c_str(), r.flags, level)); };
  } else {
    std::string name = right_;
    call = [name, level] { return static_cast<int32_t>(authorise_global(name.c_str(), level)); };
  }
  waiting_ = true;
  int32_t status = waitFor(call);
  waiting_ = false;
  lastStatus_ = status;
  return status == 0;
}

void KXAuthorizationView::setUnlocked(bool unlocked) {
  if (unlocked == unlocked_)
    return;
  unlocked_ = unlocked;
  updateLook();
  if (!delegate_)
    return;
  if (unlocked_)
    delegate_->authorizationViewDidAuthorize(*this);
  else
    delegate_->authorizationViewDidDeauthorize(*this);
}

void KXAuthorizationView::updateLook() {
  button_->setIcon(lockIcon(unlocked_));
  button_->setAccessibleName(unlocked_ ? unlockedText() : lockedText());
  text_->setText(unlocked_ ? unlockedText() : lockedText());
}

void KXAuthorizationView::clicked() {
  if (unlocked_)
    deauthorize(button_);
  else
    authorize(button_);
}

#include "app-common/widgets/KXTableView.h"

#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>

KXTableView::KXTableView(QWidget *parent) : QTableView(parent) {
  // A list of rows, as the application's tables are: no row numbers.
  verticalHeader()->hide();
  setDefaultDropAction(Qt::MoveAction);
  // Dragged rows move: once dropped they leave their place (Qt's tables
  // would only clear their cells).
  setDragDropOverwriteMode(false);
}

void KXTableView::setDataSource(KXTableViewDataSource *dataSource) { dataSource_ = dataSource; }

bool KXTableView::isDeleteKey(int key) { return key == Qt::Key_Backspace || key == Qt::Key_Delete; }

void KXTableView::keyPressEvent(QKeyEvent *event) {
  if (!isDeleteKey(event->key())) {
    QTableView::keyPressEvent(event);
    return;
  }
  // Answered or not, the key goes no further (no beep, no search).
  event->accept();
  if (dataSource_ && dataSource_->respondsToRemoveRowsFromTableView())
    dataSource_->removeRowsFromTableView(*this);
}

void KXTableView::startDrag(Qt::DropActions supportedActions) {
  // Offered as a move only: Qt's drag then removes the rows the move took
  // when the model did not move them itself.
  if (supportedActions & Qt::MoveAction)
    QTableView::startDrag(Qt::MoveAction);
}

namespace {

// A drag from outside this process has no source object.
bool fromThisApplication(const QDropEvent *event) { return event->source() != nullptr; }

} // namespace

void KXTableView::dragEnterEvent(QDragEnterEvent *event) {
  if (!fromThisApplication(event)) {
    event->ignore();
    return;
  }
  QTableView::dragEnterEvent(event);
  if (event->isAccepted())
    event->setDropAction(Qt::MoveAction);
}

void KXTableView::dragMoveEvent(QDragMoveEvent *event) {
  if (!fromThisApplication(event)) {
    event->ignore();
    return;
  }
  QTableView::dragMoveEvent(event);
  if (event->isAccepted())
    event->setDropAction(Qt::MoveAction);
}

void KXTableView::dropEvent(QDropEvent *event) {
  if (!fromThisApplication(event)) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  QTableView::dropEvent(event);
}

void KXTableView::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) {
  if (hint == QAbstractItemDelegate::EditNextItem || hint == QAbstractItemDelegate::EditPreviousItem)
    hint = QAbstractItemDelegate::NoHint;
  QTableView::closeEditor(editor, hint);
  setFocus(Qt::OtherFocusReason);
}

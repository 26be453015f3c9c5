// "alert-sheet": a plain 480 x 320 panel that, once on screen, begins an
// alert sheet on itself ("Erase the disk?", buttons "Erase" and "Cancel").
// It reports "sheet geometry X Y W H #rrggbb" (the dialog's global frame
// and its background colour) and "sheet shown" once the dialog is exposed,
// then "sheet ended CODE" when the sheet's didEnd runs.
#pragma once

#include <QColor>
#include <QWidget>

#include "tests/support/ui/gallery/gallery_widgets.h"

namespace gallery {

class AlertSheetDemo : public QWidget {
  Q_OBJECT
public:
  static const QColor kBackground;
  static constexpr const char *kMessage = "Erase the disk?";

  explicit AlertSheetDemo(Report report = {}, QWidget *parent = nullptr);

protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;

private:
  void begin();

  Report report_;
  bool begun_ = false;
};

} // namespace gallery

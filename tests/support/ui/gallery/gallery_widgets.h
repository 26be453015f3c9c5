// The widgets the gallery can show (--widget NAME), each with a scripted
// data source, reporting what it does as lines on a text sink (the gallery
// writes them to standard output; in-process tests read them directly).
//
// "colour-button": the harness's own demonstration, a fixed-colour swatch
// beside a button whose fill colour alternates on every click.
// "alert-sheet": an alert sheet on a plain panel (alert_sheet_demo.h).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gallery {

// Where a widget's reports go, one line each (no newline).
using Report = std::function<void(const std::string &line)>;

// A button painted as a solid block of its current colour; every click
// moves it to the next of its colours.
class ColourButton : public QAbstractButton {
  Q_OBJECT
public:
  ColourButton(std::vector<QColor> colours, QWidget *parent = nullptr);
  QColor colour() const { return colours_[current_]; }
  QSize sizeHint() const override { return {90, 80}; }

signals:
  void colourChanged(const QColor &colour);

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  std::vector<QColor> colours_;
  size_t current_ = 0;
};

// A 240 x 120 panel: the swatch ("swatch", 90 x 80 at 20,20) and the button
// ("button", 90 x 80 at 130,20) on a plain background.
class ColourButtonDemo : public QWidget {
  Q_OBJECT
public:
  static const QColor kBackground;
  static const QColor kSwatch;
  static const QColor kButtonFirst;
  static const QColor kButtonSecond;

  explicit ColourButtonDemo(Report report = {}, QWidget *parent = nullptr);
  ColourButton *button() const { return button_; }
  QWidget *swatch() const { return swatch_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  ColourButton *button_;
  QWidget *swatch_;
  int clicks_ = 0;
};

// The names --widget accepts.
std::vector<std::string> widgetNames();
// The widget called `name` (null for an unknown name).
std::unique_ptr<QWidget> makeWidget(const std::string &name, Report report);

} // namespace gallery

// A table that can show a spinning progress indicator in its centre while
// its contents load.
#pragma once

#include <QTableView>
#include <memory>

class Timer;

// A spinning indicator: twelve spokes, the brightest one moving on a step
// every tick of a repeating foundation timer while it animates.
class KXSpinner : public QWidget {
  Q_OBJECT
public:
  static constexpr int kSpokes = 12;
  static constexpr double kTickInterval = 1.0 / kSpokes; // a turn a second

  explicit KXSpinner(QWidget *parent = nullptr);
  ~KXSpinner() override;

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_ != nullptr; }
  // The spoke drawn brightest.
  int step() const { return step_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  std::shared_ptr<Timer> timer_;
  int step_ = 0;
};

class KXTableViewWithProgressIndicator : public QTableView {
  Q_OBJECT
public:
  static constexpr int kIndicatorSize = 32;

  explicit KXTableViewWithProgressIndicator(QWidget *parent = nullptr);

  // Shows a 32 x 32 spinner in the table's centre (one at most) and starts
  // it; hideProgressIndicator removes it.
  void showProgressIndicator();
  void hideProgressIndicator();
  KXSpinner *progressIndicator() const { return progressIndicator_; }

private:
  KXSpinner *progressIndicator_ = nullptr;
};

// Reading the geometry file the program writes under TAMSEL_TEST_GEOMETRY:
// the JSON object it holds once a condition is met, and its rectangles.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRect>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

namespace guitest {

// Polls the file until `done` accepts its object or `timeoutMs` pass; the
// last object read either way (a failure is added when failOnTimeout).
inline QJsonObject waitForGeometry(const std::string &path, const std::function<bool(const QJsonObject &)> &done,
                                   int timeoutMs = uitest::kXWaitMilliseconds, bool failOnTimeout = true) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  QJsonObject last;
  while (std::chrono::steady_clock::now() < end) {
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(testsupport::read_file(path)));
    if (doc.isObject()) {
      last = doc.object();
      if (done(last))
        return last;
    }
    // A poll of a file the program rewrites, not a wait for time to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (failOnTimeout)
    ADD_FAILURE() << "the geometry never got there; last:\n" << QJsonDocument(last).toJson().toStdString();
  return last;
}

// A rectangle written as [x, y, width, height].
inline QRect rectOf(const QJsonValue &v) {
  QJsonArray a = v.toArray();
  return a.size() == 4 ? QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()) : QRect();
}

} // namespace guitest

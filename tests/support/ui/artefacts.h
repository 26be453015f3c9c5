// Artefacts of GUI tests: every image a test grabs or screenshots is saved
// as a PNG under <build tree>/artefacts/<suite>/<test>/ (the folder gets
// "@<factor>x" when QT_SCALE_FACTOR is set), and the paths of the current
// test's artefacts are printed when it fails.  Golden images are not kept.
#pragma once

#include <QImage>
#include <string>

namespace uitest {

// The current test's artefact folder (made, and emptied on the test's first
// use, so that nothing in it is left from an earlier run).
std::string artefactFolder();

// Saves `image` as <folder>/<name>.png and answers the path; a file that
// cannot be written is a failed expectation.
std::string saveArtefact(const QImage &image, const std::string &name);

// Adds a file written into artefactFolder() by other means (a screenshot,
// a program's standard error) to those printed when the test fails.
void recordArtefact(const std::string &path);

} // namespace uitest

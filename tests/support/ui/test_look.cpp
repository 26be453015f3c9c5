#include "tests/support/ui/test_look.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStyle>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>

namespace uitest {

void applyTestLook() {
  static const char *const kFaces[] = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
  };
  for (const char *face : kFaces) {
    if (QFontDatabase::addApplicationFont(QString::fromUtf8(face)) < 0) {
      fprintf(stderr, "cannot load the test font %s (package fonts-dejavu-core)\n", face);
      abort();
    }
  }
  QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  if (!fusion) {
    fprintf(stderr, "Qt has no Fusion style\n");
    abort();
  }
  QApplication::setStyle(fusion);
  QApplication::setPalette(fusion->standardPalette());
  QFont font(QString::fromUtf8(kTestFontFamily));
  font.setPixelSize(kTestFontPixelSize);
  font.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(font);
}

} // namespace uitest

// The fixed look of every GUI test and of the gallery: the Fusion style with
// its own palette, and DejaVu Sans (fonts-dejavu-core) at a fixed pixel
// size, so that widgets measure and paint the same on every machine.
#pragma once

namespace uitest {

inline constexpr const char *kTestFontFamily = "DejaVu Sans";
inline constexpr int kTestFontPixelSize = 13;

// Loads the DejaVu Sans faces into the application font database (a missing
// font file is a fatal error naming it), then sets the style, palette and
// font of the running QApplication.
void applyTestLook();

} // namespace uitest

// The pie chart's resize slider without Qt: the bar's geometry, the fade
// and move animations on given times, and the handle drag over pointer
// paths.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "app-common/widgets/KXPieSlider.h"

namespace {

constexpr float kStep = 2; // degrees per pointer event

// Drives a drag by pointer angles, from `angle`, `turn` degrees in steps
// of kStep (positive: counter-clockwise), answering the thumb after each.
struct Pointer {
  KXPieHandleDrag &drag;
  float angle;
  std::vector<float> turn(float degrees) {
    std::vector<float> thumbs;
    const int steps = int(std::lround(std::abs(degrees) / kStep));
    for (int i = 0; i < steps; ++i) {
      angle += degrees > 0 ? kStep : -kStep;
      angle = std::fmod(angle + 360, 360.0f);
      thumbs.push_back(drag.step(angle));
    }
    return thumbs;
  }
};

} // namespace

TEST(PieSliderGeometry, BarAndHandle) {
  // A 400 x 400 chart: r = 160, bw = 20, g = 16, ri = 164, ro = 180.
  const KXPoint c{200, 200};
  const KXPieSliderGeometry g = KXPieSliderGeometry::forChart({0, 0, 400, 400}, c, 160);
  EXPECT_EQ(g.barWidth, 20);
  EXPECT_EQ(g.grip, 16);
  EXPECT_EQ(g.innerRadius, 164);
  EXPECT_EQ(g.outerRadius, 180);
  // A small chart: bw = 0.1 · 150.
  EXPECT_DOUBLE_EQ(KXPieSliderGeometry::forChart({0, 0, 150, 300}, {75, 150}, 60).barWidth, 15);

  // At fraction 0 the handle's side lies on the ray pointing right and the
  // square reaches down (clockwise on screen, back over the bar).
  const auto at0 = g.handle(0);
  EXPECT_NEAR(at0[0].x, 364, 1e-9);
  EXPECT_NEAR(at0[0].y, 200, 1e-9);
  EXPECT_NEAR(at0[2].x, 380, 1e-9);
  EXPECT_NEAR(at0[2].y, 216, 1e-9);
  // At a quarter (straight up) it reaches right.
  const auto at25 = g.handle(0.25);
  EXPECT_NEAR(at25[0].x, 200, 1e-9);
  EXPECT_NEAR(at25[0].y, 36, 1e-9);
  EXPECT_NEAR(at25[3].x, 216, 1e-9);
  EXPECT_NEAR(at25[3].y, 36, 1e-9);
  struct Case {
    KXPoint p;
    bool in;
  } cases[] = {{{372, 208}, true}, {{372, 192}, false}, {{360, 208}, false}, {{384, 208}, false},
               {{372, 217}, false}};
  for (const Case &k : cases)
    EXPECT_EQ(g.handleContains(0, k.p), k.in) << k.p.x << ", " << k.p.y;

  // The bar's bounds from the slice's start to start + maximum: a quarter
  // from the top to the left.
  const KXRect bar = g.boundsForSliderBar(0.25, 0.35, 0.25);
  EXPECT_NEAR(bar.x, 20, 1e-9);
  EXPECT_NEAR(bar.y, 20, 1e-9);
  EXPECT_NEAR(bar.width, 180, 1e-9);
  EXPECT_NEAR(bar.height, 180, 1e-9);
}

TEST(PieSliderGeometry, PointerAngles) {
  const KXPoint c{100, 100};
  EXPECT_FLOAT_EQ(kxPiePointerAngle(c, {150, 100}), 0);
  EXPECT_FLOAT_EQ(kxPiePointerAngle(c, {100, 50}), 90);
  EXPECT_FLOAT_EQ(kxPiePointerAngle(c, {50, 100}), 180);
  EXPECT_FLOAT_EQ(kxPiePointerAngle(c, {100, 150}), 270);
}

TEST(PieHandleDrag, PastTheMinimumByMoreThanATurnAndBack) {
  // A slice at 0.2 of size 0.25, minimum 0.1, maximum 0.4; the pointer on
  // the handle at 0.45 of the circle.
  KXPieHandleDrag drag(0.2f, 0.45f, 0.1f, 0.4f, 162);
  Pointer pointer{drag, 162};
  const std::vector<float> down = pointer.turn(-540);
  // The thumb falls with the pointer to the minimum and stays there.
  EXPECT_NEAR(down[9], 0.25f - 20.0f / 360, 1e-5);
  EXPECT_EQ(down.back(), 0.1f);
  for (size_t i = 54; i < down.size(); ++i)
    ASSERT_EQ(down[i], 0.1f) << "step " << i;
  // Back counter-clockwise: the raw thumb, one turn wrapped, is at -0.25
  // and reaches the minimum after 126 degrees, and the handle follows it
  // from there.
  const std::vector<float> up = pointer.turn(180);
  for (size_t i = 0; i < 62; ++i)
    ASSERT_EQ(up[i], 0.1f) << "step " << i;
  EXPECT_NEAR(up[63], -0.25f + 128.0f / 360, 1e-4);
  EXPECT_NEAR(up[79], -0.25f + 160.0f / 360, 1e-4);
  EXPECT_NEAR(up.back(), -0.25f + 180.0f / 360, 1e-4);
}

TEST(PieHandleDrag, PastTheMaximumByMoreThanATurnAndBack) {
  KXPieHandleDrag drag(0.2f, 0.45f, 0.1f, 0.4f, 162);
  Pointer pointer{drag, 162};
  const std::vector<float> up = pointer.turn(540);
  EXPECT_NEAR(up[9], 0.25f + 20.0f / 360, 1e-5);
  for (size_t i = 54; i < up.size(); ++i)
    ASSERT_EQ(up[i], 0.4f) << "step " << i;
  // 1.75 raw, wrapped to 0.75: the maximum comes back after 126 degrees.
  const std::vector<float> down = pointer.turn(-180);
  for (size_t i = 0; i < 62; ++i)
    ASSERT_EQ(down[i], 0.4f) << "step " << i;
  EXPECT_NEAR(down[63], 0.75f - 128.0f / 360, 1e-4);
  EXPECT_NEAR(down.back(), 0.75f - 180.0f / 360, 1e-4);
}

TEST(PieHandleDrag, AcrossTheZeroDirection) {
  // A slice at 0.9 of size 0.05 (handle at 342 degrees), up to 0.2.
  KXPieHandleDrag drag(0.9f, 0.95f, 0, 0.2f, 342);
  Pointer pointer{drag, 342};
  const std::vector<float> thumbs = pointer.turn(40); // to 22 degrees
  for (size_t i = 0; i < thumbs.size(); ++i)
    EXPECT_NEAR(thumbs[i], 0.05f + (i + 1) * kStep / 360, 1e-4) << "step " << i;
  // And back across it the other way.
  const std::vector<float> back = pointer.turn(-40);
  EXPECT_NEAR(back.back(), 0.05f, 1e-4);
}

TEST(PieHandleDrag, EqualLimitsAndAClickWithoutMoving) {
  KXPieHandleDrag fixed(0.2f, 0.5f, 0.3f, 0.3f, 180);
  Pointer pointer{fixed, 180};
  for (float turn : {100.0f, -300.0f, 500.0f})
    for (float thumb : pointer.turn(turn))
      ASSERT_EQ(thumb, 0.3f);

  KXPieHandleDrag click(0.2f, 0.45f, 0.1f, 0.4f, 162);
  EXPECT_FLOAT_EQ(click.step(162), 0.25f);
}

TEST(PieSliderAnimation, FadesTakeHalfASecondAndReverseMidway) {
  KXPieSlider slider;
  EXPECT_TRUE(slider.fadeIn(10));
  EXPECT_TRUE(slider.fadeTick(10.25));
  EXPECT_FLOAT_EQ(slider.sliderOpacity(), 0.5f);
  EXPECT_TRUE(slider.handleDraggable()) << "while fading in";
  // Reversed from 0.5: at 0 after a further 0.25 s.
  EXPECT_TRUE(slider.fadeOut(10.25));
  EXPECT_FALSE(slider.handleDraggable()) << "while fading out";
  EXPECT_TRUE(slider.fadeTick(10.375));
  EXPECT_FLOAT_EQ(slider.sliderOpacity(), 0.25f);
  EXPECT_FALSE(slider.fadeTick(10.5));
  EXPECT_EQ(slider.sliderOpacity(), 0);
  EXPECT_FALSE(slider.sliderIsFadingOut());

  EXPECT_TRUE(slider.fadeIn(20));
  EXPECT_FALSE(slider.fadeTick(20.5));
  EXPECT_EQ(slider.sliderOpacity(), 1);
  EXPECT_FALSE(slider.fadeIn(21)) << "already shown";
}

TEST(PieSliderAnimation, MovesGlideInHalfASecond) {
  const KXPieSliderValues a{0.1f, 0.3f, 0.05f, 0.4f, KXColor::fromRGBA(1, 0, 0)};
  const KXPieSliderValues b{0.5f, 0.6f, 0.0f, 0.2f, KXColor::fromRGBA(0, 0, 1)};
  KXPieSlider slider;
  EXPECT_FALSE(slider.moveTo(a, 0)) << "hidden: at once";
  EXPECT_EQ(slider.values(), a);

  slider.fadeIn(0);
  slider.finishAnimationsNow();
  EXPECT_EQ(slider.sliderOpacity(), 1);
  EXPECT_TRUE(slider.moveTo(b, 1));
  EXPECT_FALSE(slider.handleDraggable()) << "while moving";
  EXPECT_TRUE(slider.moveTick(1.25));
  EXPECT_FLOAT_EQ(slider.values().sliderTrackStart, 0.3f);
  EXPECT_FLOAT_EQ(slider.values().sliderTrackEnd, 0.45f);
  EXPECT_FLOAT_EQ(slider.values().sliderMax, 0.3f);
  EXPECT_NEAR(slider.values().sliderBaseColor.red, 0.5, 1e-6);
  EXPECT_NEAR(slider.values().sliderBaseColor.blue, 0.5, 1e-6);
  EXPECT_FALSE(slider.moveTick(1.5));
  EXPECT_EQ(slider.values(), b);
  EXPECT_FALSE(slider.sliderIsMoving());

  // finishAnimationsNow ends a move and a fade at once.
  EXPECT_TRUE(slider.moveTo(a, 2));
  EXPECT_TRUE(slider.fadeOut(2));
  slider.moveTick(2.1);
  slider.fadeTick(2.1);
  slider.finishAnimationsNow();
  EXPECT_EQ(slider.values(), a);
  EXPECT_EQ(slider.sliderOpacity(), 0);
  EXPECT_FALSE(slider.sliderIsMoving());
  EXPECT_FALSE(slider.isFading());
}

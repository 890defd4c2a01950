#pragma once

// The windows ask for the font "돋움" by name, in style sheets and fonts alike.
// Linux has no font of that name, and a bare system has no Hangul at all, so
// the name is mapped onto the Korean fonts that are there.
class UiFont {
public:
  // Call once after the application object exists and before any window.
  static void install();
};

#pragma once

// Every window speaks Korean, whatever the desktop's language: Qt's own
// windows and buttons (the folder dialog, standard buttons, text menus) in
// Qt's Korean texts, and dates and numbers in the Korean way.
class UiLanguage {
public:
  // Call once after the application object exists and before any window.
  // Makes Korean (South Korea) the default locale. False, with a warning,
  // when Qt's Korean translation is not installed (Debian:
  // qt6-translations-l10n); Qt's texts then stay English.
  static bool install();
};

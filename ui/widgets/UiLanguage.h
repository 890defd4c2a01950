#pragma once

// Qt's own windows and buttons (the folder dialog, standard buttons, text
// menus) speak Korean, as every window of ours does, whatever the desktop's
// language.
class UiLanguage {
public:
  // Call once after the application object exists and before any window.
  // False, with a warning, when Qt's Korean translation is not installed
  // (Debian: qt6-translations-l10n); Qt's texts then stay English.
  static bool install();
};

#include "ui/widgets/UiLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool UiLanguage::install() {
  // The application owns it: a translator must outlive every text it gives.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    qWarning("Qt's Korean translation is missing: its own dialogs stay in English");
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

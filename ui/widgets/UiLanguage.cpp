#include "ui/widgets/UiLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// Qt 6 asks for the file list's kinds ("Folder", "Drive") under a class name
// its Korean translation does not know yet; the same texts are there under
// the folder dialog's old name, so this asks for them by that one.
class RenamedQtTexts : public QTranslator {
public:
  RenamedQtTexts(const QTranslator& qt, QObject* parent) : QTranslator(parent), qt(qt) {}

  QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override
  {
    if (qstrcmp(context, "QAbstractFileIconProvider") == 0)
      return qt.translate("QFileDialog", sourceText, disambiguation, n);
    return QString();
  }
  bool isEmpty() const override { return false; }

private:
  const QTranslator& qt;
};

} // namespace

bool UiLanguage::install() {
  const QLocale korean(QLocale::Korean, QLocale::SouthKorea);
  QLocale::setDefault(korean);
  // The application owns them: a translator must outlive every text it gives.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(korean, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    qWarning("Qt's Korean translation is missing: its own dialogs stay in English");
    return false;
  }
  return QCoreApplication::installTranslator(translator) &&
         QCoreApplication::installTranslator(new RenamedQtTexts(*translator, translator));
}

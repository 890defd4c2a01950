// The five tray icons as the tray shows them, at both tray sizes, on one
// sheet for people to look at and for probes to check.
#include "TraySheet.h"
#include "support/GuiTestMain.h"

class TestTraySheet : public QObject {
  Q_OBJECT

private slots:
  void fiveStatesAtBothSizes() {
    SyncStartup startup;
    MainDialog dialog;
    TraySheet sheet(startup, dialog);
    const QImage image = shot(&sheet, QStringLiteral("tray_states"));
    const QStringList missed = sheet.misses(image);
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(", ")));
  }
};

NIMBREL_GUI_TEST_MAIN(TestTraySheet)
#include "tst_traysheet.moc"

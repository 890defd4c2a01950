// The updater's windows for the gallery: the offer, and the download under
// way. The program's own gallery test lists them in the index with the rest.
#include "OpenUpdateDialog.h"
#include "support/Gallery.h"
#include "support/GuiTestMain.h"

#include "ui_UpdateDialog.h"

class TestUpdaterGallery : public QObject {
    Q_OBJECT
    TestHttpServer server{TestHttpServer::Tls::Trusted};
    Gallery gallery{QStringLiteral("updater")};

private slots:
    void initTestCase() { QVERIFY(server.listen()); }

    void offerThenDownload()
    {
        UpdateDialog* dialog = openUpdateDialog(server, stalledInstaller(server));
        const QString window = QStringLiteral("Updater (UpdateDialog)");
        gallery.take(dialog->frame, QStringLiteral("updater_offer"), window, QStringLiteral("an update is offered"));
        probeFrame(gallery, dialog->frame, QStringLiteral(":/image/res/bg_update01.png"),
                   QStringLiteral(":/image/res/ic_close01.png"), &dialog->btnUpdate,
                   QStringLiteral(":/image/res/bt_c01.png"));
        QVERIFY(gallery.lastHeld());

        dialog->btnUpdate.click();
        gallery.take(dialog->frame, QStringLiteral("updater_download"), window, QStringLiteral("downloading"));
        // No button while it downloads: the progress bar's track in its place.
        probeFrame(gallery, dialog->frame, QStringLiteral(":/image/res/bg_update02.png"),
                   QStringLiteral(":/image/res/ic_close01.png"), nullptr, QString());
        const QImage track(QStringLiteral(":/image/res/img_progress01.png"));
        gallery.check(QStringLiteral("progress track"),
                      dialog->ui->progressBar->mapTo(dialog->frame, QPoint(130, 7)), track.pixelColor(130, 7));
        QVERIFY(gallery.lastHeld());
        delete dialog->frame;
    }
};

NIMBREL_GUI_TEST_MAIN(TestUpdaterGallery)
#include "tst_updatergallery.moc"

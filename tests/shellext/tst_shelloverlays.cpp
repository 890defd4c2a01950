// The three overlay identifiers as a file manager asks them, answered by
// the real status server from a test database: which item shows which
// overlay, what a silent or absent program gives, and the icon each names.
#include "ShellHost.h"
#include "StatusFixture.h"
#include "shellext/ShellClassIds.h"
#include "shellext/com/IShellIconOverlayIdentifier.h"

#include <QtTest>
#include <array>

// Each test gets a fresh fixture and an opened host from init, then creates the three identifiers
// itself, after starting a server where it wants one, so a test decides what the identifiers find
// when they come up.
class TestShellOverlays : public QObject {
    Q_OBJECT

    StatusFixture fixture;
    ShellHost host;
    // Ordered as in createIcons. In the data rows below, index 0 is the synced overlay, 1 is in
    // progress and 2 is failed, and claims() reports them in that order.
    std::array<ComRef<IShellIconOverlayIdentifier>, 3> icons;

    void createIcons()
    {
        const CLSID* classes[] = {&CLSID_TesselShellIcon1, &CLSID_TesselShellIcon2, &CLSID_TesselShellIcon3};
        for (int i = 0; i < 3; ++i) {
            // Each class id is created through the host as its own object and asked for the
            // overlay interface; a null result fails the test.
            icons[i] = host.create<IShellIconOverlayIdentifier>(*classes[i], IID_IShellIconOverlayIdentifier);
            QVERIFY(icons[i]);
        }
    }

    // "1" for each identifier, in order, that claims the item.
    QString claims(const QString& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
    {
        QString out;
        for (auto& icon : icons) {
            // QString's UTF-16 data has the same unit width as char16_t, so the cast passes the
            // path without copying. The QString must live until the call returns.
            const HRESULT hr = icon->IsMemberOf(reinterpret_cast<const char16_t*>(path.utf16()), attributes);
            // An error HRESULT shows as "?", so it cannot pass for a plain refusal. For example,
            // an item claimed by the second identifier alone gives "010".
            out += hr == S_OK ? "1" : hr == S_FALSE ? "0" : "?";
        }
        return out;
    }

private slots:
    void init()
    {
        fixture.setUp();
        QVERIFY(host.open());
    }
    void cleanup()
    {
        // The identifiers are released before the fixture is torn down and the host is closed, so
        // no object outlives the host that created it.
        for (auto& icon : icons)
            icon.reset();
        fixture.tearDown();
        QVERIFY(host.close());
    }

    void theLetters_data()
    {
        QTest::addColumn<QString>("path"); // below the case's folder
        QTest::addColumn<QString>("claimed");
        QTest::newRow("G synced") << "/Nimbrel/g.txt" << "100";
        QTest::newRow("G the sync folder itself") << "/Nimbrel" << "100";
        QTest::newRow("G a folder") << "/Nimbrel/Docs" << "100";
        QTest::newRow("T transferring") << "/Nimbrel/t.txt" << "010";
        QTest::newRow("X not in the database") << "/Nimbrel/new.txt" << "010";
        QTest::newRow("U upload pending") << "/Nimbrel/u.txt" << "010";
        QTest::newRow("F failed") << "/Nimbrel/f.txt" << "001";
        QTest::newRow("D deleted on the server") << "/Nimbrel/d.txt" << "000";
        QTest::newRow("I blocked") << "/Nimbrel/i.txt" << "000";
        // The server would answer X for it; the name is the sync's never.
        QTest::newRow("a backslash in the name") << "/Nimbrel/back\\slash.txt" << "000";
        QTest::newRow("outside the sync folder") << "/elsewhere" << "000";
    }
    void theLetters()
    {
        QFETCH(QString, path);
        QFETCH(QString, claimed);
        fixture.startServer();
        createIcons();
        // The row's path is appended to fixture.base, and the server is started with its default
        // arguments before any identifier exists.
        QCOMPARE(claims(fixture.base + path), claimed);
    }

    void withoutTheProgramNothingIsClaimed()
    {
        createIcons();
        // No server was started, so neither a visible item nor a hidden one gets any overlay.
        QCOMPARE(claims(fixture.root + "/f.txt"), QStringLiteral("000"));
        QCOMPARE(claims(fixture.root + "/f.txt", FILE_ATTRIBUTE_HIDDEN), QStringLiteral("000"));
    }

    // The program publishes its folder but answers nothing: a visible item
    // shows as failed, a hidden one is spared.
    void aSilentProgram()
    {
        fixture.startServer(false);
        createIcons();
        // The hidden item is put to the third identifier alone, because that identifier claims
        // visible items in this case.
        QCOMPARE(icons[2]->IsMemberOf(reinterpret_cast<const char16_t*>((fixture.root + "/.hidden.txt").utf16()),
                                      FILE_ATTRIBUTE_HIDDEN),
                 S_FALSE);
        // g.txt is synced in the database used by theLetters, yet it shows as failed here because
        // the server gives no answer.
        QCOMPARE(claims(fixture.root + "/g.txt"), QStringLiteral("001"));
    }

    void overlayInfo_data()
    {
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("index");
        QTest::newRow("synced") << 0 << -1006;
        QTest::newRow("in progress") << 1 << -1008;
        QTest::newRow("failed") << 2 << -1010;
    }
    void overlayInfo()
    {
        QFETCH(int, icon);
        QFETCH(int, index);
        createIcons();
        const std::u16string program = fixture.program.toStdU16String();
        // Counts the program path plus its terminating null, in UTF-16 units. The four extra '#'
        // units show whether anything is written past that count.
        const int fit = int(program.size()) + 1;
        std::u16string buffer(fit + 4, u'#');
        int gotIndex = 7;
        DWORD flags = 7;
        // One unit short: nothing is written.
        QCOMPARE(icons[icon]->GetOverlayInfo(buffer.data(), fit - 1, &gotIndex, &flags), HRESULT(0x8007007A));
        QCOMPARE(buffer, std::u16string(fit + 4, u'#'));
        QCOMPARE(gotIndex, 7);
        // At exactly fit units, the path and its null fill the buffer, and the unit just after it
        // must still be '#'.
        QCOMPARE(icons[icon]->GetOverlayInfo(buffer.data(), fit, &gotIndex, &flags), S_OK);
        QCOMPARE(QString::fromStdU16String(buffer.substr(0, fit)), fixture.program + QChar(0));
        QCOMPARE(buffer[fit], u'#');
        QCOMPARE(gotIndex, index);
        QCOMPARE(flags, DWORD(3));
        // Preset to 5 so that a call leaving it untouched cannot pass as 0.
        int priority = 5;
        QCOMPARE(icons[icon]->GetPriority(&priority), S_OK);
        QCOMPARE(priority, 0);
    }

    void withoutTheProgramPathTheIconFileIsEmpty()
    {
        // With this value deleted, GetOverlayInfo still succeeds. It writes an empty string but
        // keeps the same index as in overlayInfo.
        QVERIFY(RegistryStore::deleteValue(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run"));
        createIcons();
        char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
        int index = 0;
        DWORD flags = 0;
        QCOMPARE(icons[0]->GetOverlayInfo(buffer, 4, &index, &flags), S_OK);
        QCOMPARE(buffer[0], u'\0');
        QCOMPARE(index, -1006);
    }
};

QTEST_GUILESS_MAIN(TestShellOverlays)
#include "tst_shelloverlays.moc"

// Registration as the installation runs it: the whole tree the scripts and
// approval values leave, what unregistration takes away again, and refused
// keys.
#include "ShellHost.h"
#include "platform/posix/RegistryStore.h"
#include "shellext/shellcalls/ModuleCalls.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

using Root = RegistryStore::Root;

// Used to name overlay keys for a refused write, relative to the local machine root.
const char* const OverlayParent = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
// Spelled "Software" while machine() lists "SOFTWARE". The two agree in the comparisons because
// normal() lowers both sides.
const char* const Approved = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Every key of a root as "ROOT\key" and every value as
// "ROOT\key\t[name]=text", in key order.
void dumpKey(Root root, const QString& prefix, const std::string& key, QStringList& out)
{
    // At the top level, key is a single name, so path becomes, for example, "HKCR\CLSID". Deeper
    // keys are joined with a backslash by the recursive call below.
    const QString path = prefix + QString::fromStdString(key);
    out << path;
    for (const std::string& name : RegistryStore::valueNames(root, key)) {
        RegistryStore::Value value;
        RegistryStore::readValue(root, key, name, value);
        // A default value has an empty name, which gives lines such as
        // "HKCR\CLSID\{...}\t[]=text".
        out << path + "\t[" + QString::fromStdString(name) + "]=" + QString::fromStdString(value.text);
    }
    // The key's own lines come before its subkeys, depth first. Order is thrown away by normal()
    // anyway.
    for (const std::string& sub : RegistryStore::subKeys(root, key))
        dumpKey(root, prefix, key.empty() ? sub : key + "\\" + sub, out);
}

// Keys and value names match without regard to case, and their order is the
// store's: compared as sorted lower-case lines.
QStringList normal(QStringList lines)
{
    for (QString& line : lines)
        line = line.toLower();
    lines.sort();
    return lines;
}

QStringList tree()
{
    QStringList out;
    // Only the classes root and the local machine root are dumped, each starting from the subkeys
    // of its empty top key.
    for (const std::string& top : RegistryStore::subKeys(Root::ClassesRoot, ""))
        dumpKey(Root::ClassesRoot, "HKCR\\", top, out);
    for (const std::string& top : RegistryStore::subKeys(Root::LocalMachine, ""))
        dumpKey(Root::LocalMachine, "HKLM\\", top, out);
    return normal(out);
}

QStringList classKeys(const QString& clsid, const QString& text, const QString& library)
{
    const QString key = "HKCR\\CLSID\\" + clsid;
    // Each class yields five lines: its key, its default text, the InprocServer32 key, that key's
    // default library path, and an Apartment threading model.
    return {key, key + "\t[]=" + text, key + "\\InprocServer32", key + "\\InprocServer32\t[]=" + library,
            key + "\\InprocServer32\t[ThreadingModel]=Apartment"};
}

// What stays after unregistration: the shared parents and someone else's
// class.
QStringList parents()
{
    // The foreign class survives, but the stale key seeded under a registered class does not:
    // unregistration removes it along with its class.
    return {"HKCR\\*", "HKCR\\*\\ShellEx", "HKCR\\*\\ShellEx\\ContextMenuHandlers", "HKCR\\AppID", "HKCR\\CLSID",
            "HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}",
            "HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}\t[]=someone else's", "HKCR\\Directory",
            "HKCR\\Directory\\ShellEx", "HKCR\\Directory\\ShellEx\\ContextMenuHandlers"};
}

} // namespace

// Every test starts from empty store files seeded with a foreign class, a stale subkey below a
// registered class and a foreign approval value. The overlay reload count is also taken as the
// baseline.
class TestShellRegistration : public QObject {
    Q_OBJECT

    ShellHost host;
    QString library;
    int reloads = 0;

    QStringList registered() const
    {
        const QString appId = "HKCR\\AppID\\{2F8D6C13-74B0-4E25-9A1F-E06B3D57C248}";
        const QString menu = "{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E54}";
        QStringList out = {"HKCR\\*", "HKCR\\*\\ShellEx", "HKCR\\*\\ShellEx\\ContextMenuHandlers",
                           "HKCR\\*\\ShellEx\\ContextMenuHandlers\\NimbrelShell",
                           "HKCR\\*\\ShellEx\\ContextMenuHandlers\\NimbrelShell\t[]=" + menu, "HKCR\\AppID", appId,
                           appId + "\t[]=NimbrelShell", "HKCR\\AppID\\NimbrelShell.DLL",
                           "HKCR\\AppID\\NimbrelShell.DLL\t[AppID]={2F8D6C13-74B0-4E25-9A1F-E06B3D57C248}",
                           "HKCR\\CLSID"};
        // mid(0, 2) keeps just the key and default text of the foreign class, which was seeded
        // without an InprocServer32 key.
        out << classKeys("{11111111-2222-3333-4444-555555555555}", "someone else's", "/elsewhere.so").mid(0, 2);
        // The stale subkey under the class ending in 50 is not listed. So registering must remove
        // it rather than keep it beside the new entries.
        out << classKeys("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50}", "NimbrelShell", library)
            << classKeys("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E51}", "NimbrelShell Class", library)
            << classKeys("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E52}", "NimbrelShell Class", library)
            << classKeys(menu, "NimbrelShellContextMenu Class", library);
        out << "HKCR\\Directory" << "HKCR\\Directory\\ShellEx" << "HKCR\\Directory\\ShellEx\\ContextMenuHandlers"
            << "HKCR\\Directory\\ShellEx\\ContextMenuHandlers\\NimbrelShell"
            << "HKCR\\Directory\\ShellEx\\ContextMenuHandlers\\NimbrelShell\t[]=" + menu;
        return out;
    }

    // Explorer, the overlay parent, Shell Extensions, Approved and the foreign approval value are
    // listed in every case. approvals adds four approval values; overlays adds the three overlay
    // keys with their defaults.
    QStringList machine(bool approvals, bool overlays) const
    {
        QStringList out = {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\Microsoft", "HKLM\\SOFTWARE\\Microsoft\\Windows",
                           "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion"};
        const QString shellExt = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions";
        const QString explorer = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer";
        const QString overlay = explorer + "\\ShellIconOverlayIdentifiers";
        out << explorer << overlay;
        if (overlays) {
            // Key i starts with the digit i, and its default value is the class id ending in the
            // same digit. For example, i = 1 gives the key "1…" pointing to the class ending in
            // 51.
            for (int i = 0; i < 3; ++i)
                out << overlay + QStringLiteral("\\%1NimbrelShellIcon").arg(i)
                    << overlay + QStringLiteral("\\%1NimbrelShellIcon\t[]={5B1E2A74-0D9C-4F3B-A8E6-31C47D901E5%1}")
                                     .arg(i);
        }
        out << shellExt << shellExt + "\\Approved" << shellExt + "\\Approved\t[foreign]=kept";
        if (approvals) {
            // Approvals cover the three classes that the overlay keys name, plus the context menu
            // class ending in 54.
            for (const char* id : {"50", "51", "52", "54"})
                out << shellExt + "\\Approved\t[{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E" + id + "}]=NimbrelShell";
        }
        return out;
    }

private slots:
    void init()
    {
        // Deleting both roots' backing files starts every test from an empty store.
        for (Root root : {Root::ClassesRoot, Root::LocalMachine})
            QFile::remove(QString::fromStdString(RegistryStore::filePath(root)));
        // Someone else's class, a stale key below one of ours, and another
        // approval value: registration replaces only what is its own.
        QVERIFY(RegistryStore::setString(Root::ClassesRoot, "CLSID\\{11111111-2222-3333-4444-555555555555}", "",
                                         "someone else's"));
        QVERIFY(RegistryStore::createKey(Root::ClassesRoot,
                                         "CLSID\\{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E50}\\Stale"));
        QVERIFY(RegistryStore::setString(Root::LocalMachine, Approved, "foreign", "kept"));
        QVERIFY(host.open());
        // The library path is canonicalised because each InprocServer32 default must match it
        // exactly.
        library = QFileInfo(NIMBREL_SHELL_LIBRARY).canonicalFilePath();
        // Later checks count reloads relative to this baseline, so only reloads from the current
        // test count.
        reloads = ShellCalls::iconOverlayReloads();
    }
    void cleanup()
    {
        for (Root root : {Root::ClassesRoot, Root::LocalMachine})
            RegistryStore::refuseWritesTo(root, "");
        QVERIFY(host.close());
    }

    void registrationWritesTheWholeTreeOnce()
    {
        // A thread locale set before registering and checked afterwards shows that registration
        // leaves the caller's thread locale as it found it.
        ShellCalls::setThreadLocale(0x0412);
        QCOMPARE(host.registerServer(), S_OK);
        QCOMPARE(tree(), normal(registered() + machine(true, true)));
        // Exactly one overlay reload per successful registration.
        QCOMPARE(ShellCalls::iconOverlayReloads(), reloads + 1);
        QCOMPARE(ShellCalls::threadLocale(), 0x0412u);

        // Again over itself: the same tree.
        QCOMPARE(host.registerServer(), S_OK);
        // Registering over an existing registration adds no duplicates and leaves nothing stale.
        QCOMPARE(tree(), normal(registered() + machine(true, true)));
    }

    void unregistrationLeavesOnlyTheSharedParents()
    {
        QCOMPARE(host.registerServer(), S_OK);
        QCOMPARE(host.unregisterServer(), S_OK);
        // machine(false, false) still lists the Explorer and overlay parent keys, so
        // unregistration keeps those shared parents.
        QCOMPARE(tree(), normal(parents() + machine(false, false)));
        // Nothing registered: nothing to take, no failure.
        QCOMPARE(host.unregisterServer(), S_OK);
    }

    void refusedKeys_data()
    {
        QTest::addColumn<int>("root");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<int>("reloadsAdded");
        // Written before the approval values: every script stays.
        QTest::newRow("approval key") << int(Root::LocalMachine) << QString(Approved) << QStringList() << 0;
        // The second overlay script stops at its overlay key; the third never runs.
        QTest::newRow("an overlay key") << int(Root::LocalMachine)
                                        << QString(OverlayParent) + "\\1NimbrelShellIcon"
                                        << QStringList{"HKLM\\" + QString(OverlayParent) + "\\1NimbrelShellIcon",
                                                       "HKLM\\" + QString(OverlayParent) + "\\2NimbrelShellIcon",
                                                       "HKCR\\CLSID\\{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E52}"}
                                        << 1;
    }
    void refusedKeys()
    {
        QFETCH(int, root);
        QFETCH(QString, key);
        QFETCH(QStringList, missing);
        QFETCH(int, reloadsAdded);
        RegistryStore::refuseWritesTo(Root(root), key.toStdString());
        QCOMPARE(host.registerServer(), E_ACCESSDENIED);
        QCOMPARE(ShellCalls::iconOverlayReloads(), reloads + reloadsAdded);

        // Every expected line that starts with a missing prefix must be absent, and every other
        // expected line must be present. Expected lines are lower case, so each prefix is lowered
        // too. For example, the prefix for the class ending in 52 strikes all five of its lines.
        const QStringList expected = normal(registered() + machine(false, true));
        const QStringList written = tree();
        for (const QString& line : expected) {
            const bool gone = std::any_of(missing.begin(), missing.end(),
                                          [&](const QString& m) { return line.startsWith(m.toLower()); });
            QVERIFY2(written.contains(line) != gone, qPrintable(line));
        }
        // In both rows, no approval value naming the server is left in the tree.
        for (const QString& line : written)
            QVERIFY2(!line.contains("=nimbrelshell") || !line.contains("approved"), qPrintable(line));
    }

    // Removal goes on past approval values it cannot take.
    void unregistrationIgnoresALockedApprovalKey()
    {
        QCOMPARE(host.registerServer(), S_OK);
        // The Approved key is locked after a successful registration. machine(true, false) then
        // shows its approval values still present while the overlay keys are gone.
        RegistryStore::refuseWritesTo(Root::LocalMachine, Approved);
        QCOMPARE(host.unregisterServer(), S_OK);
        RegistryStore::refuseWritesTo(Root::LocalMachine, "");
        QCOMPARE(tree(), normal(parents() + machine(true, false)));
    }
};

QTEST_GUILESS_MAIN(TestShellRegistration)
#include "tst_shellregistration.moc"

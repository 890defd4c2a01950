// The "Nimbrel" menu as a file manager builds it, over a real folder tree
// with the real status server: the submenu for each kind of item, what each
// command starts, and what the menu refuses.
#include "ShellHost.h"
#include "StatusFixture.h"
#include "shellext/ShellClassIds.h"
#include "shellext/com/IContextMenu.h"
#include "shellext/com/IShellExtInit.h"
#include "shellext/shellcalls/DropList.h"
#include "shellext/shellhost/HostSelection.h"
#include "shellext/shellcalls/ItemIdList.h"
#include "shellext/shellcalls/MenuBitmap.h"
#include "shellext/shellcalls/PopupMenu.h"

#include <QtTest>
#include <memory>

namespace {

using ShellCalls::PopupMenu;

// Unlike the helper in the calls test, toStdU16String copies the text.
std::u16string u16(const QString& text)
{
    return text.toStdU16String();
}

// The host's own menu with one item of its own, and what the extension put
// in at position 1.
struct Shown {
    // texts holds the added item's text, then its submenu's texts in order. ownIdsInOrder requires
    // submenu ids to run up from the first id given (100) and the item itself to take the next.
    // For example, three entries get 100, 101 and 102, and the item gets 103.
    HRESULT result = E_FAIL;
    QStringList texts;
    bool ownIdsInOrder = true;
    bool bitmap = false;
};

// The host menu has its own item at 0 with id 1 and asks for the extension's items at position 1,
// ids 100 to 200. If nothing is added, itemCount stays 1 and texts stays empty. The unique_ptr
// destroys the host menu on return, taking the extension's submenu with it.
Shown show(IContextMenu* menu, UINT flags = CMF_NORMAL)
{
    std::unique_ptr<PopupMenu, bool (*)(PopupMenu*)> host(PopupMenu::create(), &PopupMenu::destroy);
    ShellCalls::MenuItemInfo own;
    own.mask = ShellCalls::MenuItemId | ShellCalls::MenuItemText;
    own.id = 1;
    own.text = u"열기";
    host->insertItem(0, own);
    Shown shown;
    shown.result = menu->QueryContextMenu(host.get(), 1, 100, 200, flags);
    if (host->itemCount() == 1)
        return shown;
    const PopupMenu::Item& item = host->item(1);
    shown.texts << QString::fromStdU16String(item.text);
    if (item.subMenu) {
        for (std::size_t i = 0; i < item.subMenu->itemCount(); ++i) {
            shown.texts << QString::fromStdU16String(item.subMenu->item(i).text);
            shown.ownIdsInOrder = shown.ownIdsInOrder && item.subMenu->item(i).id == 100 + i;
        }
        shown.ownIdsInOrder = shown.ownIdsInOrder && item.id == 100 + item.subMenu->itemCount();
    }
    // The unchecked bitmap must have more than 8 bytes with 'P' as its second byte, as in the PNG
    // header the calls test builds, and no checked bitmap may be set.
    shown.bitmap = item.uncheckedBitmap && item.uncheckedBitmap->bytes().size() > 8
                   && item.uncheckedBitmap->bytes()[1] == 'P' && !item.checkedBitmap;
    return shown;
}

HRESULT invoke(IContextMenu* menu, LPCSTR verb)
{
    CMINVOKECOMMANDINFO info;
    // lpVerb is either a verb string or, through MAKEINTRESOURCEA, a command offset from the first
    // id.
    info.lpVerb = verb;
    info.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&info);
}

} // namespace

// Runs the menu class against StatusFixture's folder tree and status server, checking the menu
// texts, what InvokeCommand starts and the refusals.
class TestShellContextMenu : public QObject {
    Q_OBJECT

    StatusFixture fixture;
    ShellHost host;

    // A menu object initialised with a selection of these paths.
    ComRef<IContextMenu> menuFor(const QStringList& paths, HRESULT expected = S_OK)
    {
        // Returns null when Initialize's result differs from expected or owed() is not 1.
        // Otherwise the caller gets an initialised menu.
        ComRef<IContextMenu> menu = host.create<IContextMenu>(CLSID_TesselContextMenu, IID_IContextMenu);
        ComRef<IShellExtInit> init;
        if (!menu || menu->QueryInterface(IID_IShellExtInit, init.out()) != S_OK)
            return menu;
        std::vector<std::u16string> files;
        for (const QString& path : paths)
            files.push_back(u16(path));
        HostSelection selection(files);
        const HRESULT hr = init->Initialize(nullptr, &selection, nullptr);
        if (hr != expected)
            qWarning("Initialize gave 0x%08x", unsigned(hr));
        // The medium went back, its memory unlocked.
        if (selection.owed() != 1 || selection.drop.lockCount() != selection.drop.unlockCount())
            qWarning("the selection's medium was not released");
        return hr == expected && selection.owed() == 1 ? std::move(menu) : ComRef<IContextMenu>();
    }

private slots:
    void init()
    {
        // The fixture's folders, database and registry value exist before the library is loaded;
        // cleanup stops the server before unloading.
        fixture.setUp();
        QVERIFY(host.open());
    }
    void cleanup()
    {
        fixture.tearDown();
        QVERIFY(host.close());
    }

    void theMenus_data()
    {
        QTest::addColumn<QString>("path"); // below the case's folder
        QTest::addColumn<QString>("program"); // running, silent, absent
        QTest::addColumn<QStringList>("texts");
        // offset is the command to invoke, counted from the first id; -1 means no menu at all.
        // started is the recorded argument list.
        QTest::addColumn<int>("offset");
        QTest::addColumn<QStringList>("started");
        const QString go = "Nimbrel 가기";
        QTest::newRow("outside") << "/elsewhere" << "running" << QStringList() << -1 << QStringList();
        QTest::newRow("the sync folder: history")
            << "/Nimbrel" << "running" << QStringList{"Nimbrel", go, "히스토리", "환경설정"} << 1
            << QStringList{"-history", "/"};
        QTest::newRow("the sync folder: settings")
            << "/Nimbrel" << "running" << QStringList{"Nimbrel", go, "히스토리", "환경설정"} << 2
            << QStringList{"-env"};
        QTest::newRow("an unshared folder") << "/Nimbrel/Docs/Plan" << "running"
                                            << QStringList{"Nimbrel", go, "공유하기"} << 1
                                            << QStringList{"-share", "/Docs/Plan"};
        QTest::newRow("a shared folder") << "/Nimbrel/shared/one" << "running"
                                         << QStringList{"Nimbrel", go, "공유관리"} << 1
                                         << QStringList{"-shareinfo", "/shared/one"};
        // For a file, the command names its parent folder, relative to the sync root.
        QTest::newRow("a file") << "/Nimbrel/Docs/a.txt" << "running" << QStringList{"Nimbrel", go} << 0
                                << QStringList{"-openweb", "/Docs"};
        QTest::newRow("a top-level file") << "/Nimbrel/b.txt" << "running" << QStringList{"Nimbrel", go} << 0
                                          << QStringList{"-openweb", "/"};
        // With no server, or one that does not answer, the menu shrinks to its top item and the
        // restart entry.
        QTest::newRow("not running") << "/Nimbrel/Docs" << "absent" << QStringList{"Nimbrel", "싱크 재 시작"} << 0
                                     << QStringList();
        QTest::newRow("share not answered") << "/Nimbrel/Docs/Plan" << "silent"
                                            << QStringList{"Nimbrel", "싱크 재 시작"} << 0 << QStringList();
        // A backslash in a name gets no menu.
        QTest::newRow("a name with a backslash") << "/Nimbrel/back\\slash" << "running" << QStringList() << -1
                                                 << QStringList();
        // One argument, whatever the name holds.
        QTest::newRow("a name with quotes") << "/Nimbrel/x\" -remove \"1" << "running"
                                            << QStringList{"Nimbrel", go, "공유하기"} << 1
                                            << QStringList{"-share", "/x\" -remove \"1"};
    }
    void theMenus()
    {
        QFETCH(QString, path);
        QFETCH(QString, program);
        QFETCH(QStringList, texts);
        QFETCH(int, offset);
        QFETCH(QStringList, started);
        // "silent" starts a server that does not answer; "absent" starts none.
        if (program != "absent")
            fixture.startServer(program == "running");
        const int menusBefore = PopupMenu::liveCount();
        ComRef<IContextMenu> menu = menuFor({fixture.base + path});
        QVERIFY(menu);
        const Shown shown = show(menu.get());
        QCOMPARE(shown.texts, texts);
        // The result's code is the number of items added, top item included. For example, the sync
        // folder's four texts give 4, and an empty list gives 0.
        QCOMPARE(shown.result, MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, texts.size()));
        // The submenu went with the host menu in show(), so no menu is left alive.
        QCOMPARE(PopupMenu::liveCount(), menusBefore);
        if (offset < 0) {
            QCOMPARE(invoke(menu.get(), MAKEINTRESOURCEA(0)), E_INVALIDARG);
            return;
        }
        QVERIFY(shown.ownIdsInOrder);
        QVERIFY(shown.bitmap);
        QCOMPARE(invoke(menu.get(), MAKEINTRESOURCEA(UINT(offset))), S_OK);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.hasLaunched(), OutcomeWaitMs);
        QCOMPARE(fixture.launched(), started);
        // The program is started in its own folder, the base's "app", and not in the caller's.
        QCOMPARE(fixture.launchFolder(), fixture.base + "/app");
    }

    void commandsTheMenuRefuses()
    {
        fixture.startServer();
        ComRef<IContextMenu> menu = menuFor({fixture.root});
        QVERIFY(menu);
        // Before the menu was built there is no command.
        QCOMPARE(invoke(menu.get(), MAKEINTRESOURCEA(0)), E_INVALIDARG);
        // A default-only build adds nothing yet succeeds.
        QCOMPARE(show(menu.get(), CMF_DEFAULTONLY).texts, QStringList());
        QCOMPARE(show(menu.get(), CMF_DEFAULTONLY).result, S_OK);
        // A normal build adds four texts, the top item and three commands. Offsets 0 to 2 are
        // therefore valid and 3 is refused below.
        QCOMPARE(show(menu.get()).texts.size(), 4);
        // Verb strings are refused, as are a null info and every string type from
        // GetCommandString.
        QCOMPARE(invoke(menu.get(), "open"), E_INVALIDARG);
        QCOMPARE(invoke(menu.get(), MAKEINTRESOURCEA(3)), E_INVALIDARG);
        QCOMPARE(menu->InvokeCommand(nullptr), E_INVALIDARG);
        char name[64] = {};
        for (UINT type : {GCS_VERBA, GCS_HELPTEXTA, GCS_VERBW, GCS_HELPTEXTW})
            QCOMPARE(menu->GetCommandString(0, type, nullptr, name, sizeof name), E_INVALIDARG);
        QVERIFY(!fixture.hasLaunched());
    }

    // Without the program's path the command starts nothing and still
    // succeeds.
    void noProgramPath()
    {
        // With the "run" value gone and no server started in this slot, the menu offers only the
        // restart entry.
        QVERIFY(RegistryStore::deleteValue(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run"));
        ComRef<IContextMenu> menu = menuFor({fixture.root});
        QVERIFY(menu);
        QCOMPARE(show(menu.get()).texts, QStringList({"Nimbrel", "싱크 재 시작"}));
        QCOMPARE(invoke(menu.get(), MAKEINTRESOURCEA(0)), S_OK);
        // The 300 ms wait gives a stray launch time to show up before the check.
        QTest::qWait(300);
        QVERIFY(!fixture.hasLaunched());
    }

    void initialize_data()
    {
        QTest::addColumn<QString>("how");
        // "#N" rows build a path of exactly N units; the how column picks an item id, a plain
        // drop, a data object refusing its data, or a drop refusing its locks.
        QTest::addColumn<QStringList>("paths"); // below the sync folder; "#N" a name of N units
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("texts");
        const QString go = "Nimbrel 가기";
        QTest::newRow("an item id") << "id" << QStringList{"/Docs/Plan"} << int(S_OK)
                                    << QStringList{"Nimbrel", go, "공유하기"};
        QTest::newRow("the first of two files") << "drop" << QStringList{"/Docs/a.txt", ""} << int(S_OK)
                                                << QStringList{"Nimbrel", go};
        QTest::newRow("an empty drop") << "drop" << QStringList() << int(E_INVALIDARG) << QStringList();
        QTest::newRow("no drop data") << "refused" << QStringList{"/b.txt"} << int(E_INVALIDARG) << QStringList();
        QTest::newRow("memory not locked") << "unlockable" << QStringList{"/b.txt"} << int(E_INVALIDARG)
                                           << QStringList();
        // 259 units are accepted; 260 and more are refused, in a drop and as an item id alike.
        QTest::newRow("259 units") << "drop" << QStringList{"#259"} << int(S_OK) << QStringList{"Nimbrel", go};
        QTest::newRow("260 units") << "drop" << QStringList{"#260"} << int(E_INVALIDARG) << QStringList();
        QTest::newRow("300 units") << "drop" << QStringList{"#300"} << int(E_INVALIDARG) << QStringList();
        QTest::newRow("300 units as an item id") << "id" << QStringList{"#300"} << int(E_INVALIDARG)
                                                 << QStringList();
    }
    void initialize()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, paths);
        QFETCH(int, result);
        QFETCH(QStringList, texts);
        fixture.startServer();
        std::vector<std::u16string> files;
        for (const QString& path : paths) {
            QString full = fixture.root + path;
            if (path.startsWith('#')) {
                // A file in the sync folder whose whole path has this length;
                // the longer ones are refused before anything looks at them.
                full = fixture.root + "/";
                // Pads with 'n' up to the requested length. For example, if the root plus "/" is
                // 40 units, "#259" adds 219. Only paths of 259 units or fewer are created on disk.
                full += QString(path.mid(1).toInt() - full.size(), QChar('n'));
                QVERIFY(full.size() > 259 || StatusFixture::touch(full));
            }
            files.push_back(u16(full));
        }
        ComRef<IContextMenu> menu = host.create<IContextMenu>(CLSID_TesselContextMenu, IID_IContextMenu);
        ComRef<IShellExtInit> init;
        QCOMPARE(menu->QueryInterface(IID_IShellExtInit, init.out()), S_OK);
        HostSelection selection(files);
        selection.refuseData = how == "refused";
        selection.drop.refuseLocks(how == "unlockable");
        HRESULT hr;
        // An item id goes in as the folder argument with no data object at all.
        if (how == "id") {
            const ShellCalls::ItemIdList folder(files.front());
            hr = init->Initialize(&folder, nullptr, nullptr);
        } else {
            hr = init->Initialize(nullptr, &selection, nullptr);
        }
        QCOMPARE(hr, HRESULT(result));
        // Whatever the path, owed() must read 1 and every lock must be matched by an unlock, even
        // for the id rows and refused selections.
        QCOMPARE(selection.owed(), 1u);
        QCOMPARE(selection.drop.unlockCount(), selection.drop.lockCount());
        // Only a successful Initialize leaves a menu worth building.
        if (hr == S_OK)
            QCOMPARE(show(menu.get()).texts, texts);
    }
};

QTEST_GUILESS_MAIN(TestShellContextMenu)
#include "tst_shellcontextmenu.moc"

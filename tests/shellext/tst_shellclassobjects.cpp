// The class objects as a host meets them: one cached object per class, the
// interfaces of each class, aggregation, the unload rule, and unloading and
// loading the library again.
#include "ShellHost.h"
#include "shellext/ShellClassIds.h"
#include "shellext/com/IContextMenu.h"
#include "shellext/com/IShellExtInit.h"
#include "shellext/com/IShellIconOverlayIdentifier.h"

#include <QtTest>

// Registers GUID so the data rows can carry class ids through QFETCH.
Q_DECLARE_METATYPE(GUID)

namespace {

// An outer object that only counts what its inner one hands it.
class Outer final : public IUnknown {
public:
    // It refuses every interface and nulls the output, so any query the inner object passes on to
    // its outer one fails.
    HRESULT QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts never free anything; the object lives on the stack and starts at 1.
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    ULONG count = 1;
};

} // namespace

// Loads the library through ShellHost per slot and checks class objects, instances, aggregation
// and the unload count against COM's rules.
class TestShellClassObjects : public QObject {
    Q_OBJECT

    ShellHost host;

private slots:
    void init() { QVERIFY(host.open()); }
    // close() must actually unload the library, so any reference a slot leaks makes cleanup fail.
    void cleanup() { QVERIFY(host.close()); }

    void theClasses_data()
    {
        QTest::addColumn<GUID>("clsid");
        QTest::addColumn<bool>("isMenu");
        QTest::newRow("context menu") << CLSID_TesselContextMenu << true;
        QTest::newRow("synced overlay") << CLSID_TesselShellIcon1 << false;
        QTest::newRow("in-progress overlay") << CLSID_TesselShellIcon2 << false;
        QTest::newRow("failed overlay") << CLSID_TesselShellIcon3 << false;
    }
    void theClasses()
    {
        QFETCH(GUID, clsid);
        QFETCH(bool, isMenu);
        ComRef<IClassFactory> first, second;
        QCOMPARE(host.getClassObject(clsid, IID_IClassFactory, first.out()), S_OK);
        QCOMPARE(host.getClassObject(clsid, IID_IUnknown, second.out()), S_OK);
        // Both requests return one pointer: the class object is cached per class, whichever
        // interface is asked for.
        QCOMPARE(static_cast<void*>(first.get()), static_cast<void*>(second.get()));
        ComRef<IContextMenu> notAFactory;
        // A class object answers only its factory interfaces; the out pointer stays null on
        // refusal.
        QCOMPARE(host.getClassObject(clsid, IID_IContextMenu, notAFactory.out()), E_NOINTERFACE);
        QVERIFY(!notAFactory);

        // Each interface of the object leads back to one identity.
        ComRef<IUnknown> object;
        QCOMPARE(first->CreateInstance(nullptr, IID_IUnknown, object.out()), S_OK);
        // Menu objects expose IShellExtInit and IContextMenu, overlay objects
        // IShellIconOverlayIdentifier, and neither kind exposes a factory or a data object.
        const struct {
            const IID* iid;
            bool has;
        } interfaces[] = {{&IID_IShellIconOverlayIdentifier, !isMenu},
                          {&IID_IShellExtInit, isMenu},
                          {&IID_IContextMenu, isMenu},
                          {&IID_IClassFactory, false},
                          {&IID_IDataObject, false}};
        for (const auto& i : interfaces) {
            ComRef<IUnknown> asked;
            QCOMPARE(object->QueryInterface(*i.iid, asked.out()), i.has ? S_OK : E_NOINTERFACE);
            if (!i.has)
                continue;
            ComRef<IUnknown> identity;
            QCOMPARE(asked->QueryInterface(IID_IUnknown, identity.out()), S_OK);
            // COM identity: querying IUnknown from any interface gives exactly the pointer first
            // created.
            QCOMPARE(identity.get(), object.get());
        }
        // A null output pointer is rejected with E_POINTER, not dereferenced.
        QCOMPARE(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    }

    void unknownClassesAndNullOutputs()
    {
        // Preset to a non-null value to prove a failed lookup writes null into it.
        void* factory = reinterpret_cast<void*>(1);
        QCOMPARE(host.getClassObject(GUID::fromText("{5B1E2A74-0D9C-4F3B-A8E6-31C47D901E53}"), IID_IClassFactory,
                                     &factory),
                 CLASS_E_CLASSNOTAVAILABLE);
        QCOMPARE(factory, nullptr);
        QCOMPARE(host.getClassObject(CLSID_TesselShellIcon1, IID_IClassFactory, nullptr), E_POINTER);
        // Neither failed call leaves anything held, so unloading is still allowed.
        QCOMPARE(host.canUnloadNow(), S_OK);
    }

    // The library may go only when no object, no held class object and no
    // server lock is left.
    void theUnloadRule()
    {
        QCOMPARE(host.canUnloadNow(), S_OK);
        ComRef<IClassFactory> factory;
        QCOMPARE(host.getClassObject(CLSID_TesselShellIcon2, IID_IClassFactory, factory.out()), S_OK);
        // Holding a class object alone blocks unloading.
        QCOMPARE(host.canUnloadNow(), S_FALSE);
        ComRef<IShellIconOverlayIdentifier> overlay;
        QCOMPARE(factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, overlay.out()), S_OK);
        QCOMPARE(factory->LockServer(1), S_OK);
        factory.reset();
        // The factory has been released, but the live overlay and the server lock still block
        // unloading.
        QCOMPARE(host.canUnloadNow(), S_FALSE);
        overlay.reset();
        QCOMPARE(host.canUnloadNow(), S_FALSE);
        ComRef<IClassFactory> again;
        // A fresh class object is needed only to balance the lock with LockServer(0); once it is
        // released nothing remains.
        QCOMPARE(host.getClassObject(CLSID_TesselShellIcon2, IID_IClassFactory, again.out()), S_OK);
        QCOMPARE(again->LockServer(0), S_OK);
        again.reset();
        QCOMPARE(host.canUnloadNow(), S_OK);

        // An object alone keeps it too, until its last release.
        ComRef<IContextMenu> menu = host.create<IContextMenu>(CLSID_TesselContextMenu, IID_IContextMenu);
        QVERIFY(menu);
        ComRef<IShellExtInit> init;
        QCOMPARE(menu->QueryInterface(IID_IShellExtInit, init.out()), S_OK);
        menu.reset();
        // The IShellExtInit reference keeps the object alive after the IContextMenu one is
        // dropped.
        QCOMPARE(host.canUnloadNow(), S_FALSE);
        init.reset();
        QCOMPARE(host.canUnloadNow(), S_OK);
    }

    void aggregation()
    {
        ComRef<IClassFactory> factory;
        QCOMPARE(host.getClassObject(CLSID_TesselContextMenu, IID_IClassFactory, factory.out()), S_OK);
        Outer outer;
        ComRef<IContextMenu> refused;
        // An outer object is accepted only with IID_IUnknown; asking for any other interface is
        // refused and leaves the output null.
        QCOMPARE(factory->CreateInstance(&outer, IID_IContextMenu, refused.out()), CLASS_E_NOAGGREGATION);
        QVERIFY(!refused);

        IUnknown* inner = nullptr;
        QCOMPARE(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
        QVERIFY(inner);
        // The inner identity's reference does not touch the outer count, which stays at its
        // starting 1.
        QCOMPARE(outer.count, 1u);
        // Its interfaces count on the outer object and ask it for more.
        IContextMenu* menu = nullptr;
        QCOMPARE(inner->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
        // Interfaces other than the inner identity add their references to the outer object, so
        // the count goes from 1 to 2.
        QCOMPARE(outer.count, 2u);
        void* viaMenu = reinterpret_cast<void*>(1);
        // The query is passed on to Outer, which refuses everything. So even IShellExtInit, which
        // the object has, comes back as E_NOINTERFACE with a nulled output.
        QCOMPARE(menu->QueryInterface(IID_IShellExtInit, &viaMenu), E_NOINTERFACE);
        QCOMPARE(viaMenu, nullptr);
        menu->Release();
        QCOMPARE(outer.count, 1u);
        // The object is still alive through inner, so the library must stay.
        QCOMPARE(host.canUnloadNow(), S_FALSE);
        // The inner identity is its own and ends the object.
        QCOMPARE(inner->Release(), 0u);
        factory.reset();
        QCOMPARE(host.canUnloadNow(), S_OK);
    }

    // Used objects of every class, then the library goes and comes back.
    void unloadingAndLoadingAgain()
    {
        // Two rounds, so the second runs against a library unloaded and loaded again.
        for (int round = 0; round < 2; ++round) {
            for (const CLSID* clsid : {&CLSID_TesselShellIcon1, &CLSID_TesselShellIcon2, &CLSID_TesselShellIcon3}) {
                ComRef<IShellIconOverlayIdentifier> overlay =
                    host.create<IShellIconOverlayIdentifier>(*clsid, IID_IShellIconOverlayIdentifier);
                QVERIFY(overlay);
                // A path outside any sync folder is not a member of any overlay.
                QCOMPARE(overlay->IsMemberOf(u"/nowhere/a.txt", 0), S_FALSE);
            }
            ComRef<IContextMenu> menu = host.create<IContextMenu>(CLSID_TesselContextMenu, IID_IContextMenu);
            QVERIFY(menu);
            menu.reset();
            // Every overlay and the menu were released as their scopes ended, so the library may
            // go and close() unloads it.
            QCOMPARE(host.canUnloadNow(), S_OK);
            QVERIFY(host.close());
            QVERIFY(!ShellHost::isLoaded());
            QVERIFY(host.open());
        }
    }
};

QTEST_GUILESS_MAIN(TestShellClassObjects)
#include "tst_shellclassobjects.moc"

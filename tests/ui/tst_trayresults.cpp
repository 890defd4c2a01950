// What a pass result and the service's notices leave in the tray: icon, tool
// tip, toasts and the storage-shortage line.
#include "ToastProbe.h"
#include "TrayFixture.h"
#include "service/ServiceFixture.h"
#include "support/GuiTestMain.h"
#include "sync/SyncResultCode.h"

#include <QAction>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QUrl>

using Toast = QStringList; // id, first and second text

class TestTrayResults : public QObject, private TrayFixture, private ServiceFixture {
  Q_OBJECT

  // The tray icon and its tip side by side, as a shot; *tipArea where the
  // tip's text stands.
  static QImage trayShot(const QSystemTrayIcon& trayIcon, const QString& name, QRect* tipArea = nullptr)
  {
    QWidget strip;
    strip.setStyleSheet(QStringLiteral("QWidget { background: white; }"));
    auto* row = new QHBoxLayout(&strip);
    auto* icon = new QLabel;
    icon->setPixmap(trayIcon.icon().pixmap(32));
    row->addWidget(icon);
    auto* text = new QLabel(trayIcon.toolTip());
    row->addWidget(text);
    const QImage image = shot(&strip, name);
    if (tipArea)
      *tipArea = text->geometry();
    return image;
  }

private slots:
  void initTestCase()
  {
    startFixture();
    ToastWnd::animationMs = 1;
  }
  void cleanupTestCase()
  {
    endFixture();
    stopService();
  }
  void init()
  {
    setting("ShowNotification", "true");
    setting("VelkoId", "saved-id");
  }
  void cleanup() { resetTray(); }

  // One list of a pass at a time; an empty toast means none.
  void listToasts_data()
  {
    QTest::addColumn<int>("list");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<Toast>("toast");
    const auto many = [](const char* folder, int n, const char* second = nullptr) {
      QStringList paths;
      for (int i = 0; i < n; ++i)
        paths << QStringLiteral("%1/f%2").arg(QLatin1String(second && i % 2 ? second : folder)).arg(i);
      return paths;
    };
    struct Row {
      const char* name;
      int list, one, inFolder, several;
      bool renames;
    };
    const Row rows[] = {
        {"folders added", SyncResult::FoldersAdded, 1, 2, 3, false},
        {"files added", SyncResult::FilesAdded, 4, 5, 6, false},
        {"folder renames", SyncResult::FolderRenames, 7, 8, 9, true},
        {"file renames", SyncResult::FileRenames, 16, 17, 18, true},
        {"files modified", SyncResult::FilesModified, 19, 20, 21, false},
        {"folders deleted", SyncResult::FoldersDeleted, 22, 23, 24, false},
        {"files deleted", SyncResult::FilesDeleted, 25, 32, 33, false},
    };
    for (const Row& r : rows) {
      const auto n = [](int id) { return QString::number(id); };
      if (r.renames) {
        QTest::addRow("%s: one", r.name) << r.list << QStringList{"/r/old", "/r/new"}
                                         << Toast{n(r.one), "/r/old", "/r/new"};
        QTest::addRow("%s: four in a folder", r.name) << r.list << many("/r/p", 8)
                                                      << Toast{n(r.inFolder), "/r/p", "4"};
        QTest::addRow("%s: four in two", r.name) << r.list << many("/r/p", 8, "/r/q") << Toast{n(r.several), "4", ""};
      } else {
        QTest::addRow("%s: one", r.name) << r.list << QStringList{"/r/p/a"} << Toast{n(r.one), "/r/p/a", ""};
        QTest::addRow("%s: three in a folder", r.name) << r.list << many("/r/p", 3)
                                                       << Toast{n(r.inFolder), "/r/p", "3"};
        QTest::addRow("%s: two in two", r.name) << r.list << many("/r/p", 2, "/r/q") << Toast{n(r.several), "2", ""};
      }
    }
    QTest::newRow("15 files at capacity 10") << int(SyncResult::FilesAdded) << many("/r/p", 15)
                                             << Toast{"5", "/r/p", "15"};
    QTest::newRow("long file") << int(SyncResult::LongFiles) << QStringList{"/r/a"} << Toast{"64", "/r/a", ""};
    QTest::newRow("long files") << int(SyncResult::LongFiles) << many("/r/p", 2) << Toast{"65", "2", ""};
    QTest::newRow("long files, two folders") << int(SyncResult::LongFiles) << many("/r/p", 2, "/r/q")
                                             << Toast{"65", "2", ""};
    QTest::newRow("long folder") << int(SyncResult::LongFolders) << QStringList{"/r/a"} << Toast{"66", "/r/a", ""};
    QTest::newRow("long folders") << int(SyncResult::LongFolders) << many("/r/p", 3) << Toast{"67", "3", ""};
    QTest::newRow("blocked file") << int(SyncResult::BlockedFiles) << QStringList{"/r/p/x.txt"}
                                  << Toast{"73", "/r/p", "/r/p/x.txt"};
    QTest::newRow("blocked files") << int(SyncResult::BlockedFiles) << many("/r/p", 2) << Toast{"80", "/r/p", "2"};
    QTest::newRow("blocked, two folders") << int(SyncResult::BlockedFiles) << many("/r/p", 2, "/r/q")
                                          << Toast{"81", "2", ""};
  }
  void listToasts()
  {
    QFETCH(int, list);
    QFETCH(QStringList, paths);
    QFETCH(Toast, toast);
    freshTray(SyncStartup::StateSyncing);
    SyncResult result;
    for (const QString& path : paths)
      result.lists[size_t(list)].add(path);
    result.setCode(3); // touches nothing else
    tray().onSynced(result);
    QCOMPARE(ToastProbe::items(toasts()).size(), 1);
    QCOMPARE(ToastProbe::last(toasts()), toast);

    // The same with notifications off: nothing.
    freshTray(SyncStartup::StateSyncing);
    setting("ShowNotification", "0");
    tray().onSynced(result);
    QCOMPARE(ToastProbe::items(toasts()).size(), 0);
  }

  // Every list at once: their order.
  void listOrder()
  {
    freshTray(SyncStartup::StateSyncing);
    SyncResult result;
    for (int list : {9, 8, 7, 6, 5, 4, 3, 2, 1, 0})
      result.lists[size_t(list)].add(QStringLiteral("/r/p/x%1").arg(list));
    result.lists[SyncResult::FolderRenames].add("/r/p/y");
    result.lists[SyncResult::FileRenames].add("/r/p/y");
    result.setCode(3);
    tray().onSynced(result);
    QCOMPARE(ToastProbe::items(toasts()).size(), 10);
    const QStringList texts = ToastProbe::texts(toasts());
    QCOMPARE(texts.first(), QStringLiteral("x0 폴더가 추가되었습니다."));
    QCOMPARE(texts.last(), QStringLiteral("p 폴더의 x9는 공유가 제한되어 싱크되지 않았습니다."));
    QCOMPARE(texts[7], QStringLiteral("x8의 이름이 길어 추가되지 못했습니다."));  // files first
    QCOMPARE(texts[8], QStringLiteral("x7의 이름이 길어 추가되지 못했습니다."));
  }

  // Three passes and a rescan meet the same too long paths again (an engine
  // started afresh tells them anew); the notices stay until closed, and the
  // stack names each path once.
  void longPathsToldOncePerStack()
  {
    freshTray(SyncStartup::StateSynced);
    const QString plan = syncRoot + "/Deep/plan.txt";
    const QString archive = syncRoot + "/Deep/Archive";
    const QString notes = syncRoot + "/Deep/notes.txt";
    const QList<std::pair<QStringList, QStringList>> passes{
        {{plan}, {archive}}, {{plan}, {archive}}, {{}, {archive}}, {{plan, notes}, {archive}} /* the rescan */};
    for (const auto& [files, folders] : passes) {
      SyncResult result;
      for (const QString& path : files)
        result.addLongNameFile(path);
      for (const QString& path : folders)
        result.addLongNameFolder(path);
      emit startup->syncResult(result);
    }
    ToastWnd& stack = toasts();
    QCOMPARE(ToastProbe::texts(stack), (QStringList{"plan.txt의 이름이 길어 추가되지 못했습니다.",
                                                    "Archive의 이름이 길어 추가되지 못했습니다.",
                                                    "notes.txt의 이름이 길어 추가되지 못했습니다."}));

    // As the user sees it: three notices in a window of their height, each
    // with its text drawn, nothing drawn below the oldest.
    QTRY_VERIFY(ToastProbe::settled(stack));
    const QImage image = shot(&stack, QStringLiteral("toast_long_paths_once"));
    int itemsHeight = 0;
    for (QWidget* item : ToastProbe::items(stack))
      itemsHeight += item->height() + 6;
    QCOMPARE(image.height(), itemsHeight + 48);
    const QColor paper(253, 253, 253);
    const auto drawn = [&image, &paper](const QRect& area) {
      int n = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
          n += colourDistance(image.pixelColor(x, y), paper) > 120 ? 1 : 0;
      return n;
    };
    for (QWidget* item : ToastProbe::items(stack))
      QVERIFY2(drawn(item->geometry().adjusted(24, 0, -20, 0)) > 40, qPrintable(QString::number(item->y())));
    const QWidget* oldest = ToastProbe::items(stack).first();
    QCOMPARE(drawn(QRect(24, oldest->geometry().bottom() + 2, 290, 10)), 0);
  }

  // Why an entry stays out, as the notice says it: each reason the engine
  // gives has its own text, for one path and for several; a path the stack
  // already tells of is not told again.
  void leftOutReasons_data()
  {
    QTest::addColumn<int>("list");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("text");
    const QString refused = QStringLiteral("의 이름에 쓸 수 없는 문자가 있거나 이름이 마침표나 공백으로 끝나 추가되지 못했습니다.");
    QTest::newRow("long path") << int(SyncResult::LongFiles) << QStringList{"/r/보고서.txt"}
                               << "보고서.txt의 이름이 길어 추가되지 못했습니다.";
    QTest::newRow("refused character") << int(SyncResult::RefusedFiles) << QStringList{"/r/new?.txt"}
                                       << "new?.txt" + refused;
    QTest::newRow("refused ending") << int(SyncResult::RefusedFiles) << QStringList{"/r/trail.txt "}
                                    << "trail.txt " + refused;
    QTest::newRow("refused files") << int(SyncResult::RefusedFiles) << QStringList{"/r/a?", "/s/b*"}
                                   << "2개 파일" + refused;
    QTest::newRow("refused folder") << int(SyncResult::RefusedFolders) << QStringList{"/r/Odd|Folder"}
                                    << "Odd|Folder" + refused;
    QTest::newRow("refused folders") << int(SyncResult::RefusedFolders) << QStringList{"/r/a|", "/r/b|", "/r/c."}
                                     << "3개 폴더" + refused;
    QTest::newRow("4 GiB") << int(SyncResult::LargeFiles) << QStringList{"/r/huge.bin"}
                           << "huge.bin의 크기가 4GB 이상이어서 추가되지 못했습니다.";
    QTest::newRow("4 GiB, two") << int(SyncResult::LargeFiles) << QStringList{"/r/a.iso", "/r/b.iso"}
                                << "2개 파일의 크기가 4GB 이상이어서 추가되지 못했습니다.";
    QTest::newRow("renamed to a refused name") << int(SyncResult::RefusedRenames) << QStringList{"/r/old.txt"}
                                               << "old.txt (이)가 쓸 수 없는 이름으로 바뀌어 웹에서 삭제되었습니다.";
    QTest::newRow("renamed, two") << int(SyncResult::RefusedRenames) << QStringList{"/r/a.txt", "/s/b.txt"}
                                  << "2개 파일이 쓸 수 없는 이름으로 바뀌어 웹에서 삭제되었습니다.";
    QTest::newRow("unreadable") << int(SyncResult::UnreadableToTell) << QStringList{"/r/비밀.txt"}
                                << "비밀.txt 파일을 읽을 수 없어 올리지 못했습니다.";
    QTest::newRow("unreadable, two") << int(SyncResult::UnreadableToTell) << QStringList{"/r/a.txt", "/s/b.txt"}
                                     << "2개 파일을 읽을 수 없어 올리지 못했습니다.";
    QTest::newRow("folder not looked into") << int(SyncResult::UnreadableFoldersToTell) << QStringList{"/r/보관함"}
                                            << "보관함 폴더를 읽을 수 없어 싱크하지 못했습니다.";
    QTest::newRow("folders not looked into, two") << int(SyncResult::UnreadableFoldersToTell)
                                                  << QStringList{"/r/mnt", "/s/link"}
                                                  << "2개 폴더를 읽을 수 없어 싱크하지 못했습니다.";
  }
  void leftOutReasons()
  {
    QFETCH(int, list);
    QFETCH(QStringList, paths);
    QFETCH(QString, text);
    freshTray(SyncStartup::StateSynced);
    SyncResult result;
    for (const QString& path : paths)
      result.lists[size_t(list)].add(path);
    // What cannot be read comes only with the failed pass that names it.
    if (list == SyncResult::UnreadableToTell || list == SyncResult::UnreadableFoldersToTell) {
      const bool folders = list == SyncResult::UnreadableFoldersToTell;
      result.setError(4, paths.first(), folders);
      for (const QString& path : paths)
        folders ? result.addUnreadableFolder(path, false) : result.addUnreadableFile(path, false);
    }
    emit startup->syncResult(result);
    emit startup->syncResult(result); // a later pass meets the same paths
    QCOMPARE(ToastProbe::texts(toasts()), QStringList{text});
    QVERIFY(ToastWnd::isSticky(ToastProbe::lastId(toasts())));
  }

  // The three notices of what the naming rules and the size limit leave
  // out, as the user sees them: each text drawn whole, line by line inside
  // its item, Korean broken only between words.
  void leftOutNoticesDrawnWhole()
  {
    freshTray(SyncStartup::StateSynced);
    SyncResult result;
    result.addRefusedNameFile(syncRoot + "/Docs/새 보고서?.txt");
    result.addLargeFile(syncRoot + "/Movies/여름 휴가 영상.mkv");
    result.addRefusedRename(syncRoot + "/Docs/보고서.txt");
    emit startup->syncResult(result);
    ToastWnd& stack = toasts();
    QCOMPARE(ToastProbe::texts(stack),
             (QStringList{"새 보고서?.txt의 이름에 쓸 수 없는 문자가 있거나 이름이 마침표나 공백으로 끝나 추가되지 "
                          "못했습니다.",
                          "여름 휴가 영상.mkv의 크기가 4GB 이상이어서 추가되지 못했습니다.",
                          "보고서.txt (이)가 쓸 수 없는 이름으로 바뀌어 웹에서 삭제되었습니다."}));
    QTRY_VERIFY(ToastProbe::settled(stack));
    const QImage image = shot(&stack, QStringLiteral("toast_left_out_reasons"));
    const QColor paper(253, 253, 253);
    const auto ink = [&image, &paper](const QRect& area) {
      int n = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
          n += colourDistance(image.pixelColor(x, y), paper) > 120 ? 1 : 0;
      return n;
    };
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar::LineSeparator; };
    for (int i = 0; i < ToastProbe::items(stack).size(); ++i) {
      const QTextBrowser* browser = ToastProbe::item(stack, i)->textBrowser();
      const QWidget* view = browser->viewport();
      const QRect shown(view->mapTo(&stack, QPoint(0, 0)), view->size());
      int lines = 0;
      for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int k = 0; k < layout->lineCount(); ++k) {
          const QTextLine line = layout->lineAt(k);
          const QString piece = block.text().mid(line.textStart(), line.textLength());
          ++lines;
          // Where the line is drawn: inside the item's text, with ink on it.
          const QRect at = line.naturalTextRect().translated(layout->position()).toAlignedRect().translated(
              shown.topLeft() - QPoint(browser->horizontalScrollBar()->value(), browser->verticalScrollBar()->value()));
          QVERIFY2(shown.contains(at), qPrintable(piece));
          QVERIFY2(ink(at) > 30, qPrintable(piece));
          if (k + 1 < layout->lineCount())
            QVERIFY2(blank(piece.back()), qPrintable(piece)); // words whole
        }
      }
      QVERIFY(lines >= 1);
    }
  }

  // By result code, from a synced tray with "ShowNotification" as given.
  void codes_data()
  {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("show");
    QTest::addColumn<QString>("icon"); // empty: unchanged
    QTest::addColumn<QString>("line"); // empty: unchanged
    QTest::addColumn<Toast>("toast");  // empty: none
    QTest::addColumn<int>("shortage"); // 0 none, else the catalogue id of the line's text
    const QString synced = QStringLiteral("최신내역으로 싱크되었습니다.");
    QTest::newRow("0") << 0 << "true" << "good" << synced << Toast{} << 0;
    QTest::newRow("1") << 1 << "true" << "failed" << "인터넷이 안돼 싱크가 중지되었습니다." << Toast{} << 0;
    QTest::newRow("2") << 2 << "true" << "failed" << "서비스 연결이 원활하지 못 해 싱크가 중지되었습니다."
                       << Toast{"53", "ServerError", ""} << 0;
    QTest::newRow("2, notices off") << 2 << "0" << "failed" << "서비스 연결이 원활하지 못 해 싱크가 중지되었습니다."
                                    << Toast{} << 0;
    // A failed pass without a line of its own leaves no line of work going on.
    const QString unstable = QStringLiteral("서비스 연결이 원활하지 못 해 싱크가 중지되었습니다.");
    const QString notConnected = QStringLiteral("싱크가 연결되지 않았습니다.");
    QTest::newRow("3") << 3 << "true" << "" << unstable << Toast{} << 0;
    QTest::newRow("4") << 4 << "true" << "" << "a.txt 파일이 편집 중입니다." << Toast{"83", "a.txt", ""} << 0;
    QTest::newRow("4, notices off") << 4 << "0" << "" << "a.txt 파일이 편집 중입니다." << Toast{"83", "a.txt", ""} << 0;
    QTest::newRow("5") << 5 << "true" << "failed" << unstable << Toast{} << 0;
    for (int code : {9, 10, 11, 13, 14, -1})
      QTest::addRow("%d", code) << code << "true" << "failed" << notConnected << Toast{} << 0;
    QTest::newRow("6") << 6 << "true" << "failed" << "저장용량을 초과하여 싱크가 중지되었습니다." << Toast{"56", "", ""} << 56;
    QTest::newRow("6, notices off") << 6 << "0" << "failed" << "저장용량을 초과하여 싱크가 중지되었습니다." << Toast{}
                                    << 56;
    QTest::newRow("7") << 7 << "true" << "failed" << unstable << Toast{"72", "", ""} << 0;
    QTest::newRow("8") << 8 << "true" << "failed" << "컴퓨터 저장공간 부족하여 싱크가 중지되었습니다." << Toast{"55", "", ""}
                       << 55;
    QTest::newRow("12") << 12 << "0" << "failed" << notConnected << Toast{"50", "아이디확인", "AuthDialog"} << 0;
    // A full pass follows at once: the line of the sync at work.
    QTest::newRow("15") << 15 << "true" << "" << "최신내역으로 싱크 중 입니다." << Toast{} << 0;
  }
  void codes()
  {
    QFETCH(int, code);
    QFETCH(QString, show);
    QFETCH(QString, icon);
    QFETCH(QString, line);
    QFETCH(Toast, toast);
    QFETCH(int, shortage);
    freshTray(SyncStartup::StateSynced);
    QSystemTrayIcon& trayIcon = *dialog->trayIcon();
    // A clear-on-sync notice from before, and something that differs from
    // every outcome.
    toasts().showToast(72, QString(), QString());
    emit startup->progress(2, QStringLiteral("before.txt"), 0, 0, 0);
    const qint64 iconBefore = trayIcon.icon().cacheKey();
    const QString shortageText = TrayProbe::shortageAction(tray())->text();
    setting("ShowNotification", show.toUtf8());

    SyncResult result;
    result.setError(code, QStringLiteral("/r/p/a.txt"), false);
    emit startup->syncResult(result);

    QCOMPARE(trayIcon.icon().cacheKey(), icon.isEmpty() ? iconBefore : TrayProbe::icon(tray(), icon).cacheKey());
    QCOMPARE(trayIcon.toolTip(), TrayContextMgr::toolTipText(line.isEmpty() ? QStringLiteral("before.txt가 싱크 중 입니다.") : line));
    // The notice from before still stands: the same one is not stacked again.
    const bool standing = toast.value(0) == QLatin1String("72");
    const int expected = (code == 0 ? 0 : 1) + (toast.isEmpty() || standing ? 0 : 1);
    QCOMPARE(ToastProbe::items(toasts()).size(), expected);
    if (!toast.isEmpty())
      QCOMPARE(ToastProbe::last(toasts()), toast);
    QCOMPARE(TrayProbe::shortage(tray()), shortage != 0);
    QCOMPARE(TrayProbe::shortageAction(tray())->text(), shortage ? toasts().messageText(shortage) : shortageText);
  }

  // An entry the service sent that could not be written here (a download,
  // a folder not made), as the user
  // meets it after the pass and after the retry a minute later: the tip
  // and the one toast name it and tell of this PC's trouble, neither of
  // the service nor of someone editing it.
  void unwritableDownloadTold_data()
  {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<QString>("shotName");
    QTest::newRow("download") << "/사진/여행/바다.jpg" << false << "바다.jpg 파일을 쓸 수 없어 내려받기가 중지되었습니다."
                              << "바다.jpg 으로 접근이 실패 했습니다." << "download_not_written";
    QTest::newRow("folder not made") << "/사진/여행/새 폴더" << true
                                     << "새 폴더 폴더를 쓸 수 없어 내려받기가 중지되었습니다."
                                     << "새 폴더 으로 접근이 실패 했습니다." << "folder_not_made";
  }
  void unwritableDownloadTold()
  {
    QFETCH(QString, path);
    QFETCH(bool, folder);
    QFETCH(QString, line);
    QFETCH(QString, toast);
    QFETCH(QString, shotName);
    freshTray(SyncStartup::StateSynced);
    startup->setState(SyncStartup::StateSyncing);
    path.prepend(syncRoot);
    SyncResult result;
    result.setError(4, path, folder);
    result.addUnwritableFile(path);
    startup->synced(result);
    startup->synced(result); // the retry a minute later adds nothing

    QCOMPARE(startup->state(), int(SyncStartup::StateSyncFailed));
    QSystemTrayIcon& trayIcon = *dialog->trayIcon();
    QCOMPARE(trayIcon.icon().cacheKey(), TrayProbe::icon(tray(), "failed").cacheKey());
    QCOMPARE(trayIcon.toolTip(), TrayContextMgr::toolTipText(line));
    ToastWnd& stack = toasts();
    QCOMPARE(ToastProbe::texts(stack), QStringList{toast});
    NotifyTextWnd* item = ToastProbe::item(stack, 0);
    QCOMPARE(ToastProbe::links(item),
             QStringList{"file:///" + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))});

    // The toast as drawn: the file's name in the link colour, the words
    // after it in ink, all inside the item.
    QTRY_VERIFY(ToastProbe::settled(stack));
    const QImage image = shot(&stack, QStringLiteral("toast_") + shotName);
    const QTextBrowser* browser = item->textBrowser();
    const QRect shown(browser->viewport()->mapTo(&stack, QPoint(0, 0)), browser->viewport()->size());
    int link = 0;
    int ink = 0;
    for (int y = shown.top(); y <= shown.bottom(); ++y)
      for (int x = shown.left(); x <= shown.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        link += colourDistance(c, QColor(0x52, 0x6f, 0xe4)) < 60 ? 1 : 0;
        ink += colourDistance(c, QColor(0, 0, 0)) < 120 ? 1 : 0;
      }
    QVERIFY2(link > 20, qPrintable(QString::number(link)));
    QVERIFY2(ink > 60, qPrintable(QString::number(ink)));

    // The tray as the user sees it: the icon and its tip.
    trayShot(trayIcon, QStringLiteral("tray_") + shotName);
  }

  // Files this user may not read, or folders the engine cannot look into,
  // as the user meets them after the passes that left them out: the tip
  // names the one the pass ended on and one notice tells of them all, both
  // saying they could not be read, never that someone edits them; the next
  // pass, which names them but tells nothing new, adds nothing; the pass
  // that syncs them clears both.
  void unreadableTold_data()
  {
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("tipLine");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("shotName");
    const QString file = QStringLiteral("비밀.txt 파일을 읽을 수 없어 올리지 못했습니다.");
    const QString folder = QStringLiteral("보관함 폴더를 읽을 수 없어 싱크하지 못했습니다.");
    QTest::newRow("file") << QStringList{"/문서/비밀.txt"} << false << file << file << "upload_not_read";
    QTest::newRow("folder") << QStringList{"/문서/보관함"} << true << folder << folder << "folder_not_read";
    QTest::newRow("two folders") << QStringList{"/문서/보관함", "/사진/외장 디스크"} << true << folder
                                 << "2개 폴더를 읽을 수 없어 싱크하지 못했습니다." << "folders_not_read";
  }
  void unreadableTold()
  {
    QFETCH(QStringList, paths);
    QFETCH(bool, folder);
    QFETCH(QString, tipLine);
    QFETCH(QString, notice);
    QFETCH(QString, shotName);
    freshTray(SyncStartup::StateSynced);
    startup->setState(SyncStartup::StateSyncing);
    for (QString& path : paths)
      path.prepend(syncRoot);
    const auto leftOut = [&paths, folder](bool tell) {
      SyncResult result;
      result.setError(4, paths.first(), folder);
      for (const QString& path : std::as_const(paths))
        folder ? result.addUnreadableFolder(path, tell) : result.addUnreadableFile(path, tell);
      return result;
    };
    startup->synced(leftOut(true));
    startup->synced(leftOut(false));

    QCOMPARE(startup->state(), int(SyncStartup::StateSyncFailed));
    QSystemTrayIcon& trayIcon = *dialog->trayIcon();
    QCOMPARE(trayIcon.icon().cacheKey(), TrayProbe::icon(tray(), "failed").cacheKey());
    QCOMPARE(trayIcon.toolTip(), TrayContextMgr::toolTipText(tipLine));
    ToastWnd& stack = toasts();
    QCOMPARE(ToastProbe::texts(stack), QStringList{notice});
    QVERIFY(ToastWnd::isSticky(ToastProbe::lastId(stack)));

    // The notice as drawn: its one line whole inside the item, in ink.
    QTRY_VERIFY(ToastProbe::settled(stack));
    const QImage image = shot(&stack, QStringLiteral("toast_") + shotName);
    const QTextBrowser* browser = ToastProbe::item(stack, 0)->textBrowser();
    const QRect shown(browser->viewport()->mapTo(&stack, QPoint(0, 0)), browser->viewport()->size());
    QCOMPARE(browser->verticalScrollBar()->maximum(), 0);
    const QTextLayout* layout = browser->document()->begin().layout();
    QCOMPARE(layout->lineCount(), 1);
    const QRect line = layout->lineAt(0).naturalTextRect().translated(layout->position()).toAlignedRect().translated(
        shown.topLeft());
    QVERIFY2(shown.contains(line), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(line.x()).arg(line.y())
                                                  .arg(line.width()).arg(line.height())));
    int ink = 0;
    for (int y = line.top(); y <= line.bottom(); ++y)
      for (int x = line.left(); x <= line.right(); ++x)
        ink += colourDistance(image.pixelColor(x, y), QColor(253, 253, 253)) > 120 ? 1 : 0;
    QVERIFY2(ink > 150, qPrintable(QString::number(ink)));
    // Right of the text, the item's paper.
    QVERIFY(probe(image, QPoint(shown.right() - 2, line.center().y()), QColor(253, 253, 253)));

    // The tray as the user sees it: the icon and its tip, the tip in ink.
    QRect tipArea;
    const QImage tray = trayShot(trayIcon, QStringLiteral("tray_") + shotName, &tipArea);
    QVERIFY(tipArea.right() < tray.width());
    int tipInk = 0;
    for (int y = tipArea.top(); y <= tipArea.bottom(); ++y)
      for (int x = tipArea.left(); x <= tipArea.right(); ++x)
        tipInk += colourDistance(tray.pixelColor(x, y), Qt::white) > 120 ? 1 : 0;
    QVERIFY2(tipInk > 200, qPrintable(QString::number(tipInk)));

    // Synced at last: the good pass clears the notice.
    SyncResult good;
    startup->synced(good);
    QTRY_COMPARE(ToastProbe::items(stack).size(), 0);
    QCOMPARE(trayIcon.toolTip(), tip("최신내역으로 싱크되었습니다."));
  }

  // After a pass that ran (animated, a file's progress in the tip), through
  // the controller as the sync thread reaches it: until the next pass, which
  // may be minutes away, the tray shows how this one ended and stands still.
  void betweenPasses_data()
  {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("state");
    const QString unstable = QStringLiteral("서비스 연결이 원활하지 못 해 싱크가 중지되었습니다.");
    const QString notConnected = QStringLiteral("싱크가 연결되지 않았습니다.");
    const int failed = SyncStartup::StateSyncFailed;
    QTest::newRow("0 synced") << 0 << "good" << "최신내역으로 싱크되었습니다." << int(SyncStartup::StateSynced);
    QTest::newRow("3 API call") << 3 << "failed" << unstable << failed;
    QTest::newRow("4 file in use") << 4 << "failed" << "a.txt 파일이 편집 중입니다." << failed;
    QTest::newRow("5 history") << 5 << "failed" << unstable << failed;
    QTest::newRow("9 database") << 9 << "failed" << notConnected << failed;
    QTest::newRow("10 device gone") << 10 << "failed" << notConnected << failed;
    QTest::newRow("12 login refused") << 12 << "failed" << notConnected << failed;
    QTest::newRow("13 no sync folder") << 13 << "failed" << notConnected << failed;
  }
  void betweenPasses()
  {
    QFETCH(int, code);
    QFETCH(QString, icon);
    QFETCH(QString, line);
    QFETCH(int, state);
    setting("ShowNotification", "false");
    freshTray(SyncStartup::StateSynced);
    startup->setState(SyncStartup::StateSyncing);
    emit startup->progress(0, QStringLiteral("/r/p/big.bin"), 10, 100, 0);
    QSystemTrayIcon& trayIcon = *dialog->trayIcon();
    const auto picture = [&trayIcon] { return trayIcon.icon().pixmap(32).toImage(); };
    QTRY_VERIFY_WITH_TIMEOUT(picture() != TrayProbe::icon(tray(), "transferring01").pixmap(32).toImage(), OutcomeWaitMs);

    SyncResult result;
    result.setError(code, QStringLiteral("/r/p/a.txt"), false);
    startup->synced(result);

    QCOMPARE(startup->state(), state);
    // Four animation periods of the wait for the next pass, looked at as the
    // tray shows them.
    QList<QImage> frames{picture()};
    auto* strip = new QWidget;
    strip->setStyleSheet(QStringLiteral("QWidget { background: white; }"));
    auto* row = new QHBoxLayout(strip);
    for (int i = 0; i < 8; ++i) {
      QTest::qWait(250);
      frames << picture();
      auto* cell = new QLabel;
      cell->setPixmap(QPixmap::fromImage(frames.last()));
      row->addWidget(cell);
    }
    auto* tip = new QLabel(trayIcon.toolTip());
    row->addWidget(tip);
    shot(strip, QStringLiteral("tray_between_passes_code%1").arg(code));
    delete strip;
    const QImage expected = TrayProbe::icon(tray(), icon).pixmap(32).toImage();
    for (int i = 0; i < frames.size(); ++i)
      QVERIFY2(frames[i] == expected, qPrintable(QStringLiteral("frame %1 is not the %2 icon").arg(i).arg(icon)));
    QVERIFY(!TrayProbe::animating(tray()));
    QCOMPARE(trayIcon.toolTip(), TrayContextMgr::toolTipText(line));

    // The next pass that changes something animates again.
    startup->setState(SyncStartup::StateSyncing);
    QVERIFY(TrayProbe::animating(tray()));
  }

  // A pass whose own changes were too many to replay, through the
  // controller: a full pass follows at once, so whatever the tray showed
  // before, it shows the sync at work, never the service's trouble.
  void fullPassNextShowsSyncing_data()
  {
    QTest::addColumn<int>("before");
    QTest::newRow("during the pass") << int(SyncStartup::StateSyncing);
    QTest::newRow("after a synced pass") << int(SyncStartup::StateSynced);
    QTest::newRow("after a failed pass") << int(SyncStartup::StateSyncFailed);
  }
  void fullPassNextShowsSyncing()
  {
    QFETCH(int, before);
    setting("ShowNotification", "true");
    freshTray(SyncStartup::StateSynced);
    startup->setState(before);
    if (before == SyncStartup::StateSyncing)
      emit startup->progress(1, QStringLiteral("/r/p/p0001.txt"), 10, 100, 0);
    QSystemTrayIcon& trayIcon = *dialog->trayIcon();
    const int toastsBefore = int(ToastProbe::items(toasts()).size());

    SyncResult result;
    result.setCode(ResultFullPassNext);
    startup->synced(result);

    QCOMPARE(startup->state(), int(SyncStartup::StateSyncing));
    QVERIFY(TrayProbe::animating(tray()));
    QCOMPARE(trayIcon.toolTip(), tip("최신내역으로 싱크 중 입니다."));
    QCOMPARE(int(ToastProbe::items(toasts()).size()), toastsBefore);
    // Two animation periods, as the tray shows them: the frames of work,
    // never the failed icon.
    const auto picture = [&trayIcon] { return trayIcon.icon().pixmap(32).toImage(); };
    const QImage failed = TrayProbe::icon(tray(), "failed").pixmap(32).toImage();
    const QImage frames[] = {TrayProbe::icon(tray(), "transferring01").pixmap(32).toImage(),
                             TrayProbe::icon(tray(), "transferring02").pixmap(32).toImage()};
    QSet<int> seen;
    for (int i = 0; i < 5; ++i) {
      const QImage now = picture();
      QVERIFY(now != failed);
      QVERIFY2(now == frames[0] || now == frames[1], qPrintable(QString::number(i)));
      seen.insert(now == frames[0] ? 0 : 1);
      QTest::qWait(250);
    }
    QCOMPARE(seen.size(), 2);
    trayShot(trayIcon, QStringLiteral("tray_full_pass_next_%1").arg(before));
  }

  // The flag lasts one pass; the line keeps its text.
  void shortageLastsOnePass()
  {
    freshTray(SyncStartup::StateSynced);
    SyncResult full;
    full.setError(8, QString(), false);
    tray().onSynced(full);
    SyncResult network;
    network.setError(1, QString(), false);
    tray().onSynced(network);
    QVERIFY(!TrayProbe::shortage(tray()));
    QCOMPARE(TrayProbe::shortageAction(tray())->text(), toasts().messageText(55));
  }

  void otherNotices()
  {
    freshTray(SyncStartup::StateSynced);
    emit startup->serviceUnavailable(QDateTime(), QDateTime(), QStringLiteral("https://127.0.0.1/notice"));
    QCOMPARE(ToastProbe::last(toasts()), Toast({"70", "https://127.0.0.1/notice", ""}));
    QCOMPARE(dialog->trayIcon()->toolTip(), tip("Nimbrel 서비스 점검 중입니다."));
    emit startup->authRequest();
    QCOMPARE(ToastProbe::last(toasts()), Toast({"50", "아이디확인", "AuthDialog"}));
    emit startup->updateRequest();
    QCOMPARE(ToastProbe::last(toasts()), Toast({"57", "update", ""}));
    emit startup->reset();
    QCOMPARE(ToastProbe::last(toasts()), Toast({"71", "", ""}));
    emit startup->unsyncRequest();
    QCOMPARE(ToastProbe::last(toasts()), Toast({"69", "", ""}));
    emit startup->showNotification(QStringLiteral("n-42"), QStringLiteral("https://127.0.0.1/n/42"));
    QCOMPARE(ToastProbe::last(toasts()), Toast({"82", "https://127.0.0.1/n/42", ""}));
    QCOMPARE(ConfigStore::instance()->value("LastNotiId"), QStringLiteral("n-42"));
    QCOMPARE(ToastProbe::items(toasts()).size(), 6);
  }

  // Sharing notices: the disk id of the signed-in user's row decides S8 and S9.
  void sharingNotices_data()
  {
    QTest::addColumn<QVariantMap>("history");
    QTest::addColumn<Toast>("toast");
    auto h = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
      QVariantMap map;
      for (const auto& [k, v] : fields)
        map.insert(QLatin1String(k), QString::fromUtf8(v));
      return map;
    };
    QTest::newRow("S9 mine") << h({{"acttype", "S9"}, {"diskid", "disk-1"}, {"tovelkoid", "friend"}, {"foldername", "T/P"}})
                             << Toast{"36", "friend", "T/P"};
    QTest::newRow("S9 another disk") << h({{"acttype", "S9"}, {"diskid", "disk-9"}, {"tovelkoid", "friend"}}) << Toast{};
    QTest::newRow("S4 id") << h({{"acttype", "S4"}, {"tovelkoid", "friend"}, {"tovelkoname", "Fr"}, {"foldername", "P"}})
                           << Toast{"39", "friend", "P"};
    QTest::newRow("S4 name") << h({{"acttype", "S4"}, {"tovelkoname", "Fr"}, {"foldername", "P"}})
                             << Toast{"39", "Fr", "P"};
    QTest::newRow("S3") << h({{"acttype", "S3"}, {"foldername", "P"}}) << Toast{"38", "P", ""};
    QTest::newRow("S5") << h({{"acttype", "S5"}, {"foldername", "P"}}) << Toast{"38", "P", ""};
    QTest::newRow("S6") << h({{"acttype", "S6"}, {"tovelkoid", "friend"}, {"foldername", "P"}})
                        << Toast{"37", "friend", "P"};
    QTest::newRow("S8 mine") << h({{"acttype", "S8"}, {"diskid", "disk-1"}, {"fromvelkoid", "friend"}})
                             << Toast{"34", "friend", ""};
    QTest::newRow("S8 another disk") << h({{"acttype", "S8"}, {"diskid", "x"}, {"fromvelkoid", "friend"}}) << Toast{};
    QTest::newRow("s9 lower case") << h({{"acttype", "s9"}, {"diskid", "disk-1"}}) << Toast{};
    QTest::newRow("other") << h({{"acttype", "E1"}}) << Toast{};
  }
  void sharingNotices()
  {
    QFETCH(QVariantMap, history);
    QFETCH(Toast, toast);
    freshTray(SyncStartup::StateSynced);
    tray().onNotification(history);
    QCOMPARE(ToastProbe::items(toasts()).size(), toast.isEmpty() ? 0 : 1);
    if (!toast.isEmpty())
      QCOMPARE(ToastProbe::last(toasts()), toast);
    QCOMPARE(recording()->calls, QStringList());
  }

  // "N4": the service's word on this PC, against the stand-in service.
  void unlinkedOnTheWeb_data()
  {
    QTest::addColumn<QString>("answer"); // a device status, "404", "500" or "other id"
    QTest::addColumn<bool>("unlinked");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("n") << "n" << true << QStringList{"stop"};
    QTest::newRow("N") << "N" << true << QStringList{"stop"};
    QTest::newRow("404") << "404" << true << QStringList{"stop"};
    QTest::newRow("Y") << "Y" << false << QStringList{};
    QTest::newRow("500") << "500" << false << QStringList{"start"};
    QTest::newRow("another PC") << "other id" << false << QStringList{};
  }
  void unlinkedOnTheWeb()
  {
    QFETCH(QString, answer);
    QFETCH(bool, unlinked);
    QFETCH(QStringList, calls);
    QVERIFY(startService());
    QVERIFY(signIn());
    const QString device = drive().addDevice(me, QStringLiteral("PC"));
    QVERIFY(LocalDatabase::instance()->addUser("disk-1", "tester", device, syncRoot));
    QFile kept(syncRoot + QStringLiteral("/only-here.txt"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("unsent edit");
    kept.close();
    if (answer == "404")
      QVERIFY(drive().removeDevice(me, device));
    else if (answer == "500")
      service->addFault(faultOn("/disk/api/0/device/info", 500));
    else if (answer != "other id")
      QVERIFY(drive().updateDevice(me, CloudModel::Device{device, "PC", "W", answer}));
    setting("SyncState", "true");
    freshTray(SyncStartup::StateSynced);
    service->clearRequests();

    tray().onNotification(QVariantMap{{"acttype", "N4"}, {"syncid", answer == "other id" ? "pc-9" : device}});

    QCOMPARE(recording()->calls, calls);
    QCOMPARE(startup->state(), unlinked ? int(SyncStartup::StateNotSetUp) : int(SyncStartup::StateSynced));
    QCOMPARE(ConfigStore::instance()->value("SyncState"), QLatin1String(unlinked ? "false" : "true"));
    QVERIFY(QFile::exists(kept.fileName()));
    QCOMPARE(ToastProbe::items(toasts()).size(), unlinked ? 1 : 0);
    if (unlinked)
      QCOMPARE(ToastProbe::last(toasts()), Toast({"69", "", ""}));
    if (answer == "other id")
      QCOMPARE(service->requests().size(), 0);
    stopService();
    QVERIFY(LocalDatabase::instance()->addUser("disk-1", "tester", "pc-1", syncRoot));
  }

  void restartNotice()
  {
    freshTray(SyncStartup::StateSynced);
    tray().onNotification(QVariantMap{{"acttype", "N5"}});
    QCOMPARE(recording()->calls, QStringList{"start"});
    QCOMPARE(ToastProbe::items(toasts()).size(), 0);
  }
};

NIMBREL_GUI_TEST_MAIN(TestTrayResults)
#include "tst_trayresults.moc"

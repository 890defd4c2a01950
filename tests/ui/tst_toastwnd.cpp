// The toast stack: the catalogue's texts as the stack formats them, the
// display rules, how items stack, leave and act on their links, and what
// the window looks like.
#include "ToastProbe.h"
#include "TrayFixture.h"
#include "net/ServiceHosts.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTextLayout>
#include <QUrlQuery>
#include <algorithm>
#include <limits>

using Urls = QList<QUrl>;

namespace {

// The rich-text header the catalogue's HTML texts begin with. rawTexts checks that text 1 starts
// with it and that it is 287 characters long.
const QString H = QStringLiteral(
    "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">p, li { white-space: pre-wrap; "
    "}</style></head><body style=\" font-family:'돋움'; font-size:12px; \"><p style=\"margin-top:0px; "
    "margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\">");

// The template with its placeholders replaced by hand, each at once.
QString filled(const QString& t, const QStringList& values)
{
  QString out;
  // Walks the template once. %1 to %3 are replaced by values[n-1] when n is at most values.size(),
  // and both characters are skipped. A value is never rescanned, so a value holding "%2" stays
  // literal, unlike chained QString::arg. Example: "%1 폴더가 삭제되었습니다." with {"Docs"} gives "Docs 폴더가
  // 삭제되었습니다.".
  for (int i = 0; i < t.size(); ++i) {
    if (t[i] == QLatin1Char('%') && i + 1 < t.size() && t[i + 1] >= QLatin1Char('1') &&
        t[i + 1] <= QLatin1Char('3') && t[i + 1].digitValue() <= values.size()) {
      out += values[t[i + 1].digitValue() - 1];
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

QRect workArea()
{
  // Available geometry of the primary screen. The window's expected rectangles are anchored at its
  // bottom-right.
  return QGuiApplication::primaryScreen()->availableGeometry();
}

// Records how many items the stack held when something was opened.
class CountingCatcher : public UrlCatcher {
public:
  std::function<void()> onOpen;
  bool open(const QUrl& url) override
  {
    // onOpen runs before the base open, so it sees the stack as it is at the moment a link acts.
    if (onOpen)
      onOpen();
    return UrlCatcher::open(url);
  }
};

// Counts the window's Show events, and those that find the stack empty.
class EmptyShowWatch : public QObject {
public:
  // The filter is installed at construction and never removed, so the stack it refers to must
  // outlive the watcher.
  explicit EmptyShowWatch(ToastWnd& w) : stack(w) { w.installEventFilter(this); }
  int shows = 0;
  int emptyShows = 0;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if (watched == &stack && event->type() == QEvent::Show) {
      ++shows;
      // Counts every Show event and those arriving when the stack holds no item. Returning false
      // lets the event through.
      emptyShows += ToastProbe::items(stack).isEmpty() ? 1 : 0;
    }
    return false;
  }

private:
  ToastWnd& stack;
};

} // namespace

class TestToastWnd : public QObject, private TrayFixture {
  Q_OBJECT

private slots:
  void initTestCase()
  {
    startFixture();
    // 20 ms moves keep tests quick. Tests that lengthen the animation set it back to 20.
    ToastWnd::animationMs = 20;
  }
  void cleanupTestCase() { endFixture(); }
  void init()
  {
    // Each test starts synced with notifications on. Items' auto-hide delay is 60 s, so nothing
    // leaves by timer unless a test lowers it.
    freshStartup(SyncStartup::StateSynced);
    setting("ShowNotification", "true");
    NotifyTextWnd::hideDelayMs = 60000;
  }
  void cleanup() { startup.reset(); }

  // Every id's text from its two parameters; the values the placeholders
  // must take are given, and the template is filled by hand.
  void formatting_data()
  {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("p1");
    QTest::addColumn<QString>("p2");
    QTest::addColumn<QStringList>("values"); // empty: the template itself; "Unknown": no rule
    const QString docs = QStringLiteral("/data/u/Nimbrel/Docs");
    const QString file = QStringLiteral("/data/u/Nimbrel/Docs/report.txt");
    const QString root = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/Nimbrel");
    const QString tester = QStringLiteral("tester");
    // user defaults to tester. note keeps row names distinct for ids with several rows, such as
    // "34 cut sender".
    auto row = [&](int id, const QString& p1, const QString& p2, const QStringList& values,
                   const QString& user = QStringLiteral("tester"), const char* note = "") {
      QTest::addRow("%d%s", id, note) << id << user << p1 << p2 << values;
    };
    // Folder ids take the folder's display name and then the full path. Id 2 with "/" shows the
    // root folder's name.
    row(1, docs, QString(), {"Docs", docs});
    row(2, "/", "3", {"Nimbrel", "/", "3"}, tester, " root folder");
    for (int id : {5, 8, 17, 20, 23, 32, 80})
      row(id, docs, "4", {"Docs", docs, "4"});
    for (int id : {3, 6, 9, 18, 21, 24, 33, 59, 61, 63, 65, 67, 75, 77, 81, 85})
      row(id, "7", QString(), {"7"});
    for (int id : {4, 19, 51})
      row(id, file, QString(), {"report.txt", file});
    row(7, docs, "/data/u/Nimbrel/Plans", {"Docs", "Plans", "/data/u/Nimbrel/Plans"});
    row(16, file, "/data/u/Nimbrel/Docs/final.txt", {"report.txt", "final.txt", "/data/u/Nimbrel/Docs/final.txt"});
    for (int id : {22, 60, 66, 84})
      row(id, docs, QString(), {"Docs"});
    row(83, "report.txt", QString(), {"report.txt"});
    for (int id : {25, 58, 62, 64, 74, 76})
      row(id, file, QString(), {"report.txt"});
    // Id 34 cuts the sender to 14 characters plus "...". "a-very-long-sender" becomes
    // "a-very-long-se...", while the 14-character "fourteen-chars" stays whole.
    row(34, "a-very-long-sender", QString(), {"a-very-long-se...", "OpenWeb"}, tester, " cut sender");
    row(34, "fourteen-chars", QString(), {"fourteen-chars", "OpenWeb"}, tester, " 14 whole");
    row(35, "2", QString(), {"2", "OpenWeb"});
    for (int id : {36, 39}) {
      // For ids 36 and 39, a user with an account row gets the third value as the sync root under
      // the home location plus the relative path. The user "ghost" gets the relative path as
      // given.
      row(id, "friend", "Team/Plans", {"friend", "Plans", root + "/Team/Plans"}, tester, " account row");
      row(id, "friend", "Team/Plans", {"friend", "Plans", "Team/Plans"}, "ghost", " no account row");
    }
    row(37, "friend", "Team/Plans", {"friend", "Plans"});
    row(38, "Team/Plans", QString(), {"Plans", root + "/Team/Plans"});
    row(50, "아이디확인", "AuthDialog", {"아이디확인", "AuthDialog"});
    // Id 57 shows a fixed Korean label. Ids 70 and 82 give the same text whatever p1 and p2 hold.
    row(57, "update", QString(), {"업데이트", "update"});
    row(70, "https://127.0.0.1/notice", QString(), {"공지 보기", "LoginNoti"});
    row(70, "anything", "else", {"공지 보기", "LoginNoti"}, tester, " p1 only travels");
    row(82, "https://127.0.0.1/notice", QString(), {"공지 보기", "LoginNoti"});
    row(73, docs, file, {"Docs", docs, "report.txt"});
    // These ids return their template unchanged.
    for (int id : {40, 41, 49, 53, 54, 69, 71, 72})
      row(id, "x", "y", {});
    // Ids without a rule format to "Unknown". This includes 48, which has a raw text, 68, which
    // has none, and 0 and 99.
    for (int id : {48, 52, 68, 0, 99})
      row(id, docs, "1", {"Unknown"});
  }
  void formatting()
  {
    QFETCH(int, id);
    QFETCH(QString, user);
    QFETCH(QString, p1);
    QFETCH(QString, p2);
    QFETCH(QStringList, values);
    // The user matters only to ids 36 and 39, whose text depends on whether the user has an
    // account row.
    VelkoSession::instance()->userId = user;
    ToastWnd w;
    const QString t = w.messageText(id);
    // The expected string is built from messageText itself, so these rows test placeholder
    // filling, not the wording.
    const QString expected = values == QStringList{"Unknown"} ? QStringLiteral("Unknown")
                             : values.isEmpty()              ? t
                                                             : filled(t, values);
    QCOMPARE(w.formatMessage(id, p1, p2), expected);
  }

  void rawTexts()
  {
    ToastWnd w;
    int count = 0;
    // From -1 to 99, exactly 64 ids have a raw text.
    for (int id = -1; id < 100; ++id)
      count += w.messageText(id).isEmpty() ? 0 : 1;
    QCOMPARE(count, 64);
    QCOMPARE(w.messageText(48), QStringLiteral("싱크가 시작됨"));
    QCOMPARE(w.messageText(68), QString());
    QCOMPARE(w.messageText(55), QStringLiteral("PC저장용량 초과\n컴퓨터의 저장공간이 부족해 내려받기가 중지되었습니다."));
    QVERIFY(w.messageText(1).startsWith(H));
    QCOMPARE(H.size(), 287);
    QCOMPARE(w.messageText(22), QStringLiteral("%1 폴더가 삭제되었습니다."));
    // Plain texts reach the browser as rich text, their line feeds as breaks.
    QCOMPARE(w.formatMessage(55, QString(), QString()),
             QStringLiteral("PC저장용량 초과<br>컴퓨터의 저장공간이 부족해 내려받기가 중지되었습니다."));
    QCOMPARE(w.formatMessage(25, "/a/R&D.txt", QString()), QStringLiteral("R&amp;D.txt (이)가 삭제되었습니다."));
  }

  void displayRules_data()
  {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // folder keeps the last path component and ignores a trailing slash. A name of more than 23
    // characters becomes its first 10, "...", and its last 10: the 24-character
    // "abcdefghijklmnopqrstuvwx" gives "abcdefghij...opqrstuvwx".
    QTest::newRow("folder /") << "folder" << "/" << "Nimbrel";
    QTest::newRow("folder 23") << "folder" << "/x/abcdefghijklmnopqrstuvw" << "abcdefghijklmnopqrstuvw";
    QTest::newRow("folder 24") << "folder" << "/x/abcdefghijklmnopqrstuvwx" << "abcdefghij...opqrstuvwx";
    QTest::newRow("folder trailing /") << "folder" << "/x/Docs/" << "Docs";
    QTest::newRow("folder bare name") << "folder" << "Docs" << "Docs";
    // file cuts a base of more than 17 characters to 7 + "..." + 7 and keeps the suffix.
    // "report-for-the-year" (19) gives "report-...he-year.txt". A 17-character base stays whole,
    // and "archive.tar.gz" stays whole.
    QTest::newRow("file long base") << "file" << "/x/report-for-the-year.txt" << "report-...he-year.txt";
    QTest::newRow("file two dots") << "file" << "/x/archive.tar.gz" << "archive.tar.gz";
    QTest::newRow("file no suffix") << "file" << "/x/abcdefghijklmnopqr" << "abcdefg...lmnopqr";
    QTest::newRow("file 17 base") << "file" << "abcdefghijklmnopq.txt" << "abcdefghijklmnopq.txt";
    // short keeps 14 characters and adds "..." from 15 on, counting characters, so Korean behaves
    // like Latin.
    QTest::newRow("short 14") << "short" << "abcdefghijklmn" << "abcdefghijklmn";
    QTest::newRow("short 15") << "short" << "abcdefghijklmno" << "abcdefghijklmn...";
    QTest::newRow("short Korean 15") << "short" << "가나다라마바사아자차카타파하가" << "가나다라마바사아자차카타파하...";
  }
  void displayRules()
  {
    QFETCH(QString, rule);
    QFETCH(QString, in);
    QFETCH(QString, out);
    const QString got = rule == "folder" ? ToastWnd::folderDisplayName(in)
                        : rule == "file" ? ToastWnd::fileDisplayName(in)
                                         : ToastWnd::shortText(in);
    QCOMPARE(got, out);
  }

  // Every id from -5 to 119 and the ends of int's range.
  void stickyAndCleared_data()
  {
    QTest::addColumn<int>("id");
    for (int id = -5; id < 120; ++id)
      QTest::addRow("%d", id) << id;
    QTest::newRow("INT_MIN") << std::numeric_limits<int>::min();
    QTest::newRow("INT_MIN + 1") << std::numeric_limits<int>::min() + 1;
    QTest::newRow("INT_MAX") << std::numeric_limits<int>::max();
  }
  void stickyAndCleared()
  {
    QFETCH(int, id);
    // Every cleared id is also sticky. Any id outside the lists, including int's extremes and
    // negatives, is neither.
    const QList<int> sticky{34, 35, 36, 49, 50, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65,
                            66, 67, 69, 70, 71, 72, 73, 74, 75, 76, 77, 80, 81, 82, 83, 84, 85};
    const QList<int> cleared{55, 56, 70, 72, 76, 77, 83, 84, 85};
    QCOMPARE(ToastWnd::isSticky(id), sticky.contains(id));
    QCOMPARE(ToastWnd::isClearedOnSync(id), cleared.contains(id));
  }

  // Names are shown as written and their links open exactly their paths; a
  // name cannot bring markup or a link of its own.
  void escaping_data()
  {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("p1");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("links");
    QTest::newRow("marks in a file") << 4 << "/data/u/R&D #1 100%.txt" << "R&D #1 100%.txt가 추가되었습니다."
                                     << QStringList{"file:////data/u/R%26D%20%231%20100%25.txt"};
    QTest::newRow("entity in a file") << 19 << "/data/u/x&lt;y.txt" << "x&lt;y.txt (이)가 수정되었습니다."
                                      << QStringList{"file:////data/u/x%26lt%3By.txt"};
    QTest::newRow("path cut at #") << 1 << "/data/u/a#b" << "a#b 폴더가 추가되었습니다."
                                   << QStringList{"file:////data/u/a%23b"};
    QTest::newRow("Korean folder") << 1 << "/data/u/문서" << "문서 폴더가 추가되었습니다."
                                   << QStringList{"file:////data/u/%EB%AC%B8%EC%84%9C"};
    QTest::newRow("peer name with a link") << 34 << "<a href=\"https://x/\">y</a>"
                                           << "<a href=\"https...(이)의 공유초대가 도착하였습니다."
                                           << QStringList{"OpenWeb"};
    QTest::newRow("markup in a plain text") << 25 << "/data/u/<i>x.txt" << "<i>x.txt (이)가 삭제되었습니다."
                                            << QStringList{};
  }
  void escaping()
  {
    QFETCH(int, id);
    QFETCH(QString, p1);
    QFETCH(QString, shown);
    QFETCH(QStringList, links);
    ToastWnd w;
    // One toast makes one item, whose shown text and link targets are checked. Hrefs
    // percent-encode &, ;, #, space, % and UTF-8 bytes.
    w.showToast(id, p1, QString());
    QCOMPARE(ToastProbe::items(w).size(), 1);
    QCOMPARE(ToastProbe::text(w, 0), shown);
    NotifyTextWnd* item = ToastProbe::item(w, 0);
    QCOMPARE(ToastProbe::links(item), links);
    // For a file link, a click must open exactly QUrl::fromLocalFile(p1), with nothing cut at # or
    // decoded twice.
    if (links.value(0).startsWith("file:")) {
      ToastProbe::click(item, links[0]);
      QCOMPARE(catcher.opened, Urls{QUrl::fromLocalFile(p1)});
    }
  }

  // One item 40 high; then three, each placed by the heights the items took.
  void geometry()
  {
    ToastWnd w;
    w.showToast(1, "/data/u/Docs", QString());
    QWidget* first = ToastProbe::items(w).at(0);
    // The item is forced to 40 high before rearranging. The window is then 40 + 6 + 48 = 94 high
    // with its bottom on the work area's bottom, and the item sits at y 36, leaving 94 - 36 - 40 =
    // 18 below it.
    first->resize(337, 40);
    w.onReArrange();
    const QRect area = workArea();
    QTRY_COMPARE(w.geometry(), QRect(area.right() - 339, area.bottom() - 93, 339, 94));
    QCOMPARE(first->geometry(), QRect(0, 36, 337, 40));

    w.showToast(4, "/data/u/Docs/a-rather-long-name-that-wraps-over-lines-of-the-toast.txt", QString());
    w.showToast(56, QString(), QString());
    const auto& items = ToastProbe::items(w);
    QCOMPARE(items.size(), 3);
    // Each item adds its height plus a 6 px gap. The window's height is that sum plus 48.
    int sum = 0;
    for (QWidget* item : items) {
      QCOMPARE(item->width(), 337);
      QVERIFY(item->height() > 0);
      sum += item->height() + 6;
    }
    // The long file name makes at least one item wrap.
    QVERIFY(items[2]->height() > items[1]->height() || items[1]->height() > 20); // two lines at least somewhere
    QTRY_COMPARE(w.geometry(), QRect(area.right() - 339, area.bottom() - (sum + 48) + 1, 339, sum + 48));
    // Newer items are later in the list and higher on screen. Each older item starts 6 px below
    // the one above. The oldest leaves an 18 px bottom margin.
    QCOMPARE(items[2]->y(), 36);                                   // newest on top
    QCOMPARE(items[1]->y(), items[2]->y() + items[2]->height() + 6);
    QCOMPARE(items[0]->y(), items[1]->y() + items[1]->height() + 6);
    QCOMPARE(w.height() - (items[0]->y() + items[0]->height()), 18);
  }

  // Sequences of toasts: how many stay on the stack, and the oldest's text.
  void stackRules_data()
  {
    QTest::addColumn<QString>("show"); // the setting while showing
    QTest::addColumn<QList<QStringList>>("toasts");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("oldest");
    using T = QList<QStringList>;
    // Eleven toasts: a sticky 70 or a plain 1 first, then ten more. The stack keeps ten and drops
    // its oldest either way, so item 0 is the first of the ten.
    T elevenSticky{{"70", "u", ""}};
    T elevenPlain{{"1", "/a/first", ""}};
    for (int i = 0; i < 10; ++i) {
      elevenSticky << QStringList{"4", QStringLiteral("/a/f%1").arg(i), ""};
      elevenPlain << QStringList{"64", QStringLiteral("/a/long%1.txt").arg(i), ""};
    }
    const QString unknown = QStringLiteral("Unknown");
    const QString folderA = QStringLiteral("a 폴더가 추가되었습니다.");
    QTest::newRow("eleven: the sticky oldest goes") << "true" << elevenSticky << 10 << "f0가 추가되었습니다.";
    QTest::newRow("eleven: the plain oldest goes") << "true" << elevenPlain << 10
                                                   << "long0.txt의 이름이 길어 추가되지 못했습니다.";
    // Id 52 has no rule and shows "Unknown". Two identical 52s make one item, but two identical 1s
    // make two. A 34 between them, or a different p2, lets the second 52 in.
    QTest::newRow("52, 52: one") << "true" << T{{"52", "/a", ""}, {"52", "/a", ""}} << 1 << unknown;
    QTest::newRow("1, 1: two") << "true" << T{{"1", "/a", ""}, {"1", "/a", ""}} << 2 << folderA;
    QTest::newRow("52, 34, 52: three") << "true" << T{{"52", "/a", ""}, {"34", "x", ""}, {"52", "/a", ""}} << 3
                                       << unknown;
    QTest::newRow("52, another p2: two") << "true" << T{{"52", "/a", "1"}, {"52", "/a", "2"}} << 2 << unknown;
    QTest::newRow("70 twice: one") << "true" << T{{"70", "u", ""}, {"70", "u", ""}} << 1
                                   << "Nimbrel 서비스가 잠시 점검 중입니다.\n공지 보기";
    // A sticky notice that still stands is not stacked again with the same
    // text, however many others came between; another text is.
    const QString editing = QStringLiteral("a.txt (이)가 편집중으로 다른 변경사항의 싱크는 잠시 대기됩니다.");
    QTest::newRow("83, 83: one") << "true" << T{{"83", "a.txt", ""}, {"83", "a.txt", ""}} << 1 << editing;
    QTest::newRow("83, 1, 83: two") << "true" << T{{"83", "a.txt", ""}, {"1", "/a", ""}, {"83", "a.txt", ""}} << 2
                                    << editing;
    QTest::newRow("83, another file: two") << "true" << T{{"83", "a.txt", ""}, {"83", "b.txt", ""}} << 2 << editing;
    QTest::newRow("69, 4, 69, 69: two") << "true" << T{{"69", "", ""}, {"4", "/a/b.txt", ""}, {"69", "", ""}, {"69", "", ""}}
                                        << 2 << "웹에서 이 PC와의 싱크를 해제하였습니다.";
    QTest::newRow("64 of two files: two") << "true" << T{{"64", "/a/x.txt", ""}, {"64", "/b/y.txt", ""}} << 2
                                          << "x.txt의 이름이 길어 추가되지 못했습니다.";
    // "FALSE" turns toasts off; "0" and an empty value still show them.
    QTest::newRow("FALSE shows nothing") << "FALSE" << T{{"1", "/a", ""}, {"70", "u", ""}} << 0 << "";
    QTest::newRow("0 shows") << "0" << T{{"1", "/a", ""}} << 1 << folderA;
    QTest::newRow("empty shows") << "" << T{{"1", "/a", ""}} << 1 << folderA;
  }
  void stackRules()
  {
    QFETCH(QString, show);
    QFETCH(QList<QStringList>, toasts);
    QFETCH(int, count);
    QFETCH(QString, oldest);
    // The setting is written before the window exists, and each toast is given as id, p1, p2.
    setting("ShowNotification", show.toUtf8());
    ToastWnd w;
    for (const QStringList& t : toasts)
      w.showToast(t[0].toInt(), t[1], t[2]);
    QCOMPARE(ToastProbe::items(w).size(), count);
    // The window is visible exactly when it holds an item. Item 0 is the oldest.
    QCOMPARE(w.isVisible(), count > 0);
    if (count > 0)
      QCOMPARE(ToastProbe::text(w, 0), oldest);
  }

  // Once the standing notice is gone, closed or cleared by a good pass,
  // the same notice is shown again when it comes again.
  void stickyShownAgainOnceGone()
  {
    ToastWnd w;
    // The second 83 is blocked while the first stands. Id 83 is cleared on sync, and once it is
    // gone the third 83 is shown.
    w.showToast(83, "a.txt", QString());
    w.showToast(83, "a.txt", QString());
    QCOMPARE(ToastProbe::items(w).size(), 1);
    w.onSynced();
    QTRY_COMPARE(ToastProbe::items(w).size(), 0);
    w.showToast(83, "a.txt", QString());
    QCOMPARE(ToastProbe::items(w).size(), 1);
    QVERIFY(w.isVisible());
  }

  // A dropped toast is not remembered: the same one gets through later.
  void droppedToastNotRemembered()
  {
    ToastWnd w;
    // A toast dropped while the setting is false does not block the same toast once it is true.
    setting("ShowNotification", "false");
    w.showToast(52, "/a", QString());
    setting("ShowNotification", "true");
    w.showToast(52, "/a", QString());
    QCOMPARE(ToastProbe::items(w).size(), 1);
  }

  void autoHide()
  {
    // With a 100 ms hide delay the plain items 1 and 4 leave. The sticky 70 is still there 300 ms
    // later.
    NotifyTextWnd::hideDelayMs = 100;
    ToastWnd w;
    w.showToast(1, "/a/Docs", QString());
    w.showToast(70, "https://127.0.0.1/notice", QString());
    w.showToast(4, "/a/b.txt", QString());
    QTRY_COMPARE(ToastProbe::items(w).size(), 1);
    QCOMPARE(ToastProbe::text(w, 0), QStringLiteral("Nimbrel 서비스가 잠시 점검 중입니다.\n공지 보기"));
    QTest::qWait(300);
    QCOMPARE(ToastProbe::items(w).size(), 1);
    QVERIFY(w.isVisible());
  }

  void onSyncedClears()
  {
    ToastWnd w;
    w.showToast(83, "a.txt", QString());
    // syncClear tracks the standing items that a good pass removes.
    QCOMPARE(ToastProbe::syncClear(w).size(), 1);
    w.onSynced();
    QTRY_VERIFY(!w.isVisible());
    QCOMPARE(ToastProbe::items(w).size(), 0);
    QCOMPARE(ToastProbe::syncClear(w).size(), 0);

    w.showToast(55, QString(), QString());
    w.showToast(1, "/a/Docs", QString());
    w.showToast(72, QString(), QString());
    w.showToast(34, "friend", QString());
    // Of 55, 1, 72 and 34, only 55 and 72 are cleared on sync. Items 1 and 34 stay, oldest first,
    // and the window stays visible.
    QCOMPARE(ToastProbe::syncClear(w).size(), 2);
    w.onSynced();
    QCOMPARE(ToastProbe::texts(w), QStringList({"Docs 폴더가 추가되었습니다.", "friend(이)의 공유초대가 도착하였습니다."}));
    QCOMPARE(ToastProbe::syncClear(w).size(), 0);
    QVERIFY(w.isVisible());
  }

  void closeButtonRemovesEverything()
  {
    ToastWnd w;
    w.showToast(34, "friend", QString());
    w.showToast(1, "/a/Docs", QString());
    w.showToast(70, "u", QString());
    QTRY_VERIFY(ToastProbe::settled(w));
    // The close button empties both lists and hides the window. It is clicked only once the window
    // has settled.
    QTest::mouseClick(ToastProbe::closeButton(w), Qt::LeftButton);
    QVERIFY(!w.isVisible());
    QCOMPARE(ToastProbe::items(w).size(), 0);
    QCOMPARE(ToastProbe::syncClear(w).size(), 0);
    // The last toast is still remembered.
    w.showToast(70, "u", QString());
    QCOMPARE(ToastProbe::items(w).size(), 0);
  }

  // Removing the older of two items shrinks the window and moves the remaining item to y 36.
  // Removing the last item hides the window.
  void removingTheLastOrOneOfTwo()
  {
    ToastWnd w;
    w.showToast(70, "u", QString());
    w.showToast(34, "friend", QString());
    QTRY_VERIFY(ToastProbe::settled(w));
    const int tall = w.height();
    w.onRemoveChildItem(ToastProbe::items(w).at(0));
    QCOMPARE(ToastProbe::items(w).size(), 1);
    QTRY_VERIFY(w.height() < tall);
    QCOMPARE(ToastProbe::item(w, 0)->y(), 36);
    w.onRemoveChildItem(ToastProbe::items(w).at(0));
    QVERIFY(!w.isVisible());
    QCOMPARE(ToastProbe::items(w).size(), 0);
  }

  // Toasts and removals that timers bring while the window moves leave both
  // lists consistent with what is on screen.
  void changesWhileMoving()
  {
    // With 200 ms moves, the timers at 20, 40 and 60 ms all land mid-move. Trace: 55 (cleared on
    // sync), 1 (doomed), 4, then 72 at 20 ms, removal of 1 at 40 ms and the pass at 60 ms. Only
    // two.txt is left.
    ToastWnd::animationMs = 200;
    ToastWnd w;
    w.showToast(55, QString(), QString());
    w.showToast(1, "/a/one", QString());
    QPointer<QWidget> doomed = ToastProbe::items(w).at(1);
    QTimer::singleShot(20, &w, [&w] { w.showToast(72, QString(), QString()); });
    QTimer::singleShot(40, &w, [&w, doomed] { w.onRemoveChildItem(doomed); });
    QTimer::singleShot(60, &w, [&w] { w.onSynced(); });
    w.showToast(4, "/a/two.txt", QString());
    QTRY_VERIFY_WITH_TIMEOUT(ToastProbe::settled(w), OutcomeWaitMs);
    QTest::qWait(100);
    ToastWnd::animationMs = 20;

    const auto& items = ToastProbe::items(w);
    for (QWidget* item : ToastProbe::syncClear(w))
      QVERIFY(items.contains(item));
    QVERIFY(!items.contains(doomed.data()));
    QCOMPARE(ToastProbe::texts(w), QStringList({"two.txt가 추가되었습니다."}));
    // The removed item may still exist as a child until its deferred deletion, so it is counted
    // out.
    QCOMPARE(w.findChildren<NotifyTextWnd*>().size() - (doomed ? 1 : 0), items.size());
    int y = 36;
    // Walks from the newest, at the end of the list, downwards, checking each y and visibility.
    for (int i = items.size() - 1; i >= 0; --i) {
      QCOMPARE(items[i]->y(), y);
      QVERIFY(items[i]->isVisible());
      y += items[i]->height() + 6;
    }
  }

  // A change while the window moves returns at once: no event loop runs
  // inside it, so no timer, and no deletion of an item whose link handler is
  // still running, can come in under its caller. The change is arranged
  // when the move ends.
  void changesDoNotRunTheEventLoop()
  {
    ToastWnd::animationMs = 200;
    ToastWnd w;
    w.showToast(34, "friend", QString());
    // The first toast must still be moving so that the later calls arrive mid-move.
    QVERIFY(ToastProbe::animating(w));
    bool ran = false;
    // A zero timer runs only if some call spins the event loop.
    QTimer::singleShot(0, &w, [&] { ran = true; });
    w.showToast(1, "/a/Docs", QString());
    w.showToast(70, "u", QString());
    QVERIFY(!ran);
    // Item 1 is the folder toast. onSynced then clears 70, so only 34 is left, and the window is
    // 36 + height + 18 high.
    w.onRemoveChildItem(ToastProbe::items(w).at(1));
    QVERIFY(!ran);
    w.onSynced();
    QVERIFY(!ran);
    QTRY_VERIFY_WITH_TIMEOUT(ToastProbe::settled(w), OutcomeWaitMs);
    ToastWnd::animationMs = 20;
    QVERIFY(w.isVisible());
    const auto& items = ToastProbe::items(w);
    QCOMPARE(ToastProbe::texts(w), QStringList{"friend(이)의 공유초대가 도착하였습니다."});
    QCOMPARE(items[0]->y(), 36);
    QVERIFY(items[0]->isVisible());
    const QRect area = workArea();
    const int height = items[0]->height() + 6 + 48;
    QCOMPARE(w.geometry(), QRect(area.right() - 339, area.bottom() - height + 1, 339, height));
  }

  // Three notices that leave by their own timers while the window is still
  // moving: once the last has gone the window is hidden, and it is never
  // shown without an item.
  void noEmptyWindow_data()
  {
    QTest::addColumn<int>("hideMs");
    QTest::addColumn<int>("moveMs");
    QTest::newRow("1000 ms hide, 600 ms move") << 1000 << 600;
    // The second row uses the compiled-in defaults from the constants.
    QTest::newRow("the defaults") << int(NotifyTextWnd::HideDelayMs) << int(ToastWnd::AnimationMs);
  }
  void noEmptyWindow()
  {
    QFETCH(int, hideMs);
    QFETCH(int, moveMs);
    NotifyTextWnd::hideDelayMs = hideMs;
    ToastWnd::animationMs = moveMs;
    ToastWnd w;
    // The watch must exist before the first toast, so every Show event is counted.
    EmptyShowWatch watch(w);
    w.showToast(1, "/data/u/문서", QString());
    w.showToast(4, "/data/u/문서/보고서.txt", QString());
    w.showToast(22, "/data/u/옛날", QString());
    QTRY_VERIFY(ToastProbe::settled(w));
    shot(&w, QStringLiteral("toast_timers_three"));
    // All three are plain and leave by their timers. A shot is taken while some remain, if the
    // window has settled and is still showing items.
    QTRY_VERIFY_WITH_TIMEOUT(ToastProbe::items(w).size() < 3, hideMs + OutcomeWaitMs);
    if (!ToastProbe::items(w).isEmpty()) {
      QTRY_VERIFY_WITH_TIMEOUT(ToastProbe::settled(w) || ToastProbe::items(w).isEmpty(), OutcomeWaitMs);
      if (w.isVisible() && !ToastProbe::items(w).isEmpty())
        shot(&w, QStringLiteral("toast_timers_fewer"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(ToastProbe::items(w).isEmpty(), hideMs + OutcomeWaitMs);
    // Three move times plus 100 ms leave room for a late Show of an empty window before the counts
    // are read.
    QTest::qWait(moveMs * 3 + 100);
    // The defaults are restored before the checks, so a failing check cannot leave slow timings
    // for later tests.
    ToastWnd::animationMs = 20;
    NotifyTextWnd::hideDelayMs = 60000;
    QVERIFY(!w.isVisible());
    QCOMPARE(watch.emptyShows, 0);
    QVERIFY(watch.shows > 0);
  }

  // Each link removes its item before it acts.
  void links_data()
  {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("p1");
    QTest::addColumn<QString>("p2");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("href");
    // In each row exactly one of handOff, call and file is set, which chooses the check below.
    QTest::addColumn<QString>("handOff");  // the page the login hand-off goes to
    QTest::addColumn<QString>("call");     // or the traced call
    QTest::addColumn<QString>("file");     // or the file opened
    const QString web = httpsUrl(webHost(), "/disk/Index.velko");
    QTest::newRow("OpenWeb") << 34 << "friend" << "" << "tester" << "OpenWeb" << web << "" << "";
    QTest::newRow("ServerError") << 53 << "ServerError" << "" << "tester" << "ServerError"
                                 << web + "#ViewNoticeListCmd:" << "" << "";
    QTest::newRow("LoginNoti 70") << 70 << "https://127.0.0.1/notice" << "" << "tester" << "LoginNoti"
                                  << "https://127.0.0.1/notice" << "" << "";
    QTest::newRow("LoginNoti 82") << 82 << "https://127.0.0.1/n/2" << "" << "tester" << "LoginNoti"
                                  << "https://127.0.0.1/n/2" << "" << "";
    QTest::newRow("update") << 57 << "update" << "" << "tester" << "update" << ""
                            << "UpdateInfo::launchUpdater https://127.0.0.1/setup.exe" << "";
    // With an empty userId, showLogin is traced with "saved-id" instead of the signed-in id.
    QTest::newRow("AuthDialog, signed in") << 50 << "아이디확인" << "AuthDialog" << "tester" << "AuthDialog" << ""
                                           << "SyncWizardBaseDialog::showLogin tester" << "";
    QTest::newRow("AuthDialog, nobody") << 50 << "아이디확인" << "AuthDialog" << "" << "AuthDialog" << ""
                                        << "SyncWizardBaseDialog::showLogin saved-id" << "";
    QTest::newRow("file") << 4 << "/data/u/R&D #1 100%.txt" << "" << "tester"
                          << "file:////data/u/R%26D%20%231%20100%25.txt" << "" << "" << "/data/u/R&D #1 100%.txt";
  }
  void links()
  {
    QFETCH(int, id);
    QFETCH(QString, p1);
    QFETCH(QString, p2);
    QFETCH(QString, user);
    QFETCH(QString, href);
    QFETCH(QString, handOff);
    QFETCH(QString, call);
    QFETCH(QString, file);
    VelkoSession::instance()->userId = user;
    // The update link needs needUpdate and a URL to launch.
    startup->updateInfo().needUpdate = true;
    startup->updateInfo().updateurl = QStringLiteral("https://127.0.0.1/setup.exe");
    ToastWnd w;
    QList<int> itemsAtAction;
    CountingCatcher counting;
    // Every way a link can act records the stack's size when it acts. A single 1 proves the
    // clicked item was removed before the action and that only one action ran.
    counting.onOpen = [&] { itemsAtAction << int(ToastProbe::items(w).size()); };
    // The launcher is stubbed to return false and reset after the click, so no process starts.
    UpdateInfo::startDetached = [&](const QString&, const QStringList&) {
      itemsAtAction << int(ToastProbe::items(w).size());
      return false;
    };
    UserInterface::hooks().showLogin = [&](const QString&) { itemsAtAction << int(ToastProbe::items(w).size()); };
    w.showToast(id, p1, p2);
    // The second toast is newer, so item 0 is the one clicked.
    w.showToast(1, "/data/u/Other", QString()); // stays
    QTRY_VERIFY(ToastProbe::settled(w));
    ToastProbe::click(ToastProbe::item(w, 0), href);
    UpdateInfo::startDetached = nullptr;
    QCOMPARE(itemsAtAction, QList<int>{1});
    QCOMPARE(ToastProbe::texts(w), QStringList{"Other 폴더가 추가되었습니다."});
    if (!handOff.isEmpty()) {
      QCOMPARE(counting.opened.size(), 1);
      // A hand-off goes through cookielogin.do, with its target as the fully decoded "url" query
      // item.
      QCOMPARE(counting.opened[0].path(), QStringLiteral("/accounts/cookielogin.do"));
      QCOMPARE(QUrlQuery(counting.opened[0]).queryItemValue("url", QUrl::FullyDecoded), handOff);
    } else if (!file.isEmpty()) {
      QCOMPARE(counting.opened, Urls{QUrl::fromLocalFile(file)});
    } else {
      // Calls that open nothing are checked in the trace, and no URL must have been opened.
      QVERIFY(traced.contains(call));
      QCOMPARE(counting.opened, Urls{});
    }
  }

  // Korean is wrapped at spaces with its words whole, as Korean is set; only
  // a word wider than the line breaks inside, and no line runs past the
  // text's width.
  void koreanWordsKeptWhole_data()
  {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("p1");
    QTest::addColumn<QString>("p2");
    QTest::addColumn<bool>("overlong"); // the text holds a word wider than the line
    QTest::newRow("56 web storage full") << 56 << QString() << QString() << false;
    QTest::newRow("55 PC storage full") << 55 << QString() << QString() << false;
    QTest::newRow("64 name too long") << 64 << QStringLiteral("/x/분기별 판매 실적 보고서.txt") << QString() << false;
    QTest::newRow("83 being edited") << 83 << QStringLiteral("/x/이번 달 회의 자료 정리") << QString() << false;
    QTest::newRow("36 invitation accepted, a link")
        << 36 << QStringLiteral("친구가나다라") << QStringLiteral("팀 공유 폴더/계획 모음") << false;
    QTest::newRow("3 a word wider than the line") << 3 << QString(60, QLatin1Char('7')) << QString() << true;
  }
  void koreanWordsKeptWhole()
  {
    QFETCH(int, id);
    QFETCH(QString, p1);
    QFETCH(QString, p2);
    QFETCH(bool, overlong);
    ToastWnd w;
    w.showToast(id, p1, p2);
    QTRY_VERIFY(ToastProbe::settled(w));
    shot(&w, QStringLiteral("toast_wrap_%1").arg(id));
    const QTextBrowser* browser = ToastProbe::item(w, 0)->textBrowser();
    const QTextDocument* doc = browser->document();
    // <br> breaks appear in block text as QChar::LineSeparator, so that counts as a blank along
    // with spaces.
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar::LineSeparator; };
    int lines = 0;
    int insideWord = 0;
    QStringList shown; // each line as laid out, for the failure message
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
      const QString text = block.text();
      const QTextLayout* layout = block.layout();
      for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const QString piece = text.mid(line.textStart(), line.textLength());
        shown << piece;
        ++lines;
        // The 0.5 allows for fractional text widths against the widget's integer width.
        QVERIFY2(line.naturalTextWidth() <= browser->width() + 0.5, qPrintable(piece));
        // A line may end without a blank only if it is the block's last line. Any other such break
        // is inside a word, so that line must hold no blank at all.
        if (i == layout->lineCount() - 1 || blank(piece.back()))
          continue;
        // Broken inside a word: only a word wider than the line, so the
        // line is nothing but a piece of it.
        ++insideWord;
        QVERIFY2(std::none_of(piece.begin(), piece.end(), blank), qPrintable(shown.join(QStringLiteral(" / "))));
      }
    }
    // At least two lines prove the text wrapped. Breaks inside words happen only in the row with
    // the 60-digit word.
    QVERIFY2(lines >= 2, qPrintable(shown.join(QStringLiteral(" / "))));
    QCOMPARE(insideWord > 0, overlong);
  }

  // Three items as the user sees them.
  void shotOfThree()
  {
    ToastWnd w;
    w.showToast(1, "/data/u/문서", QString());
    w.showToast(34, "friend", QString());
    w.showToast(56, QString(), QString());
    QTRY_VERIFY(ToastProbe::settled(w));
    const QImage image = shot(&w, QStringLiteral("toast_stack_three"));
    const QImage folder = QImage(":/image/res/ic_folder.png").convertToFormat(QImage::Format_ARGB32);
    const QImage close = QImage(":/image/res/bt_close01.png").convertToFormat(QImage::Format_ARGB32);
    const QImage bullet = QImage(":/image/res/bl_01.png").convertToFormat(QImage::Format_ARGB32);
    const QPoint mid(folder.width() / 2, folder.height() / 2);
    // The folder icon's centre and the close button's pixel at (3,3) are probed at their fixed
    // spots. Each item's bullet is probed 14 px right and 6 px down from the item's position,
    // against the bullet image's first pixel.
    QVERIFY(probe(image, QPoint(9, 10) + mid, folder.pixelColor(mid)));
    QVERIFY(probe(image, QPoint(321, 12) + QPoint(3, 3), close.pixelColor(3, 3)));
    for (int i = 0; i < 3; ++i)
      QVERIFY(probe(image, ToastProbe::items(w).at(i)->pos() + QPoint(14, 6), bullet.pixelColor(0, 0)));
  }
};

NIMBREL_GUI_TEST_MAIN(TestToastWnd)
#include "tst_toastwnd.moc"

/*
 * Builds the toast catalogue and turns a message id plus two string parameters into the rich text
 * a notice shows. initMessages fills m_hashMessage from the fixed table, adding the shared
 * rich-text head where an entry asks for it. messageText looks an id up, and formatMessage fills
 * its %n markers, escaping every caller value and percent-encoding every link path. isSticky and
 * isClearedOnSync answer from two byte tables indexed by id minus a first id. The display-name
 * helpers shorten folder names, file names and free text to fixed lengths before they go into a
 * message.
 */
#include "ui/tray/ToastWnd.h"

#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/VelkoSession.h"

#include <cstddef>

#include <QDir>
#include <QFileInfo>
#include <QTextDocument>
#include <QUrl>

namespace {

// The head of every complete rich-text message.
const char16_t header[] =
    u"<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">p, li { white-space: pre-wrap; "
    u"}</style></head><body style=\" font-family:'돋움'; font-size:12px; \"><p style=\"margin-top:0px; "
    u"margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;\">";

// One catalogue entry. Entries with withHeader get the shared head in front when they are loaded.
// The others are stored as written, and if they are plain text, formatMessage escapes them and
// turns them into rich text.
struct Message {
  int id;
  bool withHeader;
  const char16_t* body;
};

// clang-format off
const Message messages[] = {
    {1, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더가 추가되었습니다.</p></body></html>"},
    {2, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더에</span> %3개 폴더가 추가되었습니다.</p></body></html>"},
    {3, true, u"%1개 폴더가 추가되었습니다.</p></body></html>"},
    {4, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a>가 추가되었습니다.</p></body></html>"},
    {5, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더에 </span>%3개 파일이 추가되었습니다.</p></body></html>"},
    {6, true, u"%1개 파일이 추가되었습니다.</p></body></html>"},
    {7, true, u"%1 폴더가 </span><a href=\"file:///%3\"><span style=\" text-decoration: none; color:#526fe4;\">%2</span></a><span style=\" color:#000000;\"> 폴더로 변경되었습니다.</span></p></body></html>"},
    {8, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더의 </span>%3개 폴더이름이 변경되었습니다.</p></body></html>"},
    {9, true, u"%1개 폴더이름이 변경되었습니다.</p></body></html>"},
    {16, true, u"%1 (이)가 </span><a href=\"file:///%3\"><span style=\" text-decoration: none; color:#526fe4;\">%2</span></a><span style=\" color:#000000;\">(으)로 변경되었습니다.</span></p></body></html>"},
    {17, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더의 </span>%3개 파일이름이 수정되었습니다.</p></body></html>"},
    {18, true, u"%1개 파일이름이 수정되었습니다.</p></body></html>"},
    {19, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> (이)가 수정되었습니다.</p></body></html>"},
    {20, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더의 </span>%3개 파일이 수정되었습니다.</span></p></body></html>"},
    {21, true, u"%1개 파일이 수정되었습니다.</p></body></html>"},
    {22, false, u"%1 폴더가 삭제되었습니다."},
    {23, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더의 </span>%3개 폴더가 삭제되었습니다.</p></body></html>"},
    {24, true, u"%1개 폴더가 삭제되었습니다.</p></body></html>"},
    {25, false, u"%1 (이)가 삭제되었습니다."},
    {32, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더의 </span>%3개 파일이 삭제되었습니다.</p></body></html>"},
    {33, true, u"%1개 파일이 삭제되었습니다.</p></body></html>"},
    {34, true, u"%1(이)의 <a href=\"%2\"><span style=\" text-decoration: none; color:#526fe4;\">공유초대</span></a>가 도착하였습니다.</p></body></html>"},
    {35, true, u"%1개 <a href=\"%2\"><span style=\" text-decoration: none; color:#526fe4;\">공유초대</span></a>가 도착하였습니다.</p></body></html>"},
    {36, true, u"%1 (이)가 <a href=\"file:///%3\"><span style=\" text-decoration: none; color:#526fe4;\">%2</span></a><span style=\" color:#000000;\"> 폴더의 공유초대를 수락하였습니다.</span></p></body></html>"},
    {37, true, u"%1 (이)가 %2 폴더의 공유를 해제하였습니다.</p></body></html>"},
    {38, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a> 폴더의 공유가 해제되었습니다.</p></body></html>"},
    {39, true, u"%1 (이)가 </span><a href=\"file:///%3\"><span style=\" text-decoration: none; color:#526fe4;\">%2</span></a><span style=\" color:#000000;\"> 폴더의 공유초대를 거절하였습니다.</span></p></body></html>"},
    {40, false, u"Nimbrel의 50GB 용량이 초과해 올리기가 중지되었습니다."},
    {41, false, u"컴퓨터 저장공간이 부족해 내려받기가 중지되었습니다."},
    {48, false, u"싱크가 시작됨"},
    {49, false, u"IP변경이 감지되어 싱크가 중지되었습니다.<br>안전한 이용을 위해 다시 한번 아이디 인증을 해 주세요."},
    {50, true, u"아이디 확인에 실패하였습니다.<br>다시 한번 </span><a href=\"%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\">을 해 주세요."},
    {51, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\"> 으로 접근이 실패 했습니다.</span></p></body></html>"},
    {52, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\"> 에 대한 서버 에러가 발생 했습니다.</span></p></body></html>"},
    {53, false, u"현재 Nimbrel 연결이 원활하지 않습니다."},
    {54, false, u"내부 오류가 발생 했습니다."},
    {55, false, u"PC저장용량 초과\n컴퓨터의 저장공간이 부족해 내려받기가 중지되었습니다."},
    {56, false, u"웹저장용량 초과\nNimbrel의 50GB 용량이 초과해 올리기가 중지되었습니다."},
    {57, true, u"업데이트 사항이 있습니다. <a href=\"%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\">를 진행하시겠습니까?</span></p></body></html>"},
    {58, false, u"%1의 이름에 쓸 수 없는 문자가 있거나 이름이 마침표나 공백으로 끝나 추가되지 못했습니다."},
    {59, false, u"%1개 파일의 이름에 쓸 수 없는 문자가 있거나 이름이 마침표나 공백으로 끝나 추가되지 못했습니다."},
    {60, false, u"%1의 이름에 쓸 수 없는 문자가 있거나 이름이 마침표나 공백으로 끝나 추가되지 못했습니다."},
    {61, false, u"%1개 폴더의 이름에 쓸 수 없는 문자가 있거나 이름이 마침표나 공백으로 끝나 추가되지 못했습니다."},
    {62, false, u"%1의 크기가 4GB 이상이어서 추가되지 못했습니다."},
    {63, false, u"%1개 파일의 크기가 4GB 이상이어서 추가되지 못했습니다."},
    {64, false, u"%1의 이름이 길어 추가되지 못했습니다."},
    {65, false, u"%1개 파일의 이름이 길어 추가되지 못했습니다."},
    {66, false, u"%1의 이름이 길어 추가되지 못했습니다."},
    {67, false, u"%1개 폴더의 이름이 길어 추가되지 못했습니다."},
    {69, false, u"웹에서 이 PC와의 싱크를 해제하였습니다."},
    {70, true, u"Nimbrel 서비스가 잠시 점검 중입니다.<br><a href=\"%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\">"},
    {71, false, u"클라우드가 초기화되었습니다."},
    {72, false, u"한 위치에 생성할 수 있는 파일(폴더)개수를 초과하였습니다."},
    {73, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\"> 폴더의 %3는 공유가 제한되어 싱크되지 않았습니다."},
    {74, false, u"%1 (이)가 쓸 수 없는 이름으로 바뀌어 웹에서 삭제되었습니다."},
    {75, false, u"%1개 파일이 쓸 수 없는 이름으로 바뀌어 웹에서 삭제되었습니다."},
    {76, false, u"%1 파일을 읽을 수 없어 올리지 못했습니다."},
    {77, false, u"%1개 파일을 읽을 수 없어 올리지 못했습니다."},
    {80, true, u"<a href=\"file:///%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\"> 폴더의 %3개 파일은 공유가 제한되어 싱크되지 않았습니다."},
    {81, false, u"%1개 파일은 공유가 제한되어 싱크되지 않았습니다."},
    {82, true, u"새로운 공지사항을 확인해주세요. <a href=\"%2\"><span style=\" text-decoration: none; color:#526fe4;\">%1</span></a><span style=\" color:#000000;\">"},
    {83, false, u"%1 (이)가 편집중으로 다른 변경사항의 싱크는 잠시 대기됩니다."},
    {84, false, u"%1 폴더를 읽을 수 없어 싱크하지 못했습니다."},
    {85, false, u"%1개 폴더를 읽을 수 없어 싱크하지 못했습니다."},
};
// clang-format on

// Sticky ids from 34, cleared-on-sync ids from 55; every other id is neither.
// A file left out as unreadable (76, 77), or a folder that could not be
// looked into (84, 85), is told until a good pass, which can only come once
// it went up, can be looked into again or is gone.
constexpr int StickyFirst = 34;
// Indexed by id minus StickyFirst, so its 52 entries cover ids 34 to 85. inTable treats any id
// outside that span as not sticky.
constexpr unsigned char stickyTable[52] = {
    1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1};
constexpr int ClearedFirst = 55;
// Indexed by id minus ClearedFirst, so its 31 entries cover ids 55 to 85. Ids below 55 or above 85
// are never cleared on sync.
constexpr unsigned char clearedTable[31] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                            0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1};

// A value shown inside a message is text, never markup.
QString esc(const QString& text)
{
  // Escaping before substitution keeps a name such as "a&b" shown as those three characters
  // instead of being read as an entity or tag.
  return text.toHtmlEscaped();
}

// A path inside a "file:///" link: everything but "/" percent-encoded, so
// "#", "?", "%" or a quote cannot cut or change the link.
QString href(const QString& path)
{
  // Letters, digits and "-._~" also stay as they are. For example, "my docs/a#1" becomes
  // "my%20docs/a%231". Non-ASCII characters go out as percent-encoded UTF-8, so the result fits
  // Latin-1.
  return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// A path relative to the sync folder as a path inside the signed-in user's
// sync folder; unchanged when the user has no account row.
QString underSyncFolder(const QString& relative)
{
  // Only the root is used; the other fields exist because getUser fills all of them.
  QString diskId, syncId, historyId, status, root;
  if (!LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status, root))
    return relative;
  // Used by the share notices 36, 38 and 39, whose path parameter is relative, so the link target
  // is the path under the account's root.
  return joinPath(root, relative);
}

} // namespace

void ToastWnd::initMessages()
{
  // Entries are loaded in table order and the ids in the table are unique, so each id maps to
  // exactly one template.
  for (const Message& m : messages) {
    const QString body = QString::fromUtf16(m.body);
    // The head leaves a paragraph open, and each body that takes the head carries its own closing
    // tags.
    m_hashMessage.insert(m.id, m.withHeader ? QString::fromUtf16(header) + body : body);
  }
}

QString ToastWnd::messageText(int nId) const
{
  // An id that is not in the catalogue gives an empty string.
  return m_hashMessage.value(nId);
}

namespace {

// The range is tested before any arithmetic: an id near INT_MIN minus the
// table's first id would overflow.
template <std::size_t N>
bool inTable(int nId, int first, const unsigned char (&table)[N])
{
  // Example: 40 with first 34 gives index 6, which is inside a 52-entry table. Neither 20 nor 90
  // ever reads the table: 20 fails the first test and 90 fails the second.
  return nId >= first && nId - first < int(N) && table[nId - first] != 0;
}

} // namespace

bool ToastWnd::isSticky(int nId)
{
  return inTable(nId, StickyFirst, stickyTable);
}

bool ToastWnd::isClearedOnSync(int nId)
{
  return inTable(nId, ClearedFirst, clearedTable);
}

QString ToastWnd::formatMessage(int nId, const QString& p1, const QString& p2) const
{
  // An unknown id gets an empty template here and then falls to the default case below.
  QString t = messageText(nId);
  // The browser shows every toast as rich text; a plain template becomes one
  // here, before any value goes in.
  if (!Qt::mightBeRichText(t))
    t = esc(t).replace(QLatin1Char('\n'), QLatin1String("<br>"));
  // Each case passes values in the order of the template's markers, because arg with several
  // values fills %1, %2 and %3 in turn. Names go through a display-name helper and esc; link
  // targets go through href.
  switch (nId) {
  case 1:
    // Example: for p1 "docs/Photos" the link text is "Photos" and the link target is href(p1).
    return t.arg(esc(folderDisplayName(p1)), href(p1));
  case 2: case 5: case 8: case 17: case 20: case 23: case 32: case 80:
    // The third marker takes p2 as the caller gave it: escaped, but not shortened.
    return t.arg(esc(folderDisplayName(p1)), href(p1), esc(p2));
  case 3: case 6: case 9: case 18: case 21: case 24: case 33: case 59: case 61: case 63: case 65: case 67: case 75:
  case 77: case 81: case 85:
    // Count-only messages: p1 is the number and is shown as given.
    return t.arg(esc(p1));
  case 4: case 19: case 51:
    return t.arg(esc(fileDisplayName(p1)), href(p1));
  case 7:
    // Rename messages: %1 is the old name as plain text, %2 is the new name as link text, and %3
    // is the new path used as the link target.
    return t.arg(esc(folderDisplayName(p1)), esc(folderDisplayName(p2)), href(p2));
  case 16:
    return t.arg(esc(fileDisplayName(p1)), esc(fileDisplayName(p2)), href(p2));
  case 22: case 60: case 66: case 83: case 84:
    return t.arg(esc(folderDisplayName(p1)));
  case 25: case 58: case 62: case 64: case 74: case 76:
    return t.arg(esc(fileDisplayName(p1)));
  case 34:
    // The link target is the fixed token "OpenWeb" rather than a file URL. shortText cuts the name
    // in p1 to 14 characters.
    return t.arg(esc(shortText(p1)), QStringLiteral("OpenWeb"));
  case 35:
    return t.arg(esc(p1), QStringLiteral("OpenWeb"));
  case 36: case 39:
    // p2 is relative here, so the link is built from the path under the user's sync folder, while
    // the text shows only the folder's name.
    return t.arg(esc(shortText(p1)), esc(folderDisplayName(p2)), href(underSyncFolder(p2)));
  case 37:
    return t.arg(esc(shortText(p1)), esc(folderDisplayName(p2)));
  case 38:
    return t.arg(esc(folderDisplayName(p1)), href(underSyncFolder(p1)));
  case 50:
    // p1 becomes the link text and p2 the link target, and both are escaped as text.
    return t.arg(esc(p1), esc(p2));
  case 57:
    // The link text is fixed, and p1 supplies the link target.
    return t.arg(QStringLiteral("업데이트"), esc(p1));
  case 70: case 82:
    // Neither parameter is used; both markers get fixed values.
    return t.arg(QStringLiteral("공지 보기"), QStringLiteral("LoginNoti"));
  case 73:
    return t.arg(esc(folderDisplayName(p1)), href(p1), esc(fileDisplayName(p2)));
  case 40: case 41: case 49: case 53: case 54: case 55: case 56: case 69: case 71: case 72:
    // Messages without markers are returned as they are, after the plain-text conversion above.
    return t;
  default:
    // An id with no case here shows this fixed word.
    return QStringLiteral("Unknown");
  }
}

QString ToastWnd::folderDisplayName(const QString& sPath)
{
  // The root folder is shown under a fixed name instead of an empty last segment.
  if (sPath == QLatin1String("/"))
    return QStringLiteral("Nimbrel");
  const QString path = QDir(sPath).path();
  // The text after the last '/' is taken as the name. A path with no '/' is kept whole, because
  // lastIndexOf gives -1 and mid then starts at 0.
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  // Example: a 30-character name becomes its first 10 characters, "..." and its last 10, 23
  // characters in all, so no shown name is longer than 23.
  if (name.size() > 23)
    return name.left(10) + QLatin1String("...") + name.right(10);
  return name;
}

QString ToastWnd::fileDisplayName(const QString& sPath)
{
  const QFileInfo info(sPath);
  // completeBaseName drops only the last suffix: for "report.final.pdf" it is "report.final".
  const QString base = info.completeBaseName();
  if (base.size() > 17)
    return base.left(7) + QLatin1String("...") + base.right(7) + info.fileName().mid(base.size());
  return info.fileName();
}

QString ToastWnd::shortText(const QString& sText)
{
  if (sText.size() > 14)
    return sText.left(14) + QLatin1String("...");
  return sText;
}

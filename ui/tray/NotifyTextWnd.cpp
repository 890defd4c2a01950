/*
 * One notice in the toast stack. The constructor lays out a bullet and a read-only text browser of
 * fixed width. It also starts a one-shot hide timer unless the notice is sticky. Setting the text
 * resizes the item to fit and emits reSizing. Both a click on a link and the timer's expiry emit
 * requestDestory, and the stack then removes the item.
 */
#include "ui/tray/NotifyTextWnd.h"

#include "app/SyncStartup.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "platform/UrlOpener.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QPixmap>
#include <QSignalBlocker>

// Read when each item is built, so a change affects only items created afterwards.
int NotifyTextWnd::hideDelayMs = NotifyTextWnd::HideDelayMs;

namespace {

constexpr int ItemWidth = 337;
constexpr int TextWidth = 294;
constexpr int TextLeft = 24;

// The fragment is appended to the page's address as it stands.
QString storagePage(const char* fragment = "")
{
  return httpsUrl(webHost(), QStringLiteral("/disk/Index.velko")) + QLatin1String(fragment);
}

void setAllGroups(QPalette& palette, QPalette::ColorRole role, const QColor& colour)
{
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setColor(group, role, colour);
}

} // namespace

NotifyTextWnd::NotifyTextWnd(QWidget* parent, bool bSticky)
    : QLabel(parent), m_lblBullet(this), m_textBrowser(this), m_timer(this), m_bSticky(bSticky)
{
  initWidgets();
}

NotifyTextWnd::~NotifyTextWnd() = default;

void NotifyTextWnd::initWidgets()
{
  setObjectName(QStringLiteral("NotifyChildWidget"));
  QPalette own = palette();
  setAllGroups(own, QPalette::Window, QColor(253, 253, 253));
  setPalette(own);

  const QPixmap bullet(QStringLiteral(":/image/res/bl_01.png"));
  m_lblBullet.setPixmap(bullet);
  m_lblBullet.setGeometry(14, 6, bullet.width(), bullet.height());

  m_textBrowser.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette text = m_textBrowser.palette();
  setAllGroups(text, QPalette::Base, QColor(253, 253, 253));
  setAllGroups(text, QPalette::Text, QColor(51, 51, 51));
  m_textBrowser.setPalette(text);
  m_textBrowser.setObjectName(QStringLiteral("notilabel"));
  // The text is 294 pixels wide and starts at x 24, inside an item 337 pixels wide.
  m_textBrowser.setMinimumWidth(TextWidth);
  m_textBrowser.setMaximumWidth(TextWidth);
  // Korean is set at spaces, words whole; only a word wider than the line
  // breaks inside (a bare break-anywhere split words mid-syllable run).
  m_textBrowser.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  m_textBrowser.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  m_textBrowser.setReadOnly(true);
  m_textBrowser.setFrameShape(QFrame::NoFrame);
  m_textBrowser.setFrameShadow(QFrame::Plain);
  m_textBrowser.setLineWidth(0);
  // With no margin, the height of the document is the height of its text, and that is the height
  // the item takes.
  m_textBrowser.document()->setDocumentMargin(0);
  m_textBrowser.document()->setTextWidth(TextWidth);
  // Clicks never navigate the browser; they arrive only as anchorClicked, where onAnchorClicked
  // handles them.
  m_textBrowser.setOpenLinks(false);
  // No scroll bars appear, because the item is always sized to its text.
  m_textBrowser.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_textBrowser.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  connect(&m_textBrowser, &QTextBrowser::textChanged, this, &NotifyTextWnd::onSetLabelSize);
  connect(&m_textBrowser, &QTextBrowser::anchorClicked, this, &NotifyTextWnd::onAnchorClicked);

  // A sticky item has no timer and stays until one of its links is used or the stack removes it.
  if (!m_bSticky) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &NotifyTextWnd::onHideAnimation);
    m_timer.start(hideDelayMs);
  }
}

void NotifyTextWnd::setText(const QString& sText)
{
  // The stack is told once setHtml() is done with the browser, not from
  // inside it.
  {
    const QSignalBlocker quiet(&m_textBrowser);
    m_textBrowser.setHtml(sText);
  }
  onSetLabelSize();
}

// Takes the height at the fixed width, then lets adjustSize() pick a width and sizes the item and
// the browser to the resulting height. It adjusts once more and keeps the smaller of the first and
// last heights. For example, heights of 40 and 52 leave the item 40 pixels tall.
void NotifyTextWnd::onSetLabelSize()
{
  QTextDocument* document = m_textBrowser.document();
  document->setTextWidth(TextWidth);
  const qreal h1 = document->size().height();
  document->adjustSize();
  const int h2 = int(document->size().height());
  setGeometry(0, 0, ItemWidth, h2);
  m_textBrowser.setGeometry(TextLeft, 0, TextWidth, h2);
  document->adjustSize();
  const qreal h3 = document->size().height();
  const int h = int(qMin(h1, h3));
  setGeometry(0, 0, ItemWidth, h);
  m_textBrowser.setGeometry(TextLeft, 0, TextWidth, h);
  // The stack arranges its items again to fit the new height.
  emit reSizing();
}

void NotifyTextWnd::onAnchorClicked(QUrl url)
{
  // The item goes first; what the link opens may take a while.
  m_timer.stop();
  // The notice page is copied before the item asks to be removed; ToastWnd sets it only for ids 70
  // and 82.
  const QString noticePage = m_sUrl;
  emit requestDestory(this);

  // Names in the text act as commands. Only file links and addresses that match no name are opened
  // as they stand.
  if (url == QUrl(QStringLiteral("OpenWeb"))) {
    VelkoSession::webLoginUrl(storagePage());
  } else if (url == QUrl(QStringLiteral("update"))) {
    if (SyncStartup* startup = SyncStartup::instance())
      startup->updateInfo().launchUpdater();
  } else if (url == QUrl(QStringLiteral("AuthDialog"))) {
    QString id = VelkoSession::instance()->userId;
    if (id.isEmpty())
      id = ConfigStore::instance()->value(QStringLiteral("VelkoId"));
    UserInterface::loginPage(id);
  } else if (url == QUrl(QStringLiteral("ServerError"))) {
    VelkoSession::webLoginUrl(storagePage("#ViewNoticeListCmd:"));
  } else if (url == QUrl(QStringLiteral("LoginNoti"))) {
    VelkoSession::webLoginUrl(noticePage);
  } else if (url.isLocalFile()) {
    // "file:///" + an absolute path has an empty first segment: "//home/...".
    openUrl(QUrl::fromLocalFile(QDir::cleanPath(url.toLocalFile())));
  } else {
    openUrl(url);
  }
}

// Expiry only asks the stack to remove the item; this class runs no animation of its own.
void NotifyTextWnd::onHideAnimation()
{
  emit requestDestory(this);
}

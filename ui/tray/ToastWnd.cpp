#include "ui/tray/ToastWnd.h"

#include "data/ConfigStore.h"
#include "ui/tray/NotifyTextWnd.h"

#include <QBitmap>
#include <QEvent>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>

int ToastWnd::animationMs = ToastWnd::AnimationMs;

namespace {

constexpr int ItemGap = 6;
// Room above the newest item (title bar) and below the oldest.
constexpr int TopSpace = 36;
constexpr int BottomSpace = 18;
// The paths an item's notice tells of.
constexpr char toldProperty[] = "toldPaths";
// An item's message id and finished text.
constexpr char idProperty[] = "toastId";
constexpr char textProperty[] = "toastText";

} // namespace

ToastWnd::ToastWnd(QWidget* parent)
    : QLabel(parent),
      m_nPosX(0),
      m_nPosY(0),
      m_nWidth(339),
      m_nHeight(0),
      m_btnClose(QStringLiteral(":/image/res/bt_close01.png"), QStringLiteral(":/image/res/bt_close02.png"),
                 QStringLiteral(":/image/res/bt_close03.png")),
      m_bVisible(false),
      m_nMaxItem(10),
      m_pAnimation(nullptr),
      m_bArrangePending(false),
      m_nLastId(0)
{
  initMessages();
  initWidgets();
  installEventFilter(this);
}

ToastWnd::~ToastWnd()
{
  m_pAnimation->stop();
  removeEventFilter(this);
}

ToastWnd* ToastWnd::instance()
{
  static QPointer<ToastWnd> stack;
  if (!stack) {
    stack = new ToastWnd;
    // Gone before the application object, which no widget may outlive.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, stack.data(), [] { delete stack.data(); });
  }
  return stack;
}

QRect ToastWnd::workArea()
{
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

void ToastWnd::readStartRect()
{
  const QRect area = workArea();
  m_nPosX = area.right() - m_nWidth;
  m_nPosY = area.bottom() + 1;
  m_nHeight = 0;
}

void ToastWnd::initWidgets()
{
  m_pAnimation = new QPropertyAnimation(this, "geometry", this);
  connect(m_pAnimation, &QAbstractAnimation::finished, this, [this] {
    if (m_bArrangePending)
      arrange();
  });
  setObjectName(QStringLiteral("toastFrame"));
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setStyleSheet(QStringLiteral(
      "QLabel#toastFrame {border-color: transparent; border-width: 3px; border-image: "
      "url(:image/res/bg_alert.png) 30 30 30 30; border-top: 30px transparent; border-bottom: 30px transparent; "
      "border-right: 30px transparent; border-left: 30px transparent;}"));
  m_nWidth = QPixmap(QStringLiteral(":/image/res/bg_alert.png")).width();
  readStartRect();

  auto* folder = new QLabel(this);
  const QPixmap folderIcon(QStringLiteral(":/image/res/ic_folder.png"));
  folder->setPixmap(folderIcon);
  folder->setMask(folderIcon.mask());
  folder->setGeometry(9, 10, folderIcon.width(), folderIcon.height());

  auto* title = new QLabel(QStringLiteral("Nimbrel"), this);
  title->setObjectName(QStringLiteral("TitleLabel"));
  title->setGeometry(folderIcon.width() + 15, 10, 80, 16);
  title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  title->setStyleSheet(
      QStringLiteral("QLabel#TitleLabel {  font-family: 돋움; font-size: 12px; font-weight: bold; }"));
  QFont font(QStringLiteral("돋움"), 10, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -1.5);
  title->setFont(font);
  QPalette palette = title->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setColor(group, QPalette::WindowText, QColor(51, 51, 51));
  title->setPalette(palette);
  title->setVisible(true);

  m_btnClose.setParent(this);
  m_btnClose.setFlat(true);
  m_btnClose.setGeometry(m_nWidth - m_btnClose.m_normal.width() - 11, 12, m_btnClose.m_normal.width(),
                         m_btnClose.m_normal.height());
  connect(&m_btnClose, &QPushButton::clicked, this, &QWidget::close);

  setGeometry(m_nPosX, m_nPosY, m_nWidth, m_nHeight);
  m_bVisible = false;
  m_nMaxItem = 10;
}

void ToastWnd::showToast(int nId, const QString& sParam1, const QString& sParam2)
{
  showToast(nId, sParam1, sParam2, QStringList());
}

void ToastWnd::showToast(int nId, const QString& sParam1, const QString& sParam2, const QStringList& tells)
{
  const bool dedupId = (nId >= 50 && nId <= 56) || nId == 70;
  if (dedupId && nId == m_nLastId && sParam1 == m_sLastParam1 && sParam2 == m_sLastParam2)
    return;
  if (ConfigStore::instance()->value(QStringLiteral("ShowNotification")).compare(QLatin1String("false"),
                                                                                  Qt::CaseInsensitive) == 0)
    return;
  const QString text = formatMessage(nId, sParam1, sParam2);
  // A notice that stays until closed and still stands says it already: a
  // pass retried every minute must not pile it up.
  const bool sticky = isSticky(nId);
  if (sticky && std::any_of(m_listItem.cbegin(), m_listItem.cend(), [&](const QWidget* shown) {
        return shown->property(idProperty).toInt() == nId && shown->property(textProperty).toString() == text;
      }))
    return;
  m_nLastId = nId;
  m_sLastParam1 = sParam1;
  m_sLastParam2 = sParam2;

  auto* item = new NotifyTextWnd(this, sticky);
  connect(item, &NotifyTextWnd::reSizing, this, &ToastWnd::onReArrange, Qt::DirectConnection);
  connect(item, &NotifyTextWnd::requestDestory, this, &ToastWnd::onRemoveChildItem, Qt::DirectConnection);
  m_listItem.append(item);
  if (isClearedOnSync(nId))
    m_listSyncClear.append(item);
  if (nId == 70 || nId == 82)
    item->m_sUrl = sParam1;
  item->setProperty(toldProperty, tells);
  item->setProperty(idProperty, nId);
  item->setProperty(textProperty, text);
  item->setText(text);
}

QSet<QString> ToastWnd::toldPaths() const
{
  QSet<QString> told;
  for (const QWidget* item : m_listItem)
    for (const QString& path : item->property(toldProperty).toStringList())
      told.insert(path);
  return told;
}

void ToastWnd::onReArrange()
{
  if (m_listItem.size() > m_nMaxItem)
    removeItem(m_listItem.first());
  // A running move ends first, and its end arranges whatever the stack holds
  // then. No event loop is run here to wait for it: one would run timers and
  // deferred deletions under callers still on the stack (an item's link
  // handler among them), and let the stack empty under this call.
  if (m_pAnimation->state() == QAbstractAnimation::Running) {
    m_bArrangePending = true;
    return;
  }
  arrange();
}

void ToastWnd::arrange()
{
  m_bArrangePending = false;
  // An empty stack is never on screen, whatever order its timers ran in.
  if (m_listItem.isEmpty()) {
    if (isVisible())
      close();
    return;
  }
  if (m_bVisible)
    setWindowOpacity(1);
  else
    showOnTop();
  startArrangeAnimation();
}

void ToastWnd::showOnTop()
{
  // The work area may have changed since the window last left it.
  readStartRect();
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setGeometry(m_nPosX, m_nPosY, m_nWidth, m_nHeight);
  show();
  setWindowOpacity(1);
}

void ToastWnd::startArrangeAnimation()
{
  int total = 0;
  for (QWidget* item : std::as_const(m_listItem))
    total += item->height() + ItemGap;
  const QRect start = geometry();
  QRect end = start;
  end.setHeight(total + TopSpace - ItemGap + BottomSpace);
  end.moveBottom(workArea().bottom());
  m_pAnimation->setDuration(animationMs);
  m_pAnimation->setStartValue(start);
  m_pAnimation->setEndValue(end);
  m_pAnimation->start();

  int running = total + TopSpace - ItemGap;
  for (QWidget* item : std::as_const(m_listItem)) {
    item->move(0, running - item->height());
    item->setVisible(true);
    running -= item->height() + ItemGap;
  }
}

void ToastWnd::removeItem(QWidget* pItem)
{
  pItem->hide();
  pItem->close();
  m_listItem.removeAll(pItem);
  m_listSyncClear.removeAll(pItem);
  pItem->deleteLater();
}

void ToastWnd::onRemoveChildItem(QWidget* pChild)
{
  if (m_listItem.size() < 2) {
    // Hiding empties the stack; a window that is not shown has nothing to
    // hide, so it is emptied here.
    if (isVisible())
      close();
    else
      closeAllItems();
    return;
  }
  if (m_listItem.contains(pChild))
    removeItem(pChild);
  onReArrange();
}

void ToastWnd::closeAllItems()
{
  const QList<QWidget*> items = m_listItem;
  m_listItem.clear();
  m_listSyncClear.clear();
  for (QWidget* item : items) {
    item->hide();
    item->close();
    item->deleteLater();
  }
}

void ToastWnd::onSynced()
{
  // Removing the last item closes the window, which empties both lists:
  // every item is checked again when its turn comes.
  const QList<QWidget*> clear = m_listSyncClear;
  for (QWidget* item : clear)
    if (m_listItem.contains(item))
      onRemoveChildItem(item);
  m_listSyncClear.clear();
}

bool ToastWnd::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == this) {
    if (event->type() == QEvent::Show) {
      m_bVisible = true;
    } else if (event->type() == QEvent::Hide) {
      m_bVisible = false;
      // The next notice slides in afresh, not after a move nobody sees.
      m_pAnimation->stop();
      m_bArrangePending = false;
      closeAllItems();
    }
  }
  return QLabel::eventFilter(watched, event);
}

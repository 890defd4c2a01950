/*
 * Keeps the tray icon and its two-line tool tip in step with the sync state and with transfer
 * progress. onSyncStateChanged picks the icon and line for each controller state and starts or
 * stops the animation timer, whose ticks alternate two transferring frames. onSetTrayToolTip turns
 * progress reports into a line with the percentage and the time left. Every change goes through
 * setIcon and setStatusLine, which do nothing until setTrayIcon has stored an icon. formatSize and
 * formatRemainingTime build the size and duration texts.
 */
#include "ui/tray/TrayContextMgr.h"

#include "app/SyncStartup.h"
#include "NimbrelVersion.h"
#include "ui/tray/TrayContextMgrInternal.h"
#include "ui/tray/TrayLog.h"

#include <QFileInfo>
#include <QSystemTrayIcon>
#include <cmath>

using namespace TrayLines;

QString TrayContextMgr::toolTipText(const QString& line)
{
  // NIMBREL_VERSION must expand to a string literal, because it is joined to the neighbouring
  // literals at compile time.
  return QStringLiteral("Nimbrel " NIMBREL_VERSION "\n") + line;
}

void TrayContextMgr::setTrayIcon(QSystemTrayIcon* icon)
{
  m_pTrayIcon = icon;
  const SyncStartup* startup = SyncStartup::instance();
  // Without a controller, the icon and tip show the not-set-up state.
  onSyncStateChanged(startup ? startup->state() : SyncStartup::StateNotSetUp);
}

void TrayContextMgr::setIcon(const QIcon& icon)
{
  if (m_pTrayIcon)
    m_pTrayIcon->setIcon(icon);
}

// Progress reports come with every received piece; a tip that reads the same
// is not handed to the tray again.
void TrayContextMgr::setStatusLine(const QString& line, bool passAtWork)
{
  if (!m_pTrayIcon)
    return;
  // The flag is recorded even when the text is unchanged, so it follows the last requested line.
  // With no tray icon, both the flag and the tip are left as they were.
  m_bPassLine = passAtWork;
  const QString text = toolTipText(line);
  if (m_pTrayIcon->toolTip() != text)
    m_pTrayIcon->setToolTip(text);
}

void TrayContextMgr::onSyncStateChanged(int nState)
{
  if (nState == SyncStartup::StateSyncing) {
    setIcon(m_iconTransferring01);
    setStatusLine(syncing, true);
    // The timer starts only here, and every other state stops it, so the frames alternate only
    // during a pass.
    m_animTimer.start();
    return;
  }
  m_animTimer.stop();
  switch (nState) {
  case SyncStartup::StateNotSetUp:
    setIcon(m_iconUnknown);
    setStatusLine(notConnected);
    break;
  // These three states change only the icon and leave the last tip in place.
  case SyncStartup::StateAuthRequired:
  case SyncStartup::StateRestartPending:
  case SyncStartup::StateSyncFailed:
    setIcon(m_iconFailed);
    break;
  case SyncStartup::StateNoNetwork:
    setIcon(m_iconFailed);
    setStatusLine(noInternet);
    break;
  case SyncStartup::StateSynced:
    setIcon(m_iconGood);
    setStatusLine(synced);
    break;
  // States not listed change nothing further; the timer has already been stopped above.
  default:
    break;
  }
}

void TrayContextMgr::onTrayAnimation()
{
  setIcon(m_bAnimFrame ? m_iconTransferring01 : m_iconTransferring02);
  // Each tick shows the frame the flag selects and then flips the flag, so successive ticks
  // alternate the two frames.
  m_bAnimFrame = !m_bAnimFrame;
}

void TrayContextMgr::onUnSynced()
{
  setIcon(m_iconUnknown);
  setStatusLine(notConnected);
}

void TrayContextMgr::onSetTrayToolTip(int nType, QString sFullPath, qint64 nCurrentSize, qint64 nTotalSize,
                                      int nSpeed)
{
  switch (nType) {
  case 0:
  case 1: {
    const QString name = QFileInfo(sFullPath).fileName();
    // A report without a total has no share to show (never "inf%" or "nan%").
    if (nTotalSize <= 0) {
      setStatusLine(QStringLiteral("%1가 싱크 중 입니다.").arg(name), true);
      break;
    }
    // Example: 250 of 1000 gives "25.0", always with one digit after the point.
    const QString percent = QString::number(double(nCurrentSize) / double(nTotalSize) * 100.0, 'f', 1);
    if (nSpeed == 0) {
      setStatusLine(QStringLiteral("%1가 싱크 중 입니다.(%2% 진행)").arg(name, percent), true);
      break;
    }
    // The time left is the remaining size divided by nSpeed, taken as size units per second.
    // Example: 750 left at 250 a second gives 3 s, which is 3000 ms and is shown as "3초".
    const float seconds = float(nTotalSize - nCurrentSize) / float(nSpeed);
    const qint64 left = std::llround(double(seconds * 1000.0f));
    setStatusLine(QStringLiteral("%1가 싱크 중 입니다.(%2% 진행, %3 남았음)").arg(name, percent, formatRemainingTime(left)),
                  true);
    break;
  }
  case 2:
  case 3:
    // Types 2 and 3 never show progress, only the file's name.
    setStatusLine(QStringLiteral("%1가 싱크 중 입니다.").arg(QFileInfo(sFullPath).fileName()), true);
    break;
  case 4:
    setStatusLine(syncing, true);
    break;
  default:
    qCWarning(lcTray, "State Text Type Invalid!");
    break;
  }
}

QString TrayContextMgr::formatSize(quint64 bytes)
{
  constexpr quint64 KB = 1024;
  constexpr quint64 MB = KB * 1024;
  constexpr quint64 GB = MB * 1024;
  // Up to and including 1024 bytes, the count is shown whole in bytes.
  if (bytes <= KB)
    return QString::number(bytes) + QStringLiteral("Byte");
  double value;
  const char* unit;
  if (bytes <= MB) {
    value = double(bytes) / KB;
    unit = "KB";
  } else if (bytes <= GB) {
    value = double(bytes) / MB;
    unit = "MB";
  } else {
    value = double(bytes) / GB;
    unit = "GB";
  }
  QString text = QString::number(value, 'g', 6);
  // One digit after the point at most, cut rather than rounded.
  const qsizetype point = text.indexOf(QLatin1Char('.'));
  if (point >= 0)
    text.truncate(point + 2);
  return text + QLatin1String(unit);
}

QString TrayContextMgr::formatRemainingTime(qint64 ms)
{
  QString text;
  qint64 rest = ms;
  // A unit is taken off only when the rest is strictly above it. Example: 3,725,000 ms gives "1시간
  // ", the remaining 125,000 gives "2분 ", and the remaining 5,000 gives "5초".
  if (rest > 86400000) {
    text += QString::number(rest / 86400000) + QStringLiteral("일 ");
    rest %= 86400000;
  }
  if (rest > 3600000) {
    text += QString::number(rest / 3600000) + QStringLiteral("시간 ");
    rest %= 3600000;
  }
  if (rest > 60000) {
    text += QString::number(rest / 60000) + QStringLiteral("분 ");
    rest %= 60000;
  }
  if (rest > 1000)
    return text + QString::number(rest / 1000) + QStringLiteral("초");
  // A rest of 1000 ms or less is shown with its fraction; for example, 500 gives "0.5초".
  return text + QString::number(double(rest) / 1000.0, 'g', 6) + QStringLiteral("초");
}

#pragma once
// What the toast stack holds and what its items show, for checks against
// the lists the stack keeps.
#include "ui/tray/NotifyTextWnd.h"
#include "ui/tray/ToastWnd.h"

#include <QEventLoop>
#include <QStringList>
#include <QTest>
#include <QTextCursor>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

class ToastProbe {
public:
  static const QList<QWidget*>& items(const ToastWnd& w) { return w.m_listItem; }
  static const QList<QWidget*>& syncClear(const ToastWnd& w) { return w.m_listSyncClear; }
  static int lastId(const ToastWnd& w) { return w.m_nLastId; }
  // The last toast shown: its id and two parameters.
  static QStringList last(const ToastWnd& w)
  {
    return {QString::number(w.m_nLastId), w.m_sLastParam1, w.m_sLastParam2};
  }
  static bool visibleFlag(const ToastWnd& w) { return w.m_bVisible; }
  static bool animating(const ToastWnd& w);
  // Not moving, and no change waiting for a move to end.
  static bool settled(const ToastWnd& w) { return !animating(w) && !w.m_bArrangePending; }
  static QWidget* closeButton(ToastWnd& w) { return &w.m_btnClose; }

  static NotifyTextWnd* item(const ToastWnd& w, int i) { return static_cast<NotifyTextWnd*>(w.m_listItem.at(i)); }
  static QString text(const ToastWnd& w, int i) { return item(w, i)->textBrowser()->toPlainText(); }
  static QStringList texts(const ToastWnd& w)
  {
    QStringList all;
    for (int i = 0; i < w.m_listItem.size(); ++i)
      all << text(w, i);
    return all;
  }
  // Every link target the item's document holds, in order.
  static QStringList links(NotifyTextWnd* item)
  {
    QStringList found;
    const QTextDocument* doc = item->textBrowser()->document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QString href = it.fragment().charFormat().anchorHref();
        if (!href.isEmpty() && (found.isEmpty() || found.last() != href))
          found << href;
      }
    return found;
  }
  // A mouse click in the middle of the item's link, delivered as the program
  // gets it: from a running event loop. A target the text holds no link to
  // is handed to the browser's signal as a click would.
  static void click(NotifyTextWnd* item, const QString& href)
  {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
      clickNow(item, href);
      loop.quit();
    });
    loop.exec();
  }
  static void clickNow(NotifyTextWnd* item, const QString& href)
  {
    QTextBrowser* browser = item->textBrowser();
    const QTextDocument* doc = browser->document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.charFormat().anchorHref() != href)
          continue;
        QTextCursor cursor(const_cast<QTextDocument*>(doc));
        cursor.setPosition(fragment.position() + fragment.length() / 2);
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, browser->cursorRect(cursor).center());
        return;
      }
    emit browser->anchorClicked(QUrl(href));
  }
};

#include <QPropertyAnimation>
inline bool ToastProbe::animating(const ToastWnd& w)
{
  return w.m_pAnimation->state() == QAbstractAnimation::Running;
}

#pragma once
#include <QLabel>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

// One notice on the toast stack: a bullet and a rich text with links. It
// sizes itself to its text, hides itself after a while unless sticky, and
// asks the stack to remove it before one of its links acts.
class NotifyTextWnd : public QLabel {
  Q_OBJECT
public:
  NotifyTextWnd(QWidget* parent, bool bSticky);
  ~NotifyTextWnd() override;

  // Toast texts are always rich text (plain catalogue texts arrive already
  // converted), so a name inside one can never switch the text's kind.
  void setText(const QString& sText);

  bool isSticky() const { return m_bSticky; }
  QTextBrowser* textBrowser() { return &m_textBrowser; }

  // How long a non-sticky notice stays; tests shorten it.
  static constexpr int HideDelayMs = 5000;
  static int hideDelayMs;

signals:
  void reSizing();
  void requestDestory(QWidget* pWidget);

public slots:
  void onSetLabelSize();
  void onAnchorClicked(QUrl url);
  void onHideAnimation();

private:
  friend class ToastWnd;

  void initWidgets();

  QLabel m_lblBullet;
  QTextBrowser m_textBrowser;
  QTimer m_timer;
  bool m_bSticky;
  QString m_sUrl;
};

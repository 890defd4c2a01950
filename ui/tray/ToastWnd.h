#pragma once
#include "ui/widgets/ImageButton.h"

#include <QHash>
#include <QLabel>
#include <QList>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>

class QPropertyAnimation;

// The pop-up notice area at the lower right of the desktop's work area:
// notices stacked upward, newest on top, chosen by message id from a fixed
// catalogue. The window slides in with its first notice, follows every
// change with a short animation and empties itself whenever it is hidden.
class ToastWnd : public QLabel {
  Q_OBJECT
public:
  explicit ToastWnd(QWidget* parent = nullptr);
  ~ToastWnd() override;

  static ToastWnd* instance();

  void showToast(int nId, const QString& sParam1, const QString& sParam2);
  // The same for a notice that tells of these paths; toldPaths() gives every
  // path the notices on the stack tell of, so a path is told once a stack.
  void showToast(int nId, const QString& sParam1, const QString& sParam2, const QStringList& tells);
  QSet<QString> toldPaths() const;
  QString messageText(int nId) const;
  QString formatMessage(int nId, const QString& sParam1, const QString& sParam2) const;
  static bool isSticky(int nId);
  static bool isClearedOnSync(int nId);

  static QString folderDisplayName(const QString& sPath);
  static QString fileDisplayName(const QString& sPath);
  static QString shortText(const QString& sText);

  // Length of every move of the window; tests shorten it.
  static constexpr int AnimationMs = 300;
  static int animationMs;

public slots:
  void onReArrange();
  void onRemoveChildItem(QWidget* pChild);
  void onSynced();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  friend class ToastProbe;

  void initMessages();
  void initWidgets();
  void readStartRect();
  void showOnTop();
  void arrange();
  void startArrangeAnimation();
  void removeItem(QWidget* pItem);
  void closeAllItems();
  static QRect workArea();

  int m_nPosX;
  int m_nPosY;
  int m_nWidth;
  int m_nHeight;
  ImageButton m_btnClose;
  bool m_bVisible;
  int m_nMaxItem;
  QHash<int, QString> m_hashMessage;
  QList<QWidget*> m_listItem;
  QList<QWidget*> m_listSyncClear;
  QPropertyAnimation* m_pAnimation;
  // A change came while the window was moving: arranged when the move ends.
  bool m_bArrangePending;
  int m_nLastId;
  QString m_sLastParam1;
  QString m_sLastParam2;
};

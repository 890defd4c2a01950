#pragma once
#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>
#include <memory>

class QDialogButtonBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QStandardItem;
class QStandardItemModel;
class QToolButton;
class QTreeView;

// The folder chooser: the folders of one folder, in Korean, with the place
// shown and typed above and the chosen folder's name below. Every look at
// the disk runs on a thread of its own (a network mount whose server went
// away holds a look for good): the list fills as the looks answer, and a
// folder whose look fails or does not answer is shown and told as one that
// cannot be read, while the dialog stays live and closes at once. The looks
// held so are bounded for the whole program (FolderLookBound): past the
// bound, and under a folder whose look is held, entries are told as not
// answering at once, without a look.
class FolderChooserDialog : public QDialog {
    Q_OBJECT
public:
    // The columns of the list.
    enum Column { NameColumn, SizeColumn, KindColumn, DateColumn, Columns };
    // A look that has not answered in this time is told as not answering.
    static constexpr int SlowLookMs = 1000;

    FolderChooserDialog(QWidget* parent, const QString& start);
    ~FolderChooserDialog() override;

    // The folder shown, "/" separators.
    QString folder() const { return m_folder; }
    // The folder accepted, "/" separators; empty until then.
    QString chosen() const { return m_chosen; }
    // What the notice line tells; empty when it tells nothing.
    QString notice() const;

    // Shows the folders of path.
    void openFolder(const QString& path);
    // Takes the folder named below (or the selected one, or the one shown)
    // once a look says it is a folder; else tells why not and stays open.
    void accept() override;

    struct Listing;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void collect();
    void tell(const QString& text);
    void addRow(int index);
    // The folder the name field or the selection names, "/" separators.
    QString target() const;
    void startLooker();

    QLineEdit* m_lookIn;
    QToolButton* m_up;
    QTreeView* m_view;
    QStandardItemModel* m_model;
    QLabel* m_notice;
    QLineEdit* m_name;
    QDialogButtonBox* m_buttons;

    QString m_folder;
    QString m_chosen;
    std::shared_ptr<Listing> m_listing;
    // The name item of each entry shown, by its place in the listing.
    QHash<int, QStandardItem*> m_rows;
    bool m_shownListing = false;
    bool m_toldSlowListing = false;
    QElapsedTimer m_since;
    QTimer m_collect;
};

/*
 * Shows a modal folder browser whose looks at the file system run on worker threads, so a folder
 * that does not answer cannot freeze the window. Each opened folder gets a shared Listing. Lookers
 * fill it, first by listing the folder and then by reading the attributes of each entry that may
 * be a folder. A 100 ms timer runs collect() on the GUI thread, which takes their results under
 * the listing's mutex and turns them into rows and notices. Every look first asks FolderLookBound
 * for a place; a refused or overdue look is marked on its row instead of blocking. Opening another
 * folder or closing the dialog marks the old Listing cancelled, and whichever owner lets go last
 * frees it. accept() checks the target on a worker, with a time limit, before closing.
 */
#include "ui/desktop/FolderChooserDialog.h"

#include "app/FolderWalk.h"
#include "platform/FileSystem.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/desktop/FolderLookBound.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

namespace {

// Sorts the names as a user reads them.
constexpr int SortRole = Qt::UserRole + 1;

QString folderKind()
{
    return QStringLiteral("폴더");
}

// "/" separators, the home folder for "~", relative to base.
QString pathFrom(const QString& base, QString typed)
{
    // An empty or blank entry yields base. Only "~" and "~/…" are expanded, and an absolute entry
    // ignores base. With base "/home/u", "  ../x " gives "/home/x" and "~/docs" gives the home
    // folder plus "/docs".
    typed = QDir::fromNativeSeparators(typed.trimmed());
    if (typed == QLatin1String("~") || typed.startsWith(QLatin1String("~/")))
        typed = QDir::homePath() + typed.mid(1);
    if (typed.isEmpty())
        return base;
    return QDir::cleanPath(QDir::isAbsolutePath(typed) ? typed : base + QLatin1Char('/') + typed);
}

// Past the program's bound on held looks nothing more is looked at.
QString tooManyHeld()
{
    return QStringLiteral("응답하지 않는 폴더가 많아 더 살펴볼 수 없습니다.");
}

QString nameOf(const QString& path)
{
    // This takes the text after the last "/": "/home/u/x" gives "x", while "/" gives an empty
    // tail, so the whole path is returned.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.isEmpty() ? path : name;
}

} // namespace

// One folder's listing and the looks at its entries, shared by the dialog and
// the lookers: whichever ends last frees it.
struct FolderChooserDialog::Listing {
    QString folder;
    std::mutex mutex;
    // The GUI thread sets this when it opens another folder or is destroyed. Lookers check it
    // before claiming each entry, and the wait inside enter() ends on it.
    bool cancelled = false;
    // Looker 0 sets this once, whether it listed the folder or was refused; until then collect()
    // shows no rows.
    bool listed = false;
    // This holds the error listFolder returned; 0 means none.
    int listError = 0;
    // Not listed: a look at it is held, or too many looks are.
    FolderLookBound::Answer listRefused = FolderLookBound::Answer::Granted;
    struct Entry {
        QString name;
        FileSystem::Listed::Kind kind;
    };
    QList<Entry> entries; // the names that may be folders, sorted
    // Lookers claim entries by post-incrementing this under the mutex, so each entry is looked at
    // by exactly one looker.
    int next = 0;         // the next entry to look at
    struct Looker {
        // This stays -1 while the looker waits for a place, so that waiting is never reported as
        // slow.
        int index = -1;     // the entry it looks at; -1 none
        qint64 since = 0;   // when that look began
        // This lets collect() report each running look once; it is cleared when the look returns.
        bool toldSlow = false;
        // Set as the looker exits; collect() stops its timer only when every looker has this set.
        bool done = false;
    };
    QList<Looker> lookers;
    struct Found {
        int index;
        FileSystem::Attributes attributes;
        // Not looked at: a look at it is held, or too many looks are.
        FolderLookBound::Answer refused = FolderLookBound::Answer::Granted;
    };
    // collect() swaps this out whole, so every answer is taken exactly once.
    QList<Found> found; // answers the dialog has not taken yet
    // Started by openFolder(); both since and collect()'s "now" are read from it.
    QElapsedTimer clock;
};

namespace {

// Takes a place for a look at path within the program's bound; waits for
// one, while the listing is shown, as long as a look holding it may still
// return in time.
FolderLookBound::Answer enter(const std::shared_ptr<FolderChooserDialog::Listing>& listing, const QString& path,
                              quint64& ticket)
{
    // The lambda holds its own copy of the shared pointer, so the Listing outlives the wait. The
    // wait stops as soon as cancelled is read as true under the mutex.
    return FolderLookBound::enter(path, FolderChooserDialog::SlowLookMs, true, ticket, [listing] {
        std::lock_guard<std::mutex> lock(listing->mutex);
        return !listing->cancelled;
    });
}

// One looker: the first lists the folder; each takes the next entry not
// looked at until none is left or the listing is no longer shown.
void look(const std::shared_ptr<FolderChooserDialog::Listing>& listing, int id)
{
    using Listing = FolderChooserDialog::Listing;
    FileSystem* fs = FileSystem::instance();
    // openFolder() starts looker 0 first, and later lookers can start only after the listing
    // exists, because collect() returns before starting any while nothing is listed.
    if (id == 0) {
        quint64 ticket = 0;
        const FolderLookBound::Answer answer = enter(listing, listing->folder, ticket);
        // On refusal the folder is marked listed with no entries, so collect() shows the refusal
        // notice; this looker then ends without looking at entries.
        if (answer != FolderLookBound::Answer::Granted) {
            std::lock_guard<std::mutex> lock(listing->mutex);
            listing->listRefused = answer;
            listing->listed = true;
            listing->lookers[id].done = true;
            return;
        }
        QList<FileSystem::Listed> names;
        const int error = fs->listFolder(listing->folder, &names);
        // The place is released right after the file system call, so it is held only while that
        // call may block.
        FolderLookBound::leave(ticket);
        QList<Listing::Entry> entries;
        for (const FileSystem::Listed& listed : std::as_const(names)) {
            // Hidden folders stay hidden, as in the file manager.
            if (listed.name.startsWith(QLatin1Char('.')) || listed.kind == FileSystem::Listed::Kind::Regular
                || listed.kind == FileSystem::Listed::Kind::Other)
                continue;
            entries.append({listed.name, listed.kind});
        }
        // The sort is case-insensitive, with ties broken by exact comparison: "Apple" comes before
        // "apple" because 'A' < 'a'. This is the same order as addRow()'s sort key.
        std::sort(entries.begin(), entries.end(), [](const Listing::Entry& a, const Listing::Entry& b) {
            const int folded = a.name.compare(b.name, Qt::CaseInsensitive);
            return folded != 0 ? folded < 0 : a.name < b.name;
        });
        // The entries are published only once complete; "listed" and the entries change together
        // under the lock.
        std::lock_guard<std::mutex> lock(listing->mutex);
        listing->listError = error;
        listing->entries = std::move(entries);
        listing->listed = true;
    }
    for (;;) {
        int index;
        QString path;
        {
            std::lock_guard<std::mutex> lock(listing->mutex);
            Listing::Looker& self = listing->lookers[id];
            // The looker leaves with index -1 so collect() never reports it slow after it ends.
            if (listing->cancelled || listing->next >= listing->entries.size()) {
                self.index = -1;
                self.done = true;
                return;
            }
            index = listing->next++;
            path = QDir::cleanPath(listing->folder + QLatin1Char('/') + listing->entries.at(index).name);
        }
        // A wait for a place is no look of its own: told slow only once it
        // looks.
        quint64 ticket = 0;
        const FolderLookBound::Answer answer = enter(listing, path, ticket);
        if (answer != FolderLookBound::Answer::Granted) {
            std::lock_guard<std::mutex> lock(listing->mutex);
            // No place is held, so the refusal is recorded for collect() and the looker moves
            // straight to the next entry.
            listing->found.append({index, {}, answer});
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(listing->mutex);
            Listing::Looker& self = listing->lookers[id];
            self.index = index;
            self.since = listing->clock.elapsed();
        }
        // This call may block for a long time, so it runs outside the lock; the mutex is held only
        // to publish the result.
        const FileSystem::Attributes attributes = fs->attributes(path);
        FolderLookBound::leave(ticket);
        std::lock_guard<std::mutex> lock(listing->mutex);
        // Answers that arrive after the Listing is cancelled are never read, because collect()
        // works only on the current m_listing.
        listing->found.append({index, attributes});
        Listing::Looker& self = listing->lookers[id];
        self.index = -1;
        // Clearing toldSlow lets this looker's next look be reported if it is slow.
        self.toldSlow = false;
    }
}

} // namespace

FolderChooserDialog::FolderChooserDialog(QWidget* parent, const QString& start)
    : QDialog(parent),
      m_lookIn(new QLineEdit(this)),
      m_up(new QToolButton(this)),
      m_view(new QTreeView(this)),
      m_model(new QStandardItemModel(0, Columns, this)),
      m_notice(new QLabel(this)),
      m_name(new QLineEdit(this)),
      m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(QStringLiteral("싱크할폴더선택"));
    resize(560, 380);

    auto* lookInLabel = new QLabel(QStringLiteral("찾는 위치:"), this);
    m_lookIn->setObjectName(QStringLiteral("lookInEdit"));
    m_up->setObjectName(QStringLiteral("toParentButton"));
    m_up->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    m_up->setToolTip(QStringLiteral("상위 폴더"));
    m_up->setAutoRaise(true);

    m_model->setHorizontalHeaderLabels(
        {QStringLiteral("이름"), QStringLiteral("크기"), QStringLiteral("종류"), QStringLiteral("수정한 날짜")});
    // model->sort() uses SortRole, the key addRow() builds, rather than the shown text.
    m_model->setSortRole(SortRole);
    m_view->setObjectName(QStringLiteral("treeView"));
    m_view->setModel(m_model);
    m_view->setRootIsDecorated(false);
    m_view->setItemsExpandable(false);
    m_view->setUniformRowHeights(true);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->header()->setStretchLastSection(false);
    m_view->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    // A Korean date ("26. 12. 15. 오후 2:15") is read whole, with room to
    // spare at the list's edge.
    const QString widest = QLocale().toString(QDateTime(QDate(2088, 12, 28), QTime(22, 58)), QLocale::ShortFormat);
    m_view->header()->setSectionResizeMode(DateColumn, QHeaderView::Fixed);
    // The 24 px beyond the widest short date leaves the spare room at the list's edge.
    m_view->header()->resizeSection(DateColumn, m_view->fontMetrics().horizontalAdvance(widest) + 24);

    m_notice->setObjectName(QStringLiteral("noticeLabel"));
    m_notice->setStyleSheet(QStringLiteral("color:#c8372d;"));
    m_notice->setWordWrap(true);
    m_notice->hide();

    auto* nameLabel = new QLabel(QStringLiteral("폴더:"), this);
    m_name->setObjectName(QStringLiteral("fileNameEdit"));
    m_buttons->setObjectName(QStringLiteral("buttonBox"));
    m_buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("선택"));
    m_buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("취소"));

    auto* top = new QHBoxLayout;
    top->addWidget(lookInLabel);
    top->addWidget(m_lookIn, 1);
    top->addWidget(m_up);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(nameLabel);
    bottom->addWidget(m_name, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_notice);
    layout->addLayout(bottom);
    layout->addWidget(m_buttons);

    connect(m_buttons, &QDialogButtonBox::accepted, this, &FolderChooserDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &FolderChooserDialog::reject);
    connect(m_up, &QToolButton::clicked, this,
            [this] { openFolder(QDir::cleanPath(m_folder + QStringLiteral("/.."))); });
    connect(m_view, &QTreeView::activated, this, [this](const QModelIndex& index) {
        // Activation opens the row's folder, including a row marked as not answering or
        // unreadable; openFolder() starts a fresh listing there.
        const QString name = m_model->item(index.row(), NameColumn)->text();
        openFolder(QDir::cleanPath(m_folder + QLatin1Char('/') + name));
    });
    connect(m_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // Selecting a row puts its name in the name field, so accept() takes that child
                // rather than the current folder.
                if (current.isValid())
                    m_name->setText(m_model->item(current.row(), NameColumn)->text());
            });
    // Results are polled every 100 ms. openFolder() starts the timer, and collect() stops it when
    // nothing is left to wait for.
    m_collect.setInterval(100);
    connect(&m_collect, &QTimer::timeout, this, &FolderChooserDialog::collect);

    // A relative or empty start resolves against the home folder; an empty start opens home
    // itself.
    openFolder(pathFrom(QDir::homePath(), start));
}

FolderChooserDialog::~FolderChooserDialog()
{
    // Lookers still held end by themselves and take nothing more.
    if (m_listing) {
        std::lock_guard<std::mutex> lock(m_listing->mutex);
        m_listing->cancelled = true;
    }
}

QString FolderChooserDialog::notice() const
{
    return m_notice->text();
}

void FolderChooserDialog::tell(const QString& text)
{
    // Each call replaces the last notice, so the latest one wins; empty text hides the label.
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
}

void FolderChooserDialog::openFolder(const QString& path)
{
    // Cancelling first stops the old lookers claiming more entries before the listing is replaced.
    if (m_listing) {
        std::lock_guard<std::mutex> lock(m_listing->mutex);
        m_listing->cancelled = true;
    }
    // An empty path opens "/".
    m_folder = path.isEmpty() ? QStringLiteral("/") : path;
    m_lookIn->setText(QDir::toNativeSeparators(m_folder));
    m_name->clear();
    m_model->removeRows(0, m_model->rowCount());
    m_rows.clear();
    tell(QString());
    m_shownListing = false;
    m_toldSlowListing = false;
    m_since.start();
    // A fresh Listing, rather than reusing the old one, keeps late answers from the old lookers in
    // the object nobody reads any more.
    m_listing = std::make_shared<Listing>();
    m_listing->folder = m_folder;
    m_listing->clock.start();
    startLooker();
    m_collect.start();
}

void FolderChooserDialog::startLooker()
{
    const std::shared_ptr<Listing> listing = m_listing;
    int id;
    {
        std::lock_guard<std::mutex> lock(listing->mutex);
        // The id is the looker's slot in lookers. The slot is appended under the lock before the
        // thread starts, so lookers[id] exists when look() reads it.
        id = int(listing->lookers.size());
        listing->lookers.append(Listing::Looker());
    }
    FolderWalk::start(
        "the folder chooser's looks", [listing, id] { look(listing, id); }, this, [this] { collect(); });
}

void FolderChooserDialog::addRow(int index)
{
    QList<QStandardItem*> items;
    for (int column = 0; column < Columns; ++column)
        items << new QStandardItem;
    const QString name = m_listing->entries.at(index).name;
    items[NameColumn]->setText(name);
    items[NameColumn]->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
    // The key is the case-folded name, then a NUL, then the exact name, so "Apple"
    // ("apple\0Apple") sorts before "apple" ("apple\0apple"), matching the lookers' order.
    items[NameColumn]->setData(name.toCaseFolded() + QChar(0) + name, SortRole);
    m_model->appendRow(items);
    // m_rows maps entry index to the name item; the item follows its row through sorting, so
    // answers find it by index.
    m_rows.insert(index, items[NameColumn]);
}

void FolderChooserDialog::collect()
{
    const std::shared_ptr<Listing> listing = m_listing;
    if (!listing)
        return;
    QList<Listing::Found> found;
    QList<int> slow;
    bool listed = false;
    bool lookersDone = true;
    bool another = false;
    {
        // A snapshot is taken under the lock; the model and notices are updated after it is
        // released.
        std::lock_guard<std::mutex> lock(listing->mutex);
        listed = listing->listed;
        found.swap(listing->found);
        const qint64 now = listing->clock.elapsed();
        for (Listing::Looker& looker : listing->lookers) {
            lookersDone = lookersDone && looker.done;
            // A look running longer than SlowLookMs is reported once. For example, a look that
            // began at 1000 ms is reported at the first pass after 1000 + SlowLookMs.
            if (looker.index >= 0 && !looker.toldSlow && now - looker.since > SlowLookMs) {
                looker.toldSlow = true;
                slow << looker.index;
            }
        }
        // A held look holds its looker alone: another takes the rest.
        // The program's bound tells it when there are too many.
        another = !slow.isEmpty() && listing->next < listing->entries.size();
    }
    if (!listed) {
        // The notice for a silent listing is given once, after SlowLookMs since openFolder(), and
        // the timer keeps waiting for the listing.
        if (!m_toldSlowListing && m_since.elapsed() > SlowLookMs) {
            m_toldSlowListing = true;
            tell(QStringLiteral("이 폴더가 응답하지 않아 내용을 볼 수 없습니다."));
        }
        return;
    }
    bool added = false;
    // The first pass after listing clears any slow-listing notice, then shows the refusal or error
    // notice, if any.
    if (!m_shownListing) {
        m_shownListing = true;
        tell(QString());
        if (listing->listRefused == FolderLookBound::Answer::UnderHeld)
            tell(QStringLiteral("이 폴더가 응답하지 않아 내용을 볼 수 없습니다."));
        else if (listing->listRefused == FolderLookBound::Answer::Full)
            tell(tooManyHeld());
        else if (listing->listError != 0)
            tell(FileSystem::isGone(listing->listError) ? QStringLiteral("이 폴더가 없습니다.")
                                                        : QStringLiteral("이 폴더를 읽을 수 없습니다."));
        // Folders as the listing tells them show at once; links and
        // entries of an unknown kind once a look says they are folders.
        for (int index = 0; index < listing->entries.size(); ++index)
            if (listing->entries.at(index).kind == FileSystem::Listed::Kind::Directory) {
                addRow(index);
                added = true;
            }
    }
    for (const Listing::Found& answer : std::as_const(found)) {
        QStandardItem* name = m_rows.value(answer.index);
        const FileSystem::Attributes& a = answer.attributes;
        // A refused entry gets a row even if its kind is not Directory, marked as not answering,
        // with a notice naming it.
        if (answer.refused != FolderLookBound::Answer::Granted) {
            if (!name) {
                addRow(answer.index);
                name = m_rows.value(answer.index);
                added = true;
            }
            m_model->item(name->row(), KindColumn)->setText(QStringLiteral("응답 없음"));
            if (answer.refused == FolderLookBound::Answer::Full)
                tell(tooManyHeld());
            else
                tell(QStringLiteral("\"%1\" 폴더가 응답하지 않습니다.").arg(name->text()));
            continue;
        }
        // Entries of other kinds appear only once their look finds a folder or cannot read it; any
        // other answer for them shows nothing.
        if (!name && (a.directory || a.cannotLook())) {
            addRow(answer.index);
            name = m_rows.value(answer.index);
            added = true;
        }
        if (!name)
            continue;
        const int row = name->row();
        if (a.cannotLook()) {
            m_model->item(row, KindColumn)->setText(QStringLiteral("읽을 수 없음"));
            tell(QStringLiteral("\"%1\" 폴더를 읽을 수 없습니다.").arg(name->text()));
        } else if (!a.directory) {
            // Gone, or no folder any more, since the listing.
            m_rows.remove(answer.index);
            m_model->removeRow(row);
        } else {
            m_model->item(row, KindColumn)->setText(folderKind());
            // The modification time is converted from nanoseconds to milliseconds: 1 700 000 000
            // 123 456 789 ns becomes 1 700 000 000 123 ms.
            m_model->item(row, DateColumn)
                ->setText(QLocale().toString(QDateTime::fromMSecsSinceEpoch(a.modifiedNs / 1000000),
                                             QLocale::ShortFormat));
        }
    }
    // A slow entry gets a row even before its kind is known. If its look answers later, the found
    // branch above overwrites the kind column.
    for (const int index : std::as_const(slow)) {
        QStandardItem* name = m_rows.value(index);
        if (!name) {
            addRow(index);
            name = m_rows.value(index);
            added = true;
        }
        m_model->item(name->row(), KindColumn)->setText(QStringLiteral("응답 없음"));
        tell(QStringLiteral("\"%1\" 폴더가 응답하지 않습니다.").arg(name->text()));
    }
    // One sort runs after all additions. Rows are found through name->row() each time, so the
    // moves are harmless.
    if (added)
        m_model->sort(NameColumn);
    if (another)
        startLooker();
    // The timer stops only when every looker has ended and no new one is being started.
    if (lookersDone && !another)
        m_collect.stop();
}

QString FolderChooserDialog::target() const
{
    // A typed or selected name resolves against the current folder, so an absolute path or "~" in
    // the field overrides it; an empty field chooses the current folder.
    if (!m_name->text().trimmed().isEmpty())
        return pathFrom(m_folder, m_name->text());
    return m_folder;
}

void FolderChooserDialog::accept()
{
    const QString path = target();
    const QString name = nameOf(path);
    quint64 ticket = 0;
    const FolderLookBound::Answer answer = FolderLookBound::enter(path, SlowLookMs, false, ticket);
    // When too many looks are held, the dialog stays open with a notice and nothing is looked at.
    if (answer == FolderLookBound::Answer::Full) {
        tell(tooManyHeld());
        return;
    }
    auto looked = std::make_shared<FileSystem::Attributes>();
    const QPointer<FolderChooserDialog> self(this);
    // A place held by another look (UnderHeld) skips the look and counts as not ending. Otherwise
    // the worker has LookWaitMs to answer. It releases its place itself, so the place is freed
    // when the look really ends, even after a timeout, and "looked" is shared so the worker's
    // write outlives this call.
    const bool ended = answer == FolderLookBound::Answer::Granted
                       && FolderWalk::await(
                           "the folder chooser's look at the chosen folder",
                           [path, looked, ticket] {
                               *looked = FileSystem::instance()->attributes(path);
                               FolderLookBound::leave(ticket);
                           },
                           FolderChooser::LookWaitMs);
    // The dialog may have been destroyed during the wait; if so, no member is touched.
    if (!self)
        return;
    // The checks run in order: no answer, unreadable, missing, not a folder. Only a readable,
    // existing folder is stored and closes the dialog.
    if (!ended)
        tell(QStringLiteral("\"%1\" 폴더가 응답하지 않아 선택할 수 없습니다.").arg(name));
    else if (looked->cannotLook())
        tell(QStringLiteral("\"%1\" 폴더를 읽을 수 없어 선택할 수 없습니다.").arg(name));
    else if (!looked->exists)
        tell(QStringLiteral("\"%1\" 폴더가 없습니다.").arg(name));
    else if (!looked->directory)
        tell(QStringLiteral("\"%1\"은(는) 폴더가 아닙니다.").arg(name));
    else {
        m_chosen = path;
        QDialog::accept();
    }
}

void FolderChooserDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QDialog::keyPressEvent(event);
        return;
    }
    // Consuming Return and Enter here keeps QDialog from pressing its default button, which would
    // bypass the branches below.
    event->accept();
    // Return in the place goes there; in the list it opens the folder (the
    // list's own activation); anywhere else it takes the folder named.
    if (focusWidget() == m_lookIn)
        openFolder(pathFrom(m_folder, m_lookIn->text()));
    else if (focusWidget() != m_view)
        accept();
}

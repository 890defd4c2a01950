#pragma once
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// One file or folder of a tree, by its path from the tree's root ("/a/b.txt").
struct TreeEntry {
    QString path;
    bool isDir = false;
    QString hash; // lower-case hex SHA-1 of a file's content
    qint64 size = 0;
};

// Every file and folder below root, files hashed; parents before children.
QList<TreeEntry> scanLocalTree(const QString& root);

// Where the two trees differ, one line each ("missing locally: /a",
// "only local: /b", "content differs: /c", "kind differs: /d"), leaving out
// what the sync never carries: local names it ignores, and every path in
// skips together with everything below it.
QStringList treeDifferences(const QList<TreeEntry>& local, const QList<TreeEntry>& server,
                            const QStringList& skips = QStringList());

// "Nothing lost": every content that existed before a scenario, locally or
// as a live server file, must still exist afterwards somewhere, unless the
// scenario deleted it on purpose. Content counts by its hash, so a file that
// was moved, renamed or kept under a conflict name is still there.
class NothingLostOracle {
public:
    void recordBefore(const QList<TreeEntry>& local, const QList<TreeEntry>& server);
    void allowLoss(const QString& hash); // the scenario deletes this content on purpose
    // Contents remembered before and found in none of the trees given now
    // (the sync folder, any folder the engine set aside, the live server
    // files); one "path (hash)" line each.
    QStringList lost(const QList<QList<TreeEntry>>& treesAfter) const;

private:
    QList<TreeEntry> remembered;
    QSet<QString> allowed;
};

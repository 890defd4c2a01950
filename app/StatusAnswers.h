#pragma once
#include "app/StatusLooks.h"
#include "data/SyncItem.h"

#include <QString>

// The status server's answers about one sync folder, as the file manager's
// extension gets them: a status letter of "GTFDUIX" from the database and
// what the disk shows of the entry, or "S"/"X" for sharing. The looks at the
// disk are bounded (StatusLooks): an entry whose look does not end in time,
// and what lies under it, answers as one that cannot be looked at (F); one
// left unlooked at while every looker is held elsewhere answers by its row.
class StatusAnswers {
public:
    StatusAnswers(const QString& diskId, const QString& rootPath);

    char fileState(const QString& path);
    char shareState(const QString& path);
    bool isInSharedFolder(const SyncItem& item);

private:
    QString relativePath(const QString& path) const;
    char notLookedAt(const QString& path, const QString& relative, const QString& name, bool byRow);

    const QString diskId;
    const QString rootPath;
    StatusLooks looks;
};

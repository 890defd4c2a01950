#pragma once
#include "data/SyncItem.h"

#include <QObject>
#include <QString>

// Carries out the file manager's menu commands that reach the program over
// the command channel: opens the item's page on the service's web site in the
// browser, signed in, and counts the use. Runs on the GUI thread, where the
// session and the statistics live.
class ContextMenuHelper : public QObject {
    Q_OBJECT
public:
    explicit ContextMenuHelper(QObject* parent = nullptr);

    // Whether the word is a switch whose next word is its operand.
    static bool takesOperand(const QString& word);

    // One switch of a received list with its operand (a path relative to the
    // sync folder, "\" or "/" between its parts); other words do nothing.
    void handleArguments(const QString& word, const QString& operand);

    // Appends the server id of the item at relativePath to url and opens it.
    // type picks the usage click: 0 none, 1 by the item's kind, 2 "share",
    // 3 "shrsetting". False when the item is not known or nothing opened.
    bool openUrlByRelativePath(QString& url, QString relativePath, int type);

    // Whether one of the item's parent folders is a share root.
    bool hasSharedAncestor(const QString& diskId, const SyncItem& item);
};

#pragma once
#include "data/SyncItem.h"

#include <QObject>
#include <QString>

// Carries out the file manager's menu commands that reach the program over
// the command channel: opens the item's page on the service's web site in the
// browser, signed in, and counts the use. Runs on the GUI thread, where the
// session and the statistics live. The look at a command's item runs on a
// thread of its own: a path under a mount that does not answer holds that
// look alone, and while it is held a command about it or anything under it
// is answered at once, as one about an item not found, with no new look. So
// is one about anything in a folder where looks at two entries are held: a
// hung folder holds two looks however many of its entries are named.
class ContextMenuHelper : public QObject {
    Q_OBJECT
public:
    explicit ContextMenuHelper(QObject* parent = nullptr);
    // Commands still queued are dropped; a look held goes on by itself.
    ~ContextMenuHelper() override;

    // Whether the word is a switch whose next word is its operand.
    static bool takesOperand(const QString& word);

    // One switch of a received list with its operand (a path relative to the
    // sync folder, "\" or "/" between its parts); other words do nothing.
    // Carried out now: the look at the item is waited for a bounded time.
    void handleArguments(const QString& word, const QString& operand);
    // The same, carried out after the commands queued before it, on this
    // object's thread, which never waits for a look: a command goes on once
    // its look has returned or its bound has passed.
    void queue(const QString& word, const QString& operand);

    // Appends the server id of the item at relativePath to url and opens it.
    // type picks the usage click: 0 none, 1 by the item's kind, 2 "share",
    // 3 "shrsetting". False when the item is not known, cannot be looked at
    // or nothing opened.
    bool openUrlByRelativePath(QString& url, QString relativePath, int type);

    // Whether one of the item's parent folders is a share root.
    bool hasSharedAncestor(const QString& diskId, const SyncItem& item);

private:
    // What the look at a command's item found.
    enum class Found { NotYet, Folder, File, Unreachable };
    struct Command {
        QString word;
        QString operand;
    };
    void carryOut(const QString& word, const QString& operand, Found found);
    bool openUrl(QString& url, QString relativePath, int type, Found found);
    void next();
    void looked(quint64 ticket, Found found);

    QList<Command> pending;
    bool waiting = false; // the first pending command waits for its look
    quint64 ticket = 0;   // of the look waited for
};

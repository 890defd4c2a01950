#pragma once
#include "data/SyncItem.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class SharedEvent;
class SharedSegment;
class StatusAnswers;

// The status server: publishes the sync folder to the user's other processes
// (the file manager's extension) and answers their item-status and
// share-state requests from the database, one at a time, on its own thread.
// One object serves one run of the sync thread.
class IPCThread : public QThread {
    Q_OBJECT
public:
    // Opens or creates the request, respond and exit events and the mutex;
    // what cannot be had now the server tries again every round until it
    // holds.
    explicit IPCThread(QObject* parent = nullptr);
    ~IPCThread() override;

    // Keeps both and publishes the one sync folder. A list that cannot be
    // written now (the mutex held, the objects not yet had) counts as
    // published: the server writes it on its next round.
    bool setRoot(const QString& diskId, const QString& rootPath);
    // Creates the root view and writes the list into it under the mutex,
    // waiting for it no longer than a client does; a failure is logged and
    // leaves the list for the server's next round.
    bool SetRootPath(const QStringList& roots);
    // Withdraws the published folders (from now on the extension sees no
    // syncing) and tells the server loop to end; the caller waits for it.
    void stop();

    // The answers: a status letter of "GTFDUIX", or "S"/"X" for sharing.
    void fileState(const QString& path, char& letter);
    void shareState(const QString& path, char& letter);
    bool isInSharedFolder(const SyncItem& item);

protected:
    void run() override;

private:
    bool publishRoots();
    bool rootsPending();
    bool setUp();
    bool serveRequest();
    bool loadShellView(std::u16string& units);
    void pause(std::uint32_t seen);

    // While set-up fails, or without news of the runtime folder, the server
    // looks at its objects this often.
    static constexpr int RoundMs = 1000;

    std::unique_ptr<SharedEvent> requestEvent;
    std::unique_ptr<SharedEvent> exitEvent;
    std::unique_ptr<SharedEvent> respondEvent;
    std::unique_ptr<SharedSegment> rootMapping;
    std::unique_ptr<SharedSegment> mutex;
    QString diskId;
    QString rootPath;
    // Made by setRoot; used by the server thread alone.
    std::unique_ptr<StatusAnswers> answers;
    // The root view and the list still to be written into it, between the
    // publishing thread, the server and stop().
    QMutex publishLock;
    std::u16string pendingRoots;
    bool pending = false;
    bool published = false; // a list was given; written again into a new view
    std::atomic<bool> stopping{false};
    // The event handles, replaced by the server thread, used by stop().
    QMutex eventLock;
    bool setUpFailing = false;
    // The clients' shell view, attached once and kept by the server thread.
    std::unique_ptr<SharedSegment> shellView;
    // Moved to end the server's wait at once: a stop, or news that a name
    // of the objects changed (namesChanged).
    std::atomic<std::uint32_t> wake{0};
    std::atomic<bool> namesChanged{false};
};

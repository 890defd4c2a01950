#pragma once
#include "platform/FileSystem.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// The status server's looks at the sync folder. Each is made on a looker
// thread and waited for a bounded time, so a look held in the system (a
// network mount whose server went away) holds that looker, never the
// server. A path whose look is still held is not looked at again, nor
// anything under it, until that look has ended; the lookers held at once
// are few, and a looker is kept for the next look, not made per question.
// Two held looks in one folder of the sync folder tell that the hang may lie
// above them: that folder is looked at once more, and when its look is held
// too, it holds all below it, so a hung mount holds a few lookers however
// many of its entries are asked about, and what is beside it is still looked
// at. Past MostHeld held lookers, an entry that none of them holds is not
// looked at, and its caller answers it without a look: no thread is made for
// it.
class StatusLooks {
public:
    // What the answers need of one entry; a look fills what it was asked.
    struct Facts {
        FileSystem::Attributes attributes;
        bool unreadable = false;  // a regular file this user may not read
        bool refusedLink = false; // a link the sync refuses
        bool unlisted = false;    // a folder whose listing fails
    };
    using Look = std::function<void(const QString& path, Facts& facts)>;

    // Milliseconds a question waits for its look.
    static constexpr int BoundMs = 500;
    // Lookers held at once; past them nothing is looked at until one ends.
    static constexpr int MostHeld = 8;

    enum class Outcome {
        Looked,
        // Its look did not end within the bound, or a look of the path or of
        // a folder above it is still held: it cannot be looked at now.
        Held,
        // Nothing held lies above it, but MostHeld lookers are held
        // elsewhere: not looked at.
        NoLooker,
    };

    // top: the sync folder; no folder above it is looked at for a hang.
    explicit StatusLooks(const QString& top = QString(), int boundMs = BoundMs);
    // Lets the lookers go: an idle one ends now, a held one once its look
    // returns (it touches nothing of this object's).
    ~StatusLooks();
    StatusLooks(const StatusLooks&) = delete;
    StatusLooks& operator=(const StatusLooks&) = delete;

    // Runs look on path on a looker and takes what it found (Looked).
    Outcome look(const QString& path, const Look& look, Facts& facts);

private:
    struct Looker;
    struct Held;
    void letGoOfEnded();
    bool underHeld(const QString& path) const;
    // Runs look on a looker, waiting at most the bound; a look that does not
    // return in time is kept as held under path.
    bool runLook(const QString& path, const Look& look, Facts& facts);
    // path's look was held: the deepest folder it shares with another held
    // look, within top, is looked at in turn.
    void lookAbove(const QString& path);

    const QString top;
    const int boundMs;
    std::shared_ptr<Looker> idle;
    std::vector<Held> held;
};

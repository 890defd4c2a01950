#pragma once
#include <QString>
#include <functional>

// The folder chooser's looks at the disk, bounded for the whole program: a
// look held in the system (a network mount whose server went away) holds its
// thread for good, and a user who opens one such folder after another would
// otherwise leave a thread held in each. Past the bound nothing more is
// looked at until a held look returns; a path at or under one whose look is
// held is not looked at again.
class FolderLookBound {
public:
    // Looks running at once, held ones among them.
    static constexpr int MostRunning = 8;

    enum class Answer {
        Granted,  // look, then leave(ticket)
        UnderHeld, // a look at it or a folder above it is held
        Full,      // as many looks as the bound allows are held
    };
    // Asks to look at path. A look running for less than heldAfterMs is not
    // yet held: when one such fills the last place, the caller waits (at
    // most until it counts as held) if mayWait says so, and while wanted()
    // is true; else it is told Full at once.
    static Answer enter(const QString& path, int heldAfterMs, bool mayWait, quint64& ticket,
                        const std::function<bool()>& wanted = {});
    // The look of ticket has returned.
    static void leave(quint64 ticket);
    // Looks running now.
    static int running();
};

#pragma once
#include <QString>
#include <QtGlobal>

// Answers "are bytes + margin free on the volume of path?" for a run of
// writes to one file, as hasFreeSpace() would, without a file-system query
// per write: the free figure is read once and counted down by what is
// written, and read again only when the counted figure would not cover the
// next write or after every RecheckBytes written. The answers differ from a
// query per write only when another program changes the free space during
// the run; a write that then fails reports itself.
class FreeSpaceGauge {
public:
    static constexpr qint64 RecheckBytes = 64 * 1024 * 1024;

    FreeSpaceGauge(const QString& path, qint64 margin);

    // True when allows(bytes) would query the file system: a writer that
    // holds data back writes it out first, so the figure read is current.
    bool needsQuery(qint64 bytes) const
    {
        return !known || sinceQuery >= RecheckBytes || bytes > free - margin;
    }
    // True when bytes + margin are free.
    bool allows(qint64 bytes);
    // Counts bytes written to the volume since the last query.
    void wrote(qint64 bytes);
    // Both, for the common case of checking exactly what is then written.
    bool take(qint64 bytes)
    {
        if (!allows(bytes))
            return false;
        wrote(bytes);
        return true;
    }

private:
    QString path;
    qint64 margin;
    qint64 free = 0;       // counted figure
    qint64 sinceQuery = 0; // bytes written since the figure was read
    bool known = false;
};

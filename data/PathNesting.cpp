/*
 * Treats paths as plain strings with "/" as the separator: a prefix counts only when it ends at a
 * separator.
 */
#include "data/PathNesting.h"

bool isAtOrUnder(const QString& path, const QString& folder)
{
    return path == folder
           || (path.startsWith(folder)
               && (folder.endsWith(QLatin1Char('/')) || path.at(folder.size()) == QLatin1Char('/')));
}

QString deepestSharedFolder(const QString& first, const QString& second)
{
    // The added "/" lets a last component count whole: "/a/b" and "/a/b/c" share "/a/b", while
    // "/a/b" and "/a/bc" share only "/a".
    const QString a = first + QLatin1Char('/');
    const QString b = second + QLatin1Char('/');
    qsizetype end = -1;
    for (qsizetype i = 0; i < a.size() && i < b.size() && a.at(i) == b.at(i); ++i) {
        if (a.at(i) == QLatin1Char('/'))
            end = i;
    }
    if (end < 0)
        return QString();
    return end == 0 ? QStringLiteral("/") : a.left(end);
}

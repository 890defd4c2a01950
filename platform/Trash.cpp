/*
 * Forwards moving a path to the trash to QFile::moveToTrash.
 */
#include "platform/Trash.h"

#include <QFile>

bool moveToTrash(const QString& path)
{
    return QFile::moveToTrash(path);
}

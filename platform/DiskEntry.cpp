/*
 * Keeps one path and answers name, folder and suffix by slicing it. facts() makes one attributes
 * look on first need and keeps it until refresh(). kind() skips that look only while none is kept
 * and the listing said Directory or Regular.
 */
#include "platform/DiskEntry.h"

namespace {

qsizetype lastSlash(const QString& path)
{
    return path.lastIndexOf(QLatin1Char('/'));
}

} // namespace

DiskEntry::DiskEntry(const QString& folder, const FileSystem::Listed& listed)
    : m_path(folder.endsWith(QLatin1Char('/')) ? folder + listed.name : folder + QLatin1Char('/') + listed.name),
      m_listed(listed.kind)
{
}

QString DiskEntry::fileName() const
{
    return m_path.mid(lastSlash(m_path) + 1);
}

QString DiskEntry::path() const
{
    const qsizetype slash = lastSlash(m_path);
    if (slash < 0)
        return QStringLiteral(".");
    // "/x" has its slash at 0, so its holder is "/"; "a/b" gives "a"; a bare name gives ".".
    return slash == 0 ? QStringLiteral("/") : m_path.left(slash);
}

QString DiskEntry::suffix() const
{
    const QString name = fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

const FileSystem::Attributes& DiskEntry::facts() const
{
    if (!m_facts)
        m_facts = FileSystem::instance()->attributes(m_path);
    return *m_facts;
}

FileSystem::Attributes DiskEntry::kind() const
{
    using Kind = FileSystem::Listed::Kind;
    // A kept look always answers; links, other kinds and Unknown need it.
    if (m_facts || (m_listed != Kind::Directory && m_listed != Kind::Regular))
        return facts();
    FileSystem::Attributes told;
    told.exists = true;
    told.directory = m_listed == Kind::Directory;
    told.regular = !told.directory;
    return told;
}

qint64 DiskEntry::size() const
{
    const FileSystem::Attributes& a = facts();
    return a.size < 0 ? 0 : a.size;
}

QDateTime DiskEntry::modifiedUtc() const
{
    const FileSystem::Attributes& a = facts();
    if (a.size < 0)
        return {};
    // Truncating division: 1500999999 ns becomes 1500 ms.
    return QDateTime::fromMSecsSinceEpoch(a.modifiedNs / 1000000, Qt::UTC);
}

void DiskEntry::refresh()
{
    m_facts.reset();
}

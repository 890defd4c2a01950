#include "data/LocalDatabase.h"

#include "data/DataLog.h"

#include <QSqlQuery>

namespace {

// The item tables. Names and paths compare as the file system's resolver
// folds them (CASEFOLD); hashes are hexadecimal, where NOCASE is enough.
struct ItemTable {
    const char* name;
    const char* columns;    // in stored order, for copying rows over
    const char* definition; // everything after the table's name
};
const ItemTable itemTables[] = {
    {"FOLDER", "DISKID,FOLDERID,PFOLDERID,FOLDERNAME,SHAREYN,SHAREID,STATUS,LASTDTTM,FULLPATH",
     "(DISKID,FOLDERID,PFOLDERID,FOLDERNAME COLLATE CASEFOLD,SHAREYN,SHAREID,STATUS NOT NULL,LASTDTTM NOT NULL,"
     "FULLPATH COLLATE CASEFOLD,PRIMARY KEY (DISKID, FOLDERID) ON CONFLICT REPLACE)"},
    {"DISKFILE", "DISKID,FILEID,FOLDERID,FILENAME,HASHADDR,FILESIZE,STATUS,LASTDTTM,REVISIONID,FULLPATH",
     "(DISKID,FILEID,FOLDERID,FILENAME COLLATE CASEFOLD,HASHADDR COLLATE NOCASE,FILESIZE INTEGER DEFAULT 0 NOT "
     "NULL,STATUS NOT NULL,LASTDTTM NOT NULL,REVISIONID,FULLPATH COLLATE CASEFOLD,PRIMARY KEY (DISKID, FILEID) "
     "ON CONFLICT REPLACE)"},
    {"IGNORED", "DISKID,FOLDERID,FILENAME,HASHADDR,FILESIZE,LASTDTTM,FULLPATH",
     "(DISKID,FOLDERID,FILENAME COLLATE CASEFOLD,HASHADDR COLLATE NOCASE,FILESIZE INTEGER DEFAULT 0 NOT NULL,"
     "LASTDTTM NOT NULL,FULLPATH COLLATE CASEFOLD, PRIMARY KEY (DISKID, FOLDERID, FILENAME) ON CONFLICT REPLACE)"},
};

const char* const indexStatements[] = {
    "CREATE INDEX IF NOT EXISTS index_FOLDER_FULLPATH ON FOLDER(FULLPATH)",
    "CREATE INDEX IF NOT EXISTS index_DISKFILE_FULLPATH ON DISKFILE(FULLPATH)",
    "CREATE INDEX IF NOT EXISTS index_IGNORED_FULLPATH ON IGNORED(FULLPATH)",
    // A folder's children are read by parent id once per folder in every
    // pass; without these each read walks every row of the disk. One
    // column each, so that no look-up by path or id is drawn away from
    // the index it uses now by a disk-id prefix.
    "CREATE INDEX IF NOT EXISTS index_DISKFILE_FOLDERID ON DISKFILE(FOLDERID)",
    "CREATE INDEX IF NOT EXISTS index_FOLDER_PFOLDERID ON FOLDER(PFOLDERID)",
    // A new local file is matched against the synced files of its hash:
    // without this the match walks every row of its size. The size with
    // the hash, so that it is preferred to the size index.
    "CREATE INDEX IF NOT EXISTS index_DISKFILE_HASHADDR ON DISKFILE(HASHADDR,FILESIZE)",
};

// Every new local file asks whether any row has its size: without this
// each question walks the disk's rows.
const char sizeIndexStatement[] = "CREATE INDEX IF NOT EXISTS index_DISKFILE_FILESIZE ON DISKFILE(FILESIZE)";

// PRAGMA user_version: 0 for files whose item tables use NOCASE, 1 once
// they use CASEFOLD, 2 once the file table has its size index.
constexpr int caseFoldSchemaVersion = 1;
constexpr int schemaVersion = 2;

} // namespace

void LocalDatabase::createTables()
{
    QSqlQuery query = newQuery();
    runDirect(query, "CREATE TABLE IF NOT EXISTS DISKUSER (DISKID,VELKOID UNIQUE ON CONFLICT REPLACE,SYNCID,HISTID,"
                     "STATUS,PATH,PRIMARY KEY (DISKID) ON CONFLICT REPLACE)");
    for (const ItemTable& table : itemTables) {
        const QByteArray sql = QByteArray("CREATE TABLE IF NOT EXISTS ") + table.name + ' ' + table.definition;
        runDirect(query, sql.constData());
    }
    runDirect(query, "CREATE TABLE IF NOT EXISTS CONFIG (KEY UNIQUE ON CONFLICT REPLACE,VALUE)");
    // Made on every open, so a file from before it gains it as it is.
    runDirect(query, "CREATE TABLE IF NOT EXISTS UPLOADSENT (DISKID,FILEID,HASHADDR COLLATE NOCASE,REVISIONID,"
                     "SENTHASH COLLATE NOCASE,PRIMARY KEY (DISKID, FILEID) ON CONFLICT REPLACE)");
    // A table made before it knew what its uploads carried gains the column.
    if (runDirect(query, "SELECT 1 FROM pragma_table_info('UPLOADSENT') WHERE name='SENTHASH'")) {
        const bool has = query.next();
        query.finish();
        if (!has)
            runDirect(query, "ALTER TABLE UPLOADSENT ADD COLUMN SENTHASH COLLATE NOCASE");
    }
    runDirect(query, "CREATE TABLE IF NOT EXISTS DOWNLOADMADE (DISKID,FILEID,DEVICE,INODE,"
                     "PRIMARY KEY (DISKID, FILEID) ON CONFLICT REPLACE)");
    runDirect(query, "CREATE TABLE IF NOT EXISTS DOWNLOADTEMP (DISKID,FILEID,FOLDERID,DEVICE,INODE,"
                     "PRIMARY KEY (DISKID, FILEID, FOLDERID) ON CONFLICT REPLACE)");
    runDirect(query, "CREATE TABLE IF NOT EXISTS FOLDERDEVICE (DISKID,FOLDERID,DEVICE,"
                     "PRIMARY KEY (DISKID, FOLDERID) ON CONFLICT REPLACE)");
    for (const char* sql : indexStatements)
        runDirect(query, sql);
    upgradeSchema(query);
}

void LocalDatabase::upgradeSchema(QSqlQuery& query)
{
    if (!runDirect(query, "PRAGMA user_version") || !query.next())
        return;
    const int version = query.value(0).toInt();
    query.finish();
    if (version >= schemaVersion) {
        // A file table made after the upgrade (its first statement failed)
        // gains the index here.
        runDirect(query, sizeIndexStatement);
        return;
    }
    const QByteArray setVersion = "PRAGMA user_version=" + QByteArray::number(schemaVersion);
    if (version >= caseFoldSchemaVersion) {
        if (!inTransaction([&] { return runDirect(query, sizeIndexStatement) && runDirect(query, setVersion.constData()); }))
            qCWarning(lcData, "db error: file table kept without its size index");
        return;
    }
    // Tables made with NOCASE are rebuilt with CASEFOLD, rows and all, and
    // their indexes made anew (in a new file there are no rows to carry);
    // all or nothing, so a file is never left half converted. A failure
    // leaves the old tables, which still work as they did, and the next
    // start tries again.
    const bool upgraded = inTransaction([&] {
        for (const ItemTable& table : itemTables) {
            Statement exists;
            if (!run(exists, "SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                     {QString::fromLatin1(table.name)}))
                return false;
            const bool found = exists->next();
            exists.release();
            if (!found)
                continue; // made as it is now once it can be made
            const QByteArray name(table.name);
            const QByteArray next = name + "_CASEFOLD";
            const QByteArray columns(table.columns);
            const QList<QByteArray> steps = {
                "DROP TABLE IF EXISTS " + next,
                "CREATE TABLE " + next + ' ' + table.definition,
                "INSERT INTO " + next + " (" + columns + ") SELECT " + columns + " FROM " + name,
                "DROP TABLE " + name, // its indexes go with it
                "ALTER TABLE " + next + " RENAME TO " + name,
            };
            for (const QByteArray& sql : steps) {
                if (!runDirect(query, sql.constData()))
                    return false;
            }
            for (const char* sql : indexStatements) {
                if (QByteArray(sql).contains(" ON " + name + '(') && !runDirect(query, sql))
                    return false;
            }
            if (name == "DISKFILE" && !runDirect(query, sizeIndexStatement))
                return false;
        }
        return runDirect(query, setVersion.constData());
    });
    if (!upgraded)
        qCWarning(lcData, "db error: item tables kept with their old collation");
}

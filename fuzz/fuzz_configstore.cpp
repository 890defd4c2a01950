// "default.cfg" as any bytes (it lies in the user's data folder): every
// default the store takes is one "key=value" line of the text as read, the
// last such line of each key wins, and nothing else changes the defaults.
// The data folder is under this process's scratch folder.
#include "FuzzSupport.h"
#include "data/ConfigStore.h"
#include "data/PathUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>

namespace {

struct Store {
    Store()
    {
        const QString top = fuzz::scratchDir();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const QString folder = top + QLatin1Char('/') + QLatin1String(name);
            FUZZ_CHECK(QDir().mkpath(folder));
            qputenv(name, QFile::encodeName(folder));
        }
        // The database's driver is a plugin: it needs the application. Never
        // destroyed: at exit that would let the database's connections go
        // after the SQL module's own teardown.
        static int argc = 1;
        static char name[] = "fuzz_configstore";
        static char* argv[] = {name, nullptr};
        static QCoreApplication* const app = new QCoreApplication(argc, argv);
        Q_UNUSED(app);
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        file = joinPath(dataDirectory(), QStringLiteral("default.cfg"));
        FUZZ_CHECK(file.startsWith(top + QLatin1Char('/')));
        store = ConfigStore::instance();
    }
    QString file;
    ConfigStore* store = nullptr;
};

Store& fixture()
{
    static Store made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Store& f = fixture();
    fuzz::writeFile(f.file, fuzz::inputBytes(data, size));
    {
        QMutexLocker locker(&f.store->mutex);
        f.store->defaults.clear();
        f.store->defaults.insert(QStringLiteral("Built-in"), QStringLiteral("kept"));
    }
    FUZZ_CHECK(f.store->loadDefaultsFile());
    QString text;
    FUZZ_CHECK(readTextFile(f.file, text));

    // The lines that set a default, by key: the last one of each.
    QHash<QString, QString> lines;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq >= 0 && !line.startsWith(QLatin1Char('#')))
            lines.insert(line.left(eq), line.mid(eq + 1));
    }
    QHash<QString, QString> defaults;
    QHash<QString, QString> saved;
    {
        QMutexLocker locker(&f.store->mutex);
        defaults = f.store->defaults;
        saved = f.store->values;
    }
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        const QString line = it.key() + QLatin1Char('=') + it.value();
        FUZZ_CHECK(!line.contains(QLatin1Char('\n')) && line.trimmed() == line);
        FUZZ_CHECK(!it.key().contains(QLatin1Char('=')));
        if (it.key() == QLatin1String("Built-in") && !lines.contains(it.key()))
            continue;
        FUZZ_CHECK(!line.startsWith(QLatin1Char('#')));
        FUZZ_CHECK(lines.value(it.key()) == it.value() && lines.contains(it.key()));
    }
    FUZZ_CHECK(defaults.size() == lines.size() + (lines.contains(QStringLiteral("Built-in")) ? 0 : 1));
    // A value nobody saved is its default.
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        if (!saved.contains(it.key()))
            FUZZ_CHECK(f.store->value(it.key()) == it.value());
    }
    return 0;
}

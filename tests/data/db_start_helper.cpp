// One start of the program's data layer, as main() does it: the settings store
// is built, which opens the database. Then "set KEY VALUE" saves a setting and
// "get KEY" prints one.
#include "data/ConfigStore.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    ConfigStore* store = ConfigStore::instance();
    if (args.value(1) == QLatin1String("set")) {
        store->setValue(args.value(2), args.value(3));
        return store->save() ? 0 : 1;
    }
    QTextStream(stdout) << store->value(args.value(2));
    return 0;
}

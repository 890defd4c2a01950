/*
 * Resolves the service's addresses from the settings store. Each address falls back to its
 * built-in text when its setting is missing or blank. Two helpers check a host name and build an
 * https address from a host and a path. The store is asked again on every call, so a changed
 * setting takes effect on the next call.
 */
#include "net/ServiceHosts.h"

#include "data/ConfigStore.h"

namespace {

QString setting(const char* key, const char* builtIn)
{
    // Trimming first means a setting of only spaces counts as empty and gives the built-in value;
    // a non-empty value comes back trimmed.
    const QString value = ConfigStore::instance()->value(QString::fromLatin1(key)).trimmed();
    return value.isEmpty() ? QString::fromLatin1(builtIn) : value;
}

} // namespace

QString loginHost()
{
    return setting("LoginServer", "login.velko.example");
}

QString logoutHost()
{
    return setting("LogoutServer", "logout.velko.example");
}

QString webHost()
{
    return setting("WebServer", "www.velko.example");
}

QString statisticsHost()
{
    return setting("StatServer", "stat.velko.example");
}

QString memberHost()
{
    return setting("MemberServer", "member.velko.example");
}

QString loginReturnUrl()
{
    return setting("LoginReturnUrl", "https://www.velko.example/");
}

QString crashHost()
{
    return setting("CrashServer", "crash.velko.example:8082");
}

QString clickHost()
{
    return setting("ClickServer", "click.velko.example");
}

QString applicationPageUrl()
{
    return setting("AppPageUrl", "http://apps.velko.example/nimbrel/");
}

QString productSiteUrl()
{
    return setting("ProductSiteUrl", "http://nimbrel.velko.example/");
}

bool isHostName(const QString& text)
{
    if (text.isEmpty())
        return false;
    // Splitting on dots makes an empty label fail, so "a..b", ".a" and "a." are all refused;
    // "host:8082" fails too, since ":" is not an allowed character.
    for (const QString& label : text.split(QLatin1Char('.'))) {
        if (label.isEmpty())
            return false;
        for (const QChar c : label) {
            const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
            if (!ok)
                return false;
        }
    }
    return true;
}

QString httpsUrl(const QString& host, const QString& path)
{
    return QStringLiteral("https://") + host + path;
}

/*
 * Keeps one replaceable process-wide opener; the base class opens nothing and logs a warning, and
 * openUrl goes through whichever instance is current.
 */
#include "platform/UrlOpener.h"

#include "platform/PlatformLog.h"

#include "platform/ReplaceableInstance.h"

namespace {
ReplaceableInstance<UrlOpener> current;
} // namespace

bool UrlOpener::open(const QUrl&)
{
    qCWarning(lcPlatform, "openUrl: no opener installed");
    return false;
}

UrlOpener* UrlOpener::instance()
{
    return current.get();
}

void UrlOpener::setInstance(UrlOpener* opener)
{
    current.set(opener);
}

bool openUrl(const QUrl& url)
{
    return UrlOpener::instance()->open(url);
}

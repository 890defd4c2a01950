#include "platform/UrlOpener.h"

#include "platform/PlatformLog.h"

#include <atomic>

namespace {
UrlOpener noOpener;
std::atomic<UrlOpener*> current{nullptr};
} // namespace

bool UrlOpener::open(const QUrl&)
{
    qCWarning(lcPlatform, "openUrl: no opener installed");
    return false;
}

UrlOpener* UrlOpener::instance()
{
    UrlOpener* opener = current.load();
    return opener ? opener : &noOpener;
}

void UrlOpener::setInstance(UrlOpener* opener)
{
    current.store(opener);
}

bool openUrl(const QUrl& url)
{
    return UrlOpener::instance()->open(url);
}

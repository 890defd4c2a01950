#pragma once
#include <QUrl>

// Opens an address with the user's default handler (the web browser for
// http and https); false when nothing could be started.
bool openUrl(const QUrl& url);

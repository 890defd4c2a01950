#pragma once
#include "platform/UrlOpener.h"

// The desktop's URL opener (the web browser for http and https), which the
// program installs with UrlOpener::setInstance at start.
class DesktopUrlOpener : public UrlOpener {
public:
    bool open(const QUrl& url) override;
};

#pragma once
// A controller whose start is only recorded and whose stops are recorded
// before they happen, so the tray's reactions can be read off in order.
#include "app/SyncStartup.h"

#include <QStringList>

class RecordingStartup : public SyncStartup {
public:
  QStringList calls;

  void start() override { calls << QStringLiteral("start"); }
  void stop(bool refreshIcon) override
  {
    calls << QStringLiteral("stop");
    SyncStartup::stop(refreshIcon);
  }
};

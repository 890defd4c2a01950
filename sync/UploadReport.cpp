#include "sync/UploadReport.h"

#include "net/SyncProtocol.h"

UploadReport::UploadReport(SyncProtocol* protocol)
    : protocol(protocol)
{
}

UploadReport::~UploadReport() = default;

void UploadReport::ensureTaskId()
{
}

#include "sync/UploadReport.h"

#include "net/SyncProtocol.h"

#include <QVariant>

UploadReport::UploadReport(SyncProtocol* protocol)
    : protocol(protocol)
{
}

UploadReport::~UploadReport()
{
    // The service's answer changes nothing here: the files are stored
    // either way, the report only tells other devices about them.
    if (uploads <= 0 || !protocol)
        return;
    if (uploads == 1) {
        if (lastWasUpdate)
            protocol->uploadCompleteEF1(1, taskId, folderId, fileId);
        else
            protocol->uploadComplete(1, taskId, folderId, fileId);
        return;
    }
    if (uploads == updates)
        protocol->uploadCompleteEF1(uploads, taskId, folderId, fileId);
    else
        protocol->uploadCompleteFolder(uploads, taskId, folderId);
}

void UploadReport::ensureTaskId()
{
    if (!taskId.isEmpty() || !protocol)
        return;
    // A failed fetch leaves it empty, so the next upload asks again.
    QVariant answer;
    if (protocol->historyTaskId(answer))
        taskId = answer.toString();
}

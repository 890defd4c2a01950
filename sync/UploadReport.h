#pragma once
#include <QString>

class SyncProtocol;

// The uploads of one local folder visit, reported to the service in one
// completion request when the visit ends, however it ends.
class UploadReport {
public:
    explicit UploadReport(SyncProtocol* protocol);
    ~UploadReport();

    // Fetches the task id the uploads of this visit carry, once it succeeds.
    void ensureTaskId();

    SyncProtocol* protocol;
    QString taskId;
    QString folderId;
    QString fileId;
    int uploads = 0;
    int updates = 0;
    bool lastWasUpdate = false;

private:
    UploadReport(const UploadReport&) = delete;
    UploadReport& operator=(const UploadReport&) = delete;
};

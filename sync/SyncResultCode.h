#pragma once

// The values of SyncResult::code: how a pass (or the set-up before the first
// one) ended, and so what the scheduler and the tray do next.
enum SyncResultCode {
    ResultOk = 0,
    ResultNetworkError = 1,
    ResultServerError = 2,
    ResultProtocolError = 3,
    ResultAccessError = 4,
    ResultHistoryError = 5,
    ResultQuotaExceeded = 6,
    ResultLimitExceeded = 7,
    ResultDiskFull = 8,
    ResultDatabaseError = 9,
    ResultDeviceUnregistered = 10,
    ResultUnauthorized = 11,
    ResultLoginRequired = 12,
    ResultNoSyncFolder = 13,
    // The sync folder is there but not the disk the rows were synced with
    // (another device id, or none of the top-level entries): nothing is
    // changed on either side until it is back. The result's path names it.
    ResultSyncFolderUnavailable = 14,
    // Nothing failed: the pass carried its changes, but its own could not
    // be replayed one by one (too many, or the history grew under the
    // replay), so a full pass takes their place and follows at once. The
    // user sees the sync still at work.
    ResultFullPassNext = 15,
};

#pragma once
#include "platform/posix/SharedSegment.h"

// Holds a segment's lock for a scope, when it is had within the limit
// (milliseconds, negative: none). A lock whose holder died counts as had.
class SegmentLock {
public:
    SegmentLock(SharedSegment& segment, int timeoutMs) : segment(segment), held(segment.lockWithin(timeoutMs) == 0)
    {
    }
    ~SegmentLock()
    {
        if (held)
            segment.unlock();
    }
    // Had on the shared word: not when the file was found cut short, where
    // each holder locks zeros of its own and the lock keeps nobody out.
    bool exclusive() const { return held && !segment.broken(); }
    SegmentLock(const SegmentLock&) = delete;
    SegmentLock& operator=(const SegmentLock&) = delete;

    SharedSegment& segment;
    const bool held;
};

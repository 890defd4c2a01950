#pragma once

// What a request tells the service after reading one reply line.
struct CommandResult {
    static constexpr int Finished = 200;
    static constexpr int FinishedWithError = 400; // after an error callback
    static constexpr int MoreLines = 10;
    static constexpr int StayFirst = 20;          // kept for completeness; no request returns it
    static constexpr int NotExpected = 0;         // after onNotExpectedResponseError
};

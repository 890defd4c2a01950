#pragma once

// Result codes of file transfers and of the delta engine. Every transfer and
// delta operation returns one of these as a plain int; 1 is success. Codes
// named ServerCodeNnn are the service's "X-CODE" answer Nnn.
namespace TransferResult {

enum Code : int {
    Success = 1,
    UnmappedServerCode = 2,          // an "X-CODE" without a row of its own, or not a number

    SignatureBadMagic = 4096,        // signature does not begin with 0x71
    DeltaBadMagic = 4097,            // delta does not begin with 0x81
    SignatureBadVersion = 4098,
    SignatureNoBlocks = 4099,
    SignatureBadLength = 4100,       // length is not 7 + 24 x block count
    LocalFileUnusable = 4101,        // a local input is in use or cannot be opened
    BasisSeekFailed = 4102,
    StreamSaveShort = 4104,          // saving an in-memory stream wrote fewer bytes than it holds
    SourceTooLarge = 4105,           // larger than 2,097,152,000 bytes
    NoSignatureInMemory = 4113,
    DeltaNoOperations = 4115,
    DeltaBadLength = 4116,           // payload length + 11 is not the delta's size
    DeltaBadVersion = 4117,
    OutputOpenFailed = 4118,
    WriteFailed = 4119,              // writing received or patched data failed
    BasisBlockShort = 4120,          // a copied basis block is shorter than 1024 bytes

    ServerCode400 = 4130,
    ServerCode401 = 4131,            // also 402
    ServerCode403 = 4132,
    ServerCode404 = 4133,            // also: the partial file of a resumed download is missing
    ServerCode409 = 4135,
    ServerCode500 = 4136,
    ServerCode412 = 4137,
    ServerCode506 = 4147,
    ServerCode421 = 4148,

    NoFreeSpace = 4152,              // data size plus 524,288,000 bytes not free on the target drive
    HashMismatch = 4153,             // SHA-1 of downloaded or patched data differs from the expected one
    ReplaceFailed = 4160,            // the patched file could not be put in place of the basis

    ServerCode411 = 4164,
    NothingWrittenNamedFile = 4169,  // sizes agree, nothing written, the reply named a file
    SizeMismatch = 4176,             // "Content-Length", expected size and file on disk disagree
    NothingWrittenNoFile = 4177,     // sizes agree, nothing written, the reply named no file
    ConnectionError = 4178,          // connection or proxy error (network error 1 to 199)
    ServerCode503 = 4179,
    Interrupted = 4192,              // stop request or stall watchdog
    NoServerCode = 4193,             // the reply has no "X-CODE"
    ServerCode420 = 4194,
    ServerCode422 = 4195,
    ServerCode423 = 4196,
    ServerCode424 = 4197,
    ServerCode501 = 4198,
    ServerCode502 = 4199,
    ServerCode426 = 4200,
    ServerCode508 = 4201,
    ServerCode507 = 4208,
    ServerCode560 = 4209,
};

} // namespace TransferResult

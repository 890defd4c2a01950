#pragma once
#include <QByteArray>

// The installer's signature travels inside the file, in a trailer appended
// to it: "NBSIG1", the SHA-256 of the signer's Ed25519 public key, the
// 64-byte signature over every byte before the trailer, and the trailer's
// length as a little-endian u32. The program runs with the trailer attached.
namespace InstallerSignature {

constexpr int trailerLength = 6 + 32 + 64 + 4;

// The trailer for content signed with an Ed25519 secret key (32 bytes);
// empty for a key of the wrong size.
QByteArray trailerFor(const QByteArray& content, const QByteArray& secretKey);
// The same for the whole file open on fd, read in pieces; empty when it
// cannot be read.
QByteArray trailerFor(int fd, const QByteArray& secretKey);

// True only for a well-formed trailer whose signer is publicKey (32 bytes)
// and whose signature verifies. Reads through fd (from its start, without
// moving its offset) in pieces, so memory stays flat whatever the file's
// size; what is checked is the file that stays open.
bool verify(int fd, const QByteArray& publicKey);

} // namespace InstallerSignature

#pragma once
#include <QtGlobal>

// Qt's HTTP client keeps Nagle's algorithm on and offers no way to turn it
// off. A request body goes out in several writes; with Nagle the last one
// waits until the peer acknowledges the first, and a peer that delays its
// acknowledgement while it expects to answer (Linux does) holds every upload
// for tens of milliseconds. This turns the algorithm off on this process's
// TCP connections to the given remote port, so a kept connection sends its
// requests at once from then on.
void sendWithoutDelay(quint16 peerPort);

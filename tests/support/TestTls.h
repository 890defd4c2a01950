#pragma once
#include <QSslConfiguration>
#include <QString>

class QSslServer;

enum class TestCertificate {
    Trusted,   // for 127.0.0.1, signed by the test CA
    Untrusted, // for 127.0.0.1, self-signed, trusted by nobody
};

// Where the build made the test CA and the server certificates.
QString testCertificateDir();

// The client side of every network test: the test CA joins Qt's default SSL
// configuration (verification stays on) and requests go direct, never through
// a proxy taken from the environment. Idempotent; call before the first request.
void useTestNetwork();

// The server side of a TLS test server presenting the given certificate.
QSslConfiguration testServerSslConfiguration(TestCertificate certificate);

// A TLS test server with that configuration, which waits for a client's
// handshake however long the machine's load makes it. Qt's server gives a
// handshake 5 s by default and then closes the connection, which its client
// meets as a request that got no answer: a test service must not fail for
// slowness.
void setUpTestSslServer(QSslServer& server, TestCertificate certificate);

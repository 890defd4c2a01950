#pragma once
#include <QSslConfiguration>
#include <QString>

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

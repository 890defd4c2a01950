/*
 * Sets up TLS for tests on both sides from certificate files the build puts in one folder: clients
 * trust the test CA and skip proxies, and servers present the chosen certificate. A missing or
 * unreadable file ends the process through qFatal, so no test runs on a half-made setup.
 */
#include "support/TestTls.h"

#include <QFile>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <limits>
#include <mutex>

namespace {

QByteArray readCertFile(const QString& name)
{
    QFile file(testCertificateDir() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("test certificate missing: %s", qPrintable(file.fileName()));
    return file.readAll();
}

} // namespace

QString testCertificateDir()
{
    return QStringLiteral(NIMBREL_TEST_CERT_DIR);
}

void useTestNetwork()
{
    static std::once_flag once;
    // call_once means repeated or concurrent calls change the proxy and default configuration only
    // the first time.
    std::call_once(once, [] {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        const QList<QSslCertificate> ca = QSslCertificate::fromData(readCertFile("ca.pem"));
        if (ca.isEmpty())
            qFatal("test CA unreadable");
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(ca);
        QSslConfiguration::setDefaultConfiguration(config);
    });
}

QSslConfiguration testServerSslConfiguration(TestCertificate certificate)
{
    const QString base = certificate == TestCertificate::Trusted ? "server" : "untrusted";
    const QList<QSslCertificate> chain = QSslCertificate::fromData(readCertFile(base + ".pem"));
    // The key is read as an EC key in PEM form; a key of another type comes out null, and the
    // process stops.
    const QSslKey key(readCertFile(base + ".key"), QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || key.isNull())
        qFatal("test server certificate unreadable");
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // The server asks its client for no certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

void setUpTestSslServer(QSslServer& server, TestCertificate certificate)
{
    server.setSslConfiguration(testServerSslConfiguration(certificate));
    server.setHandshakeTimeout(std::numeric_limits<int>::max());
}

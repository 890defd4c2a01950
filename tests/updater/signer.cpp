// Signs a test installer: copies <in> to <out> with the signature trailer of
// the secret key in <key file> (hex) appended.
#include "updater/InstallerSignature.h"

#include <QFile>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    QFile keyFile(QString::fromLocal8Bit(argv[1]));
    QFile in(QString::fromLocal8Bit(argv[2]));
    QFile out(QString::fromLocal8Bit(argv[3]));
    if (!keyFile.open(QIODevice::ReadOnly) || !in.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray secret = QByteArray::fromHex(keyFile.readAll().trimmed());
    const QByteArray content = in.readAll();
    const QByteArray trailer = InstallerSignature::trailerFor(content, secret);
    if (trailer.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    out.write(content + trailer);
    out.close();
    return out.setPermissions(in.permissions()) ? 0 : 1;
}

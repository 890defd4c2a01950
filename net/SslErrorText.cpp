/*
 * Builds running texts for TLS errors: errors A and B give "A", then "A, B".
 */
#include "net/SslErrorText.h"

QStringList sslErrorTexts(const QList<QSslError>& errors)
{
    QStringList texts;
    QString running;
    for (const QSslError& error : errors) {
        if (!running.isEmpty())
            running += QStringLiteral(", ");
        running += error.errorString();
        texts << running;
    }
    return texts;
}

#pragma once
#include <QList>
#include <QSslError>
#include <QStringList>

// The texts TLS errors are logged with: the n-th holds the first n errors'
// texts joined by ", ", so every error is logged with those before it.
QStringList sslErrorTexts(const QList<QSslError>& errors);

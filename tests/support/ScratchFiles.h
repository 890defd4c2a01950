#pragma once
#include <QByteArray>
#include <QString>

// Small file fixtures for tests that work on real folders.

// An empty folder of that name inside the test's scratch folder.
QString freshDir(const QString& name);
// Creates the file (and its folders) with that content.
bool writeFile(const QString& path, const QByteArray& data = QByteArrayLiteral("x"));
// The whole content; "<missing>" when the file cannot be read.
QByteArray readFile(const QString& path);

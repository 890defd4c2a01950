#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Text going into a URL or a form: its UTF-8 bytes with A-Z, a-z, 0-9, "-",
// ".", "_" and "~" kept and every other byte as "%" and two upper-case hex
// digits (a blank is "%20", never "+"). Ids go the same way, so an id can
// never add a query item of its own; for well-formed ids this changes nothing.
QByteArray percentEncode(const QString& text);

// key=value pairs joined by "&" in the given order, values percent-encoded;
// pairs with an empty value are left out.
using FormFields = QList<QPair<QByteArray, QString>>;
QByteArray formBody(const FormFields& fields);

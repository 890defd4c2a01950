/*
 * Builds URL text and form bodies; keys go in as given. Fields a="x y" and b="" give "a=x%20y".
 */
#include "net/UrlEncoding.h"

QByteArray percentEncode(const QString& text)
{
    return text.toUtf8().toPercentEncoding();
}

QByteArray formBody(const FormFields& fields)
{
    QByteArray body;
    for (const auto& field : fields) {
        if (field.second.isEmpty())
            continue;
        if (!body.isEmpty())
            body += '&';
        body += field.first + '=' + percentEncode(field.second);
    }
    return body;
}

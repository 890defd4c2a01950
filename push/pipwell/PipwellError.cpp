/*
 * Maps a reply's first token to a general error callback on the client. A code that is not three
 * bytes long is a parse error, and 500 to 504 each have their own callback; true tells the service
 * to retire the oldest request.
 */
#include "push/pipwell/PipwellError.h"

#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

bool PipwellError::check(const QByteArray& code) const
{
    using Code = PipwellReplyCode;
    if (code.size() != 3)
        client->onNotExpectedResponseError("PARSE_ERROR");
    else if (code == Code::ServerError)
        client->onNotExpectedServerError();
    else if (code == Code::ProtocolError)
        client->onProtocolError();
    else if (code == Code::NoChannel)
        client->onNoChannel();
    else if (code == Code::NoUser)
        client->onNoUser();
    else if (code == Code::NoAuth)
        client->onNoAuth();
    else
        return false;
    return true;
}

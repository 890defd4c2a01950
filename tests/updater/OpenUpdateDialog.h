#pragma once
// The updater's window as its program opens it, against a loopback server.
#include "support/TestHttpServer.h"
#include "updater/UpdateDialog.h"

// The offer for the installer at target on server, shown.
inline UpdateDialog* openUpdateDialog(TestHttpServer& server, const QByteArray& target = "/setup.exe")
{
    auto* dialog = new UpdateDialog;
    dialog->url = server.url(target);
    dialog->showDialog();
    return dialog;
}

// An installer whose download never gets an answer, so the window stays in
// its downloading state once the update is asked for; its target.
inline QByteArray stalledInstaller(TestHttpServer& server)
{
    TestHttpReply stalled;
    stalled.headDelayMs = -1;
    server.addRoute("GET", "/stall.exe", stalled);
    return "/stall.exe";
}

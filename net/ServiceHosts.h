#pragma once
#include <QString>

// Deployment addresses of the service that have no built-in setting of their
// own. Each is read from the settings (so "default.cfg" can override it) and
// falls back to its built-in value when the setting is empty. A host may
// carry a port ("host:port").
//
//   "LoginServer"     login, keep-alive and browser hand-off
//   "LogoutServer"    logout
//   "WebServer"       the web site: per-user host prefix, web cookies
//   "StatServer"      the statistics service's open counter
//   "MemberServer"    the member service's pages: sign-up, finding an id,
//                     real-name verification
//   "CrashServer"     the crash server that takes crash reports, with its
//                     port
//   "ClickServer"     the statistics service's usage clicks
//   "AppPageUrl"      the program's page on the maker's application site,
//                     named in every click (an http address)
//   "ProductSiteUrl"  the product site's root, named in every click (an http
//                     address ending "/")
//   "LoginReturnUrl"  the web address the login form names as its return
//                     address, written plainly (it is encoded when sent)
QString loginHost();
QString logoutHost();
QString webHost();
QString statisticsHost();
QString memberHost();
QString loginReturnUrl();
QString crashHost();
QString clickHost();
QString applicationPageUrl();
QString productSiteUrl();

// True for labels of ASCII letters, digits and "-" joined by single dots:
// a name (or IPv4 address) that can stand in an address as it is.
bool isHostName(const QString& text);

// "https://" + host + path.
QString httpsUrl(const QString& host, const QString& path);

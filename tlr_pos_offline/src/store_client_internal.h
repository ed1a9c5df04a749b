#pragma once

// What the JSON calls and the byte transfers of StoreClient share, kept out of the public header.

#include <QNetworkReply>
#include <QSslConfiguration>

namespace tlr::client_internal {

// The TLS settings of every request: no trusted root, so that each server certificate reaches the pin check.
QSslConfiguration pinnedTlsConfiguration();
// Whether a reply's error is its own HTTP status (a head and a body to read) rather than a transport failure.
bool isHttpStatusReply(QNetworkReply::NetworkError error);
// The text of a call ended because its client was closed or destroyed.
const char* connectionClosedMessage();

} // namespace tlr::client_internal

#pragma once

#include <QString>
#include <exception>
#include <stdexcept>
#include <string>

namespace tlr {

// A transport error of the platform that was not (yet) turned into a StoreConnectionFailure: a socket error,
// an error of the HTTP client, a TLS handshake error, an HTTP protocol error or a time-out. It counts as a
// connection failure but is not a DomainError, so the user sees the general "server unreachable" text.
class TransportFailure : public std::runtime_error {
public:
    enum class Kind { socket, httpClient, tlsHandshake, httpProtocol, timeout };

    TransportFailure(Kind kind, const std::string& what) : std::runtime_error(what), _kind(kind) {}
    Kind kind() const noexcept { return _kind; }

private:
    Kind _kind;
};

// A failure of reaching the server: a StoreConnectionFailure or a raw TransportFailure.
bool isConnectionFailure(const std::exception& failure);
bool isConnectionFailure(const std::exception_ptr& failure);

// The French text shown for any failure:
// - a DomainError (ApiFailure and StoreConnectionFailure included) shows its own message; a validation
//   message naming a field ("Valeur invalide : unit_price.") is rebuilt with that field's label, translated;
// - any other connection failure reads "Serveur local inaccessible. Reconnectez le serveur pour ouvrir la caisse.";
// - anything else "L’opération n’a pas abouti. Consultez le journal avant de la relancer.".
// A message that is not rebuilt stays as the code wrote it; the place that shows it translates it.
QString friendlyError(const std::exception& failure);
QString friendlyError(const std::exception_ptr& failure);

// The French label of a field named by a validation message; "Données reçues" for a field not in the table.
QString friendlyFieldLabel(const QString& field);

} // namespace tlr

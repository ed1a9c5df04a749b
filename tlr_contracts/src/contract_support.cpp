/*
 * Supplies the shared format error and a normalised spelling for URLs.
 */
#include "contract_support.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QUrl>

namespace tlr::detail {

void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

std::string normalisedUrlText(const QUrl& url) {
    QUrl copy = url.adjusted(QUrl::NormalizePathSegments);
    const QString scheme = copy.scheme().toLower();
    copy.setScheme(scheme);
    // QUrl takes port -1 as unset: https on 443 loses its port, while https on 80 keeps it.
    if ((scheme == u"http" && copy.port() == 80) || (scheme == u"https" && copy.port() == 443)) {
        copy.setPort(-1);
    }
    return toUtf8(copy.toString(QUrl::FullyEncoded));
}

} // namespace tlr::detail

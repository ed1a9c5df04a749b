#include "tlr_contracts/qvo_subscription_data.h"

#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

#include <QRegularExpression>
#include <QString>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <set>

namespace tlr {

namespace {

constexpr char kInvalidJson[] = "Les données reçues sont dans un format incorrect.";
constexpr char kBadAnswer[] = "Les données d’abonnement reçues sont invalides. Actualisez pour réessayer.";
constexpr char kOtherOrder[] = "La confirmation ne correspond pas à cette facture.";

[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

[[noreturn]] void bad() {
    throw DomainError("qvo_subscription_response", kBadAnswer);
}

void require(bool condition) {
    if (!condition) {
        bad();
    }
}

const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) {
        invalidJson();
    }
    return value;
}

bool present(const nlohmann::json& object, const char* key) {
    return object.contains(key);
}

bool integer(const nlohmann::json& value) {
    return qvoIsInteger(value);
}

bool positive(const nlohmann::json& value) {
    return qvoIsInteger(value) &&
           (value.is_number_unsigned() ? value.get<std::uint64_t>() > 0 : value.get<std::int64_t>() > 0);
}

bool atLeast(const nlohmann::json& value, std::int64_t min) {
    return qvoIsInteger(value) && (value.is_number_unsigned() || value.get<std::int64_t>() >= min);
}

bool text(const nlohmann::json& value, std::int64_t max) {
    return value.is_string() && qvoTextFits(value, max);
}

bool nullOrInteger(const nlohmann::json& value) {
    return value.is_null() || integer(value);
}

bool amount(const nlohmann::json& value) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,16}(?:\\.[0-9]{1,6})?")));
    return value.is_string() && pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

bool emptyOrLink(const nlohmann::json& value) {
    return value.is_string() && (value.get_ref<const std::string&>().empty() || qvoSubscriptionHttps(value));
}

void display(const nlohmann::json& value) {
    require(text(member(object(value), "display"), 300));
}

void paymentMethods(const nlohmann::json& value) {
    require(value.is_array() && value.size() <= 40);
    static const QRegularExpression idPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_-]{1,80}")));
    std::set<std::string> ids;
    for (const auto& entry : value) {
        object(entry);
        const auto& id = member(entry, "id");
        require(id.is_string() && idPattern.match(QString::fromStdString(id.get<std::string>())).hasMatch());
        require(ids.insert(id.get<std::string>()).second);
        require(text(member(entry, "title"), 200));
        require(text(member(entry, "description"), 500));
        if (present(entry, "icon")) {
            require(emptyOrLink(entry.at("icon")));
        }
        if (present(entry, "available")) {
            require(entry.at("available").is_boolean());
        }
    }
}

void pack(const nlohmann::json& value, bool full) {
    object(value);
    require(positive(member(value, "id")));
    require(text(member(value, "title"), 300));
    require(amount(member(value, "price")));
    require(text(member(value, "currency"), 10));
    require(text(member(value, "price_text"), 2000));
    require(member(value, "is_recurring").is_boolean());
    require(integer(member(value, "validity_days")));
    require(nullOrInteger(member(value, "product_limit")));
    if (!full) {
        return;
    }
    require(text(member(value, "description"), 4000));
    require(member(value, "is_current").is_boolean());
    require(emptyOrLink(member(value, "image")));
    require(emptyOrLink(member(value, "platform_url")));
    const auto& features = member(value, "features");
    require(features.is_array() && features.size() <= 15);
    for (const auto& feature : features) {
        object(feature);
        require(text(member(feature, "key"), 50));
        require(text(member(feature, "text"), 600));
    }
}

void order(const nlohmann::json& value) {
    object(value);
    require(positive(member(value, "id")));
    require(text(member(value, "number"), 100));
    require(positive(member(value, "pack_id")));
    require(amount(member(value, "total")));
    require(text(member(value, "currency"), 10));
    require(text(member(value, "total_text"), 2000));
    require(member(value, "is_paid").is_boolean());
    require(member(value, "can_pay").is_boolean());
    require(member(value, "can_cancel").is_boolean());
    if (present(value, "payment_methods")) {
        paymentMethods(value.at("payment_methods"));
    }
    for (const char* key : {"payment_method", "payment_notice", "cancel_message", "cancel_confirmation_label"}) {
        if (present(value, key)) {
            require(text(value.at(key), 1000));
        }
    }
    for (const char* key : {"payment_blocked", "cancel_requires_confirmation"}) {
        if (present(value, key)) {
            require(value.at(key).is_boolean());
        }
    }
    if (!member(value, "pack").is_null()) {
        pack(value.at("pack"), false);
    }
    const auto& status = object(member(value, "status"));
    require(text(member(status, "key"), 60));
    require(text(member(status, "label"), 300));
    display(member(value, "date"));
    display(member(value, "validity"));
    if (value.at("is_paid").get<bool>()) {
        require(!value.at("can_pay").get<bool>() && !value.at("can_cancel").get<bool>());
    }
}

void revision(const nlohmann::json& answer) {
    require(qvoIsHex64(member(answer, "revision")));
    require(positive(member(answer, "expires_at")));
}

void page(const nlohmann::json& answer, std::size_t maxItems, bool packs) {
    const auto& items = member(answer, "items");
    require(items.is_array() && items.size() <= maxItems);
    require(member(answer, "has_more").is_boolean());
    const auto& next = member(answer, "next_before");
    require(next.is_null() || atLeast(next, 1));
    if (answer.at("has_more").get<bool>()) {
        require(atLeast(next, 1));
    }
    std::set<std::string> ids;
    for (const auto& item : items) {
        if (packs) {
            pack(item, true);
        } else {
            order(item);
        }
        require(ids.insert(item.at("id").dump()).second);
    }
}

void summary(const nlohmann::json& answer) {
    const auto& subscription = object(member(answer, "subscription"));
    require(member(subscription, "has_subscription").is_boolean());
    require(member(subscription, "can_prolong").is_boolean());
    require(integer(member(subscription, "pack_id")));
    const auto& status = object(member(subscription, "status"));
    const auto& key = member(status, "key");
    require(key.is_string() && (key == "none" || key == "active" || key == "expired"));
    if (!member(subscription, "pack").is_null()) {
        pack(subscription.at("pack"), false);
    }
    display(member(subscription, "start_date"));
    display(member(subscription, "end_date"));
    require(nullOrInteger(member(object(member(subscription, "days_left")), "value")));
    const auto& products = object(member(subscription, "products"));
    require(atLeast(member(products, "published"), 0));
    require(nullOrInteger(member(products, "limit")));
    require(nullOrInteger(member(products, "remaining")));
}

// The host, lower case, and the port (443 when none is written) of an https address.
struct Origin {
    QString host;
    int port = -1;
};

Origin originOf(const QUrl& url) {
    return {url.host(QUrl::FullyEncoded).toLower(), url.port(443)};
}

// A path percent-decoded as UTF-8, encoded again, cleared of dot segments and of trailing "/"; none when the
// escapes are not UTF-8.
std::optional<QString> normalisedPath(const QUrl& url) {
    const QByteArray raw = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString decoded = decoder.decode(raw);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    QUrl rebuilt;
    rebuilt.setPath(decoded, QUrl::DecodedMode);
    QString path = rebuilt.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded);
    // NormalizePathSegments keeps ".." above the root; a resolved reference drops them.
    path = QUrl(QStringLiteral("https://h"))
               .resolved(QUrl(path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path))
               .path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path;
}

bool hostRefused(const QString& host) {
    static const QRegularExpression digitsAndPoints(QRegularExpression::anchoredPattern(QStringLiteral("[0-9.]+")));
    return !host.contains(QLatin1Char('.')) || host.endsWith(QLatin1Char('.')) ||
           host.endsWith(QStringLiteral(".local")) || host == QStringLiteral("localhost") ||
           host.endsWith(QStringLiteral(".localhost")) || host.contains(QLatin1Char(':')) ||
           digitsAndPoints.match(host).hasMatch() || host.startsWith(QStringLiteral("0x"));
}

// Every value of a query parameter, in order.
QList<QPair<QString, QString>> queryItems(const QUrl& url) {
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

} // namespace

bool qvoSubscriptionHttps(const nlohmann::json& value) noexcept {
    try {
        if (!value.is_string() || !qvoTextFits(value, 4000)) {
            return false;
        }
        const std::string& raw = value.get_ref<const std::string&>();
        for (const char c : raw) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7f) {
                return false;
            }
        }
        const QUrl url(QString::fromStdString(raw), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https") || url.host().isEmpty() ||
            !url.userInfo().isEmpty() || url.port(443) != 443) {
            return false;
        }
        // "https://@host" parses with an empty user information: any "@" before the host is refused too.
        const qsizetype start = raw.find("//");
        const std::string authority = raw.substr(start + 2, raw.find_first_of("/?#", start + 2) - (start + 2));
        return authority.find('@') == std::string::npos;
    } catch (...) {
        return false;
    }
}

bool qvoSubscriptionCommand(std::string_view action) noexcept {
    return action == "subscription.create" || action == "subscription.start" || action == "subscription.cancel";
}

const nlohmann::json& qvoSubscriptionData(const nlohmann::json& answer, std::string_view kind) {
    object(answer);
    require(positive(member(answer, "vendor_id")));
    if (kind == "subscription-summary") {
        summary(answer);
    } else if (kind == "subscription-pack") {
        pack(member(answer, "pack"), true);
        revision(answer);
    } else if (kind == "subscription-order") {
        order(member(answer, "order"));
        revision(answer);
    } else if (kind == "subscription-payment-status") {
        require(positive(member(answer, "order_id")));
        require(member(answer, "is_paid").is_boolean());
        const auto& status = object(member(answer, "status"));
        require(text(member(status, "key"), 60));
        require(text(member(status, "label"), 300));
    } else if (kind == "subscription-packs") {
        page(answer, 12, true);
    } else if (kind == "subscription-history") {
        page(answer, 20, false);
    } else {
        bad();
    }
    return answer;
}

nlohmann::json qvoSubscriptionCheckout(const nlohmann::json& answer) {
    object(answer);
    require(positive(member(answer, "vendor_id")));
    const auto& token = member(answer, "token");
    static const QRegularExpression tail(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]{24}")));
    const std::string prefix = qvoCheckoutTokenPrefix;
    require(token.is_string() && token.get_ref<const std::string&>().size() == prefix.size() + 24 &&
            token.get_ref<const std::string&>().compare(0, prefix.size(), prefix) == 0 &&
            tail.match(QString::fromStdString(token.get<std::string>().substr(prefix.size()))).hasMatch());
    const auto& billing = object(member(answer, "billing"));
    static const std::set<std::string> names{"first_name", "last_name", "company",   "email",     "phone",   "country",
                                             "state",      "city",      "address_1", "address_2", "postcode"};
    for (auto it = billing.begin(); it != billing.end(); ++it) {
        require(names.contains(it.key()) && text(it.value(), 1000));
    }
    require(present(answer, "payment_methods"));
    paymentMethods(answer.at("payment_methods"));
    std::string cityLabel;
    if (present(answer, "billing_city_label")) {
        require(text(answer.at("billing_city_label"), 300));
        cityLabel = answer.at("billing_city_label").get<std::string>();
    }
    return {{"vendor_id", answer.at("vendor_id")},
            {"token", token},
            {"billing", billing},
            {"billing_city_label", cityLabel},
            {"payment_methods", answer.at("payment_methods")}};
}

nlohmann::json qvoSubscriptionPayment(const nlohmann::json& value, std::string_view siteAddress) {
    const nlohmann::json& descriptor = qvoOptionalObject(value);
    if (!descriptor.is_object() || descriptor.empty()) {
        return nullptr;
    }
    const auto& url = member(descriptor, "url");
    if (url.is_null() || (url.is_string() && url.get_ref<const std::string&>().empty())) {
        return nullptr;
    }
    require(member(descriptor, "mode") == "direct");
    require(positive(member(descriptor, "order_id")));
    const auto& forbidden = member(descriptor, "forbidden_urls");
    require(forbidden.is_array() && !forbidden.empty() && forbidden.size() <= 10);
    const QUrl site(QString::fromUtf8(siteAddress.data(), static_cast<qsizetype>(siteAddress.size())));
    const Origin siteOrigin = originOf(site);
    for (const auto& entry : forbidden) {
        require(qvoSubscriptionHttps(entry));
        const Origin origin = originOf(QUrl(QString::fromStdString(entry.get<std::string>())));
        require(!siteOrigin.host.isEmpty() && origin.host == siteOrigin.host && origin.port == siteOrigin.port);
    }
    require(url.is_string() && qvoSubscriptionPaymentNavigation(url.get<std::string>(), forbidden));
    return {{"mode", "direct"}, {"order_id", descriptor.at("order_id")}, {"url", url}, {"forbidden_urls", forbidden}};
}

void qvoSubscriptionPaymentOrder(const nlohmann::json& descriptor, std::int64_t orderId) {
    if (!descriptor.is_object() || !qvoIsInteger(member(descriptor, "order_id")) ||
        descriptor.at("order_id").get<std::int64_t>() != orderId) {
        throw DomainError("qvo_payment_order", kOtherOrder);
    }
}

bool qvoSubscriptionPaymentNavigation(std::string_view address, const nlohmann::json& forbidden) noexcept {
    try {
        const nlohmann::json value = std::string(address);
        if (!qvoSubscriptionHttps(value)) {
            return false;
        }
        const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
        const Origin origin = originOf(url);
        if (hostRefused(origin.host)) {
            return false;
        }
        if (!forbidden.is_array()) {
            return true;
        }
        std::optional<QString> path;
        bool pathRead = false;
        for (const auto& entry : forbidden) {
            if (!entry.is_string()) {
                continue;
            }
            const QUrl blocked(QString::fromStdString(entry.get<std::string>()), QUrl::StrictMode);
            if (!blocked.isValid()) {
                continue;
            }
            const Origin blockedOrigin = originOf(blocked);
            if (blockedOrigin.host != origin.host || blockedOrigin.port != origin.port) {
                continue;
            }
            if (!pathRead) {
                path = normalisedPath(url);
                pathRead = true;
            }
            const auto blockedPath = normalisedPath(blocked);
            if (!path || !blockedPath) {
                return false;
            }
            const QString& p = *path;
            const QString& f = *blockedPath;
            if (!f.isEmpty()) {
                if (p == f || p == f + QStringLiteral("/order-pay") ||
                    p.startsWith(f + QStringLiteral("/order-pay/"))) {
                    return false;
                }
                continue;
            }
            if (!p.isEmpty()) {
                continue;
            }
            QList<QPair<QString, QString>> left;
            for (const auto& item : queryItems(blocked)) {
                if (item.first != QStringLiteral("key") && item.first != QStringLiteral("pay_for_order")) {
                    left.append(item);
                }
            }
            const auto mine = queryItems(url);
            if (left.isEmpty()) {
                if (!url.hasQuery() || mine.isEmpty()) {
                    return false;
                }
                continue;
            }
            bool all = true;
            for (const auto& wanted : left) {
                bool found = false;
                for (const auto& item : mine) {
                    if (item.first == wanted.first && item.second == wanted.second) {
                        found = true;
                        break;
                    }
                }
                all = all && found;
            }
            if (all) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tlr

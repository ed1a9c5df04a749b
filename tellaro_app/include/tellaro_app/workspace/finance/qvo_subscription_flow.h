#pragma once

#include "tellaro_app/workspace/finance/qvo_payment_dialog.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QProgressBar;
class QVBoxLayout;
class QHBoxLayout;

namespace tlr {

class StoreController;

// Tells the screens that share a page's pictures that one more arrived.
class QvoPictureNotifier : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void arrived();
};

// What the subscription screen hands the flow: its binding test, its write gate, its reader and command
// sender, its plan card and its link opener.
struct QvoSubscriptionOpener {
    std::function<bool()> valid;
    std::function<bool()> canWrite;
    // GET "subscription-<name>" with the query and "refresh=1", the answer checked as that kind.
    std::function<QCoro::Task<nlohmann::json>(QString name, QList<QPair<QString, QString>> query)> read;
    // One workspace command; fails "subscription_unknown" when no receipt came back.
    std::function<QCoro::Task<nlohmann::json>(QString action, nlohmann::json request)> send;
    std::function<QWidget*(const nlohmann::json& plan, QWidget* parent)> packInfo;
    // A picture of the page's downloader (public https only, bounded): none while it is being fetched (asking
    // starts the fetch), a null image once it failed. `pictures` is told when one arrives.
    std::function<std::optional<QImage>(const QString& link)> picture;
    QPointer<QvoPictureNotifier> pictures;
    std::function<void(const QString& link)> open;
    // The payment window's platform (default: the product's).
    QvoPaymentDialogServices payment;
};

// The modal dialog in which the seller subscribes to a plan, prolongs it, pays an unpaid subscription order
// or cancels it; it hands back the payment window's result, or none.
class QvoSubscriptionFlow : public QDialog {
    Q_OBJECT

public:
    QvoSubscriptionFlow(StoreController& controller, std::int64_t packId, std::optional<std::int64_t> orderId,
                        bool renew, QvoSubscriptionOpener opener, QWidget* parent = nullptr);
    ~QvoSubscriptionFlow() override;

    const QString& stage() const { return _stage; }
    bool busy() const { return _busy; }
    const QString& paymentMethod() const { return _paymentMethod; }
    const std::optional<QString>& message() const { return _message; }
    const std::optional<QString>& notice() const { return _notice; }
    const std::optional<nlohmann::json>& checkout() const { return _checkout; }
    bool finished() const { return _finished; }
    const std::optional<QvoPaymentResult>& result() const { return _result; }
    QvoPaymentDialog* paymentWindow() const { return _paymentWindow; }

    // The steps, as their buttons run them.
    QCoro::Task<> refresh();
    QCoro::Task<> prepare();
    QCoro::Task<> create();
    QCoro::Task<> act(bool cancel = false);
    QCoro::Task<> checkOrder();
    void backToPlan();
    void askCancel();
    void selectMethod(const QString& id);
    void setConfirmUnpaid(bool on);

Q_SIGNALS:
    void finishedWith(std::optional<QvoPaymentResult> result);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    enum class Step { initial, prepare, create, act, cancel, fetch, open };

    bool current() const;
    QCoro::Task<> run(Step step);
    QCoro::Task<> initial();
    QCoro::Task<> prepareStep();
    QCoro::Task<> createStep();
    QCoro::Task<> actStep(bool cancel);
    QCoro::Task<> fetchOrder(std::int64_t id);
    QCoro::Task<std::optional<nlohmann::json>> command(QString action, nlohmann::json request);
    void finish(std::optional<QvoPaymentResult> result);
    nlohmann::json quote() const;
    nlohmann::json plan() const;
    nlohmann::json invoice() const;
    std::int64_t invoiceId() const;
    bool planFree() const;
    bool orderFree() const;
    bool selectable(const nlohmann::json& methods, const QString& id) const;
    bool writable() const;
    void rebuild();
    void addChoices(QVBoxLayout* column, const nlohmann::json& methods, const QString& locked);

    StoreController& _controller;
    std::int64_t _packId;
    std::optional<std::int64_t> _orderId;
    bool _renew;
    QvoSubscriptionOpener _opener;

    QString _stage = QStringLiteral("loading");
    std::optional<nlohmann::json> _packAnswer;
    std::optional<nlohmann::json> _checkout;
    std::optional<nlohmann::json> _orderAnswer;
    std::optional<nlohmann::json> _payment;
    QString _paymentMethod;
    std::optional<QString> _message;
    std::optional<QString> _notice;
    bool _busy = false;
    bool _confirmUnpaid = false;
    bool _finished = false;
    bool _gone = false;
    std::optional<QvoPaymentResult> _result;

    QLabel* _title = nullptr;
    QProgressBar* _progress = nullptr;
    QWidget* _body = nullptr;
    QWidget* _buttons = nullptr;
    QWidget* _frame = nullptr;
    QPointer<QvoPaymentDialog> _paymentWindow;
    Lifetime _lifetime;
};

} // namespace tlr

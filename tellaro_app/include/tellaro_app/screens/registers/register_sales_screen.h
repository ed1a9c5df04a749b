#pragma once

#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;

namespace tlr {

class ErrorNotice;
class StoreClient;
class StoreController;

// Where the register sales page asks the user for a period; tests answer in its place.
class RegisterSalesPrompts {
public:
    virtual ~RegisterSalesPrompts() = default;
    // The period picker between two bounds; none when cancelled.
    virtual QCoro::Task<std::optional<std::pair<QDate, QDate>>> chooseDates(QPointer<QWidget> context, QDate first,
                                                                            QDate last, QDate start, QDate end);
};

// A document line's quantity as the detail shows it: "quantity_milli" as a decimal number (1500 → "1.5",
// 2000 → "2.0", 250 → "0.25"), else "quantity" unchanged, else empty.
QString registerSaleQuantity(const nlohmann::json& line);

// The documents of one page, painted by the page's delegate.
class RegisterSalesModel final : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setItems(std::vector<nlohmann::json> items);
    const nlohmann::json& item(int row) const { return _items[std::size_t(row)]; }
    const std::vector<nlohmann::json>& items() const { return _items; }

private:
    std::vector<nlohmann::json> _items;
};

// The detail of one consolidated document: its lines, totals and the PDF buttons.
class RegisterSaleDialog : public QDialog {
    Q_OBJECT

public:
    RegisterSaleDialog(const nlohmann::json& item, const nlohmann::json& document, const QString& shopName,
                       QWidget* parent = nullptr);
};

// The owner's page "Journal des ventes des caisses": the documents the local store server consolidated from
// every register, filtered by register, payment, document type, period and a search text, one page at a
// time, and the detail of one of them. Nothing is kept locally; only the answer of the latest request counts.
class RegisterSalesScreen : public QWidget {
    Q_OBJECT

public:
    explicit RegisterSalesScreen(StoreController& controller, QWidget* parent = nullptr,
                                 std::shared_ptr<RegisterSalesPrompts> prompts = nullptr);
    ~RegisterSalesScreen() override;

    // Reads the current page.
    QCoro::Task<> load();
    // The query of the current filters, keys in their fixed order; with an id, that one document's.
    QString query(std::optional<QString> id = std::nullopt) const;
    // Opens the period picker; a range picked goes back to page 1 and loads.
    QCoro::Task<> chooseDates();
    // Reads the document of one item and shows it.
    QCoro::Task<> open(nlohmann::json item);
    // Page back to 1, then load.
    void apply();

    bool loading() const { return _loading; }
    int page() const { return _page; }
    std::optional<QString> error() const { return _error; }
    const RegisterSalesModel& model() const { return *_model; }
    QDialog* detail() const { return _detail; }

private:
    static QCoro::Task<> loadDetached(QPointer<RegisterSalesScreen> self, QPointer<StoreClient> client, QString path);
    static QCoro::Task<> openDetached(QPointer<RegisterSalesScreen> self, QPointer<StoreClient> client, QString path,
                                      nlohmann::json item);
    static QCoro::Task<> chooseDetached(QPointer<RegisterSalesScreen> self,
                                        std::shared_ptr<RegisterSalesPrompts> prompts, QDate first, QDate last,
                                        QDate start, QDate end);
    // The period asked for: the chosen one, else the current month up to today.
    std::pair<QDate, QDate> period() const;
    void build();
    void rebuild();
    void rebuildRegisterChoice();
    void setError(std::optional<QString> text);

    StoreController& _controller;
    std::shared_ptr<RegisterSalesPrompts> _prompts;
    QString _registerId;
    QString _payment = QStringLiteral("all");
    QString _document = QStringLiteral("all");
    std::optional<std::pair<QDate, QDate>> _chosen;
    int _page = 1;
    // Moves on with each load: the answer of an overtaken load is dropped.
    Generation _loads;
    bool _loading = false;
    std::optional<nlohmann::json> _reply;
    nlohmann::json _registerFilter = nlohmann::json::object();
    std::optional<QString> _error;
    bool _closed = false;
    bool _allowed = false;

    QLineEdit* _search = nullptr;
    QComboBox* _registers = nullptr;
    QComboBox* _payments = nullptr;
    QComboBox* _documents = nullptr;
    QPushButton* _periodButton = nullptr;
    QPushButton* _searchButton = nullptr;
    QProgressBar* _progress = nullptr;
    ErrorNotice* _notice = nullptr;
    QLabel* _summary = nullptr;
    QListView* _list = nullptr;
    RegisterSalesModel* _model = nullptr;
    QPushButton* _previous = nullptr;
    QPushButton* _next = nullptr;
    QLabel* _pageLabel = nullptr;
    QString _shownRegisters;
    QPointer<QDialog> _detail;
    Lifetime _lifetime;
};

} // namespace tlr

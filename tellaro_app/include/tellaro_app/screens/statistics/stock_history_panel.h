#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QTimeZone>
#include <QWidget>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class ReportImages;
class StockEvolutionChart;
class StoreController;
class ProductPickerField;

// Query keys in the order they are sent; encoded as a form query (UTF-8 percent-encoding, blanks as "+").
using ReportQuery = std::vector<std::pair<std::string, std::string>>;
QString encodeReportQuery(const ReportQuery& query);

// How the stock of one product, or of all products together, moved over the owner's period: six totals,
// the evolution chart and the paged journal of movements, filtered by kind. The owner gives the period
// keys and a reload token; the panel keeps its own product, kind and page.
class StockHistoryPanel : public QWidget {
    Q_OBJECT

public:
    StockHistoryPanel(StoreController& controller, ReportQuery query, std::int64_t reloadToken,
                      QWidget* parent = nullptr);
    ~StockHistoryPanel() override;

    // A new period returns to page 1; a new token alone reloads the same page.
    void setInputs(ReportQuery query, std::int64_t reloadToken);

    QCoro::Task<> load();
    void chooseKind(const QString& kind);
    void chooseProduct(const QString& variantId);
    void previousPage();
    void nextPage();

    // The query sent for the state now.
    ReportQuery requestQuery() const;

    const QString& variantId() const { return _variantId; }
    const QString& kind() const { return _kind; }
    int page() const { return _page; }
    bool loading() const { return _loading; }
    const std::optional<nlohmann::json>& report() const { return _report; }
    const std::optional<QString>& error() const { return _error; }

private:
    void start();
    void refreshView();
    void rebuildReport();
    bool registerActivity() const;

    StoreController& _controller;
    ReportQuery _query;
    std::string _queryCanonical;
    std::int64_t _reloadToken;

    QString _variantId;
    QString _kind = QStringLiteral("all");
    int _page = 1;
    // Moves on with each load: an answer asked for by an older load is dropped.
    Generation _loads;
    bool _loading = false;
    std::optional<nlohmann::json> _report;
    std::optional<QString> _error;
    std::int64_t _reportSerial = 0;
    std::int64_t _shownSerial = -1;

    QLabel* _title = nullptr;
    ProductPickerField* _product = nullptr;
    QComboBox* _kindBox = nullptr;
    QToolButton* _refresh = nullptr;
    QLabel* _scope = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _errorLabel = nullptr;
    QWidget* _reportBox = nullptr;
    QVBoxLayout* _reportLayout = nullptr;
    QWidget* _chips = nullptr;
    StockEvolutionChart* _chart = nullptr;
    QWidget* _journal = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageLabel = nullptr;
    QPushButton* _next = nullptr;
    ReportImages* _images = nullptr;
    Lifetime _lifetime;
};

// The stock history's journal row as shown: "2025-03-05 14:07" in the clock's zone (a zone-less time as
// written), and the kind's label.
QString stockHistoryTime(const QString& createdAt, const QTimeZone& zone);
QString stockKindLabel(const QString& kind);

} // namespace tlr

#pragma once

#include "tellaro_app/screens/statistics/statistics_report.h"
#include "tellaro_app/screens/statistics/stock_history_panel.h"
#include "tlr_contracts/statistics.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tlr {

class ReportImages;
class StatisticsTrendChart;
class StoreController;

// Opens the date range picker; GUI tests replace it. None when dismissed.
class StatisticsPrompts {
public:
    virtual ~StatisticsPrompts() = default;
    virtual QCoro::Task<std::optional<std::pair<QDate, QDate>>> chooseDates(QPointer<QWidget> context, QDate first,
                                                                            QDate last, QDate start, QDate end);
};

// The shop's consolidated statistics of a chosen period, read from the local store server: filters
// (register, period, grouping, low-stock threshold, customer filters), the report in six tabs, and reloads
// in the background only while its page is the one shown. It never records anything.
class StatisticsScreen : public QWidget {
    Q_OBJECT

public:
    StatisticsScreen(StoreController& controller, bool active, QWidget* parent = nullptr,
                     std::shared_ptr<StatisticsPrompts> prompts = nullptr);
    ~StatisticsScreen() override;

    // The shell marks the page shown; becoming active counts as a change of the screen's dependencies.
    void setActive(bool active);
    bool active() const { return _active; }

    QCoro::Task<> load(bool background = false);
    // The range of the current period, grouping and threshold, read back through StatisticsRange.
    StatisticsRange range() const;
    QCoro::Task<> choose(QString period);
    void refreshChangedData();

    // The query of a new (not background) load, from the filters now.
    ReportQuery newQuery() const;

    const QString& period() const { return _period; }
    const QString& bucket() const { return _bucket; }
    const QString& tab() const { return _tab; }
    const QString& selectedRegister() const { return _selectedRegister; }
    int customerPage() const { return _customerPage; }
    bool loading() const { return _loading; }
    // The saved threshold has been read and the first load started.
    bool initialized() const { return _initialized; }
    bool refreshPending() const { return _refreshPending; }
    std::int64_t reportGeneration() const { return _reportGeneration; }
    const std::optional<nlohmann::json>& report() const { return _report; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<ReportQuery>& lastQuery() const { return _lastQuery; }
    const std::optional<std::pair<QDate, QDate>>& customDates() const { return _customDates; }
    QString thresholdText() const;
    StockHistoryPanel* stockPanel() const { return _stockPanel; }

    void setTab(const QString& tab);

private:
    void build();
    void startLoad(bool background = false);
    void startChoose(const QString& period);
    QCoro::Task<> initialize();
    void controllerChanged();
    void refreshView();
    void rebuildReport();
    void buildTab(QVBoxLayout* column);
    QWidget* productRanking(QWidget* parent);
    ReportQuery stockQuery() const;
    bool capability(const char* name) const;
    bool permitted() const;
    void applyPeriod(const QString& period);
    void restoreView();
    void restoreScroll(int value);
    // Takes a current request's answer: the report, the register filter, the last query (format errors throw).
    void applyAnswer(const ReportQuery& query, nlohmann::json answer);

    StoreController& _controller;
    std::shared_ptr<StatisticsPrompts> _prompts;
    bool _active = false;

    bool _withUnpaid = false;
    int _customerPage = 1;
    QString _period = QStringLiteral("month");
    QString _bucket = QStringLiteral("day");
    QString _tab = QStringLiteral("overview");
    QString _selectedRegister;
    nlohmann::json _registerFilter = nlohmann::json::object();
    std::optional<std::pair<QDate, QDate>> _customDates;
    std::optional<nlohmann::json> _report;
    std::optional<StatisticsReport> _typed;
    std::optional<QString> _formatError;
    std::optional<QString> _error;
    bool _loading = false;
    bool _initialized = false;
    bool _restored = false;
    // Moves on with each load: an answer asked for by an older load is dropped.
    Generation _loads;
    std::int64_t _lastRevision = -1;
    bool _refreshPending = false;
    std::optional<ReportQuery> _lastQuery;
    std::int64_t _reportGeneration = 0;

    // What the report area shows now, so that a notification changing nothing rebuilds nothing.
    std::string _shownKey;

    QWidget* _denied = nullptr;
    QScrollArea* _scroll = nullptr;
    QLabel* _subtitle = nullptr;
    QWidget* _registerRow = nullptr;
    QComboBox* _register = nullptr;
    QLabel* _registerNote = nullptr;
    std::vector<QPushButton*> _periodChips;
    QComboBox* _bucketBox = nullptr;
    QLineEdit* _threshold = nullptr;
    QPushButton* _refresh = nullptr;
    QLabel* _customLine = nullptr;
    QWidget* _tabRow = nullptr;
    std::vector<QPushButton*> _tabChips;
    QWidget* _customerControls = nullptr;
    QLineEdit* _customerSearch = nullptr;
    QPushButton* _customerApply = nullptr;
    QCheckBox* _withDue = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _errorLabel = nullptr;
    QWidget* _reportArea = nullptr;
    QVBoxLayout* _reportLayout = nullptr;
    QLabel* _periodLine = nullptr;
    QWidget* _tabContent = nullptr;
    StockHistoryPanel* _stockPanel = nullptr;
    StatisticsTrendChart* _trend = nullptr;
    ReportImages* _images = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr

#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace tlr {

class DocumentHistoryList;
class StoreController;

// The journal of the stock sales recorded on this register, newest first, for the standard register or the
// ticket register: all sales, or those paid in full only. Read page by page from the register's own database;
// without an open journal it lists the controller's last sales of that register. Manual invoices are not part
// of it.
class SalesScreen : public QWidget {
    Q_OBJECT

public:
    SalesScreen(StoreController& controller, bool grocery, QWidget* parent = nullptr);
    ~SalesScreen() override;

    bool grocery() const { return _grocery; }
    bool fullyPaidOnly() const { return _fullyPaidOnly; }
    void setFullyPaidOnly(bool only);
    DocumentHistoryList* list() const { return _list; }

    // The last sales of this register's mode (and, with the flag, paid in full) that stand in while no
    // journal is open.
    static std::vector<nlohmann::json> fallbackSales(const std::vector<nlohmann::json>& recent, bool grocery,
                                                     bool fullyPaidOnly);

private:
    void rebuild();
    void replaceList();

    QPointer<StoreController> _controller;
    bool _grocery;
    bool _fullyPaidOnly = false;
    QPushButton* _all = nullptr;
    QPushButton* _paid = nullptr;
    QVBoxLayout* _column = nullptr;
    DocumentHistoryList* _list = nullptr;
    // The list's key: the journal it reads (0: none), the filter.
    std::uint64_t _listJournal = 0;
    bool _listHasStore = false;
    bool _listPaid = false;
    bool _closed = false;
};

} // namespace tlr

#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tlr {

class StoreController;

// The first page of the menu: the welcome card with the shop's name, today's figures of this register, the
// shortcuts to the other pages the employee may open, and this register's last documents. It holds no state:
// each controller notification reads the controller again, and only the texts that changed are replaced.
class HomeScreen : public QWidget {
    Q_OBJECT

public:
    // `onNavigate` opens a menu entry (the shell's navigate).
    HomeScreen(StoreController& controller, std::function<void(int)> onNavigate, QWidget* parent = nullptr);

    // Figure cards a row for an available width: 4 from 1000 px, 2 from 550 px, else 1.
    static int figureColumnsFor(int width);
    int figureColumns() const { return _figureColumns; }
    // The width the figure cards share.
    int figuresWidth() const;
    // The documents listed under "Derniers documents de cette caisse": the four newest of the last sales and
    // manual invoices, by "occurred_at" (a missing date sorts last).
    static std::vector<nlohmann::json> lastDocuments(const std::vector<nlohmann::json>& sales,
                                                     const std::vector<nlohmann::json>& invoices);
    // The menu entries offered as shortcuts now, in order.
    std::vector<int> shortcutEntries() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Shortcut {
        int entry;
        const char* title;
        const char* subtitle;
    };
    void rebuild();
    void placeFigures();
    void placeShortcuts();
    bool shortcutShown(int entry) const;

    QPointer<StoreController> _controller;
    std::function<void(int)> _onNavigate;
    QScrollArea* _scroll = nullptr;
    QLabel* _shopName = nullptr;
    QPushButton* _openRegister = nullptr;
    QWidget* _today = nullptr;
    QWidget* _figures = nullptr;
    QGridLayout* _figureGrid = nullptr;
    std::array<QWidget*, 4> _figureCards{};
    std::array<QLabel*, 4> _figureLabels{};
    std::array<QLabel*, 4> _figureValues{};
    std::array<QLabel*, 4> _figureCaptions{};
    int _figureColumns = 0;
    // The active references counted for the shortcut, and the catalogue revision they were counted in: the
    // catalogue (100 000 products in a large shop) is counted again only when it changed.
    std::int64_t _activeCount = 0;
    std::int64_t _activeRevision = -1;
    QWidget* _shortcutsBox = nullptr;
    QGridLayout* _shortcutGrid = nullptr;
    std::vector<QPushButton*> _shortcuts;
    std::vector<QLabel*> _shortcutSubtitles;
    int _shortcutColumns = 0;
    std::vector<int> _placedShortcuts;
    QWidget* _documentsBox = nullptr;
    QLabel* _noDocuments = nullptr;
    std::array<QPushButton*, 4> _documentCards{};
    std::array<nlohmann::json, 4> _documents{};
    QLabel* _conflicts = nullptr;
};

} // namespace tlr

#pragma once

#include "tellaro_controller/store_controller.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

class QAbstractButton;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

namespace tlr {

class ErrorNotice;
class QvoMessageHub;
class QvoNotificationButton;

// The main window of a signed-in employee: the side menu on the start edge (narrow, wide while hovered or
// pinned), the header with the page title, the network state, the refresh button and the tools, the
// banners of the register's trouble, and the 19 pages. A page is built on its first opening (the home page,
// both registers' standard page, the manual and pro forma invoices at once) and kept with its state until
// the session ends or the employee loses the right to it.
class StoreShell : public QWidget {
    Q_OBJECT

public:
    static constexpr int pageCount = 19;
    static constexpr int narrowMenuWidth = 64;
    static constexpr int wideMenuWidth = 236;
    // The menu shows its labels and footer from this width on, also halfway through its opening.
    static constexpr int wideThreshold = 200;

    StoreShell(StoreController& controller, QvoMessageHub& hub, QList<QWidget*> tools, QWidget* parent = nullptr);
    ~StoreShell() override;

    // The French label of a page (translated where shown).
    static QString pageLabel(int index);
    // The menu's order of the entries, allowed or not; page 18 has no entry.
    static const std::vector<int>& menuOrder();

    // Whether the signed-in employee may open that page now.
    bool allowed(int index) const;
    // Opens an allowed page (building it on its first opening); does nothing for any other.
    void navigate(int index);
    // What the phone scanner page runs to open the register: the ticket register when it is on, else the
    // standard one (when allowed).
    void openRegisterFromScan();

    int page() const { return _page; }
    const std::set<int>& visited() const { return _visited; }
    bool hovered() const { return _hovered; }
    bool pinned() const { return _pinned; }
    void setPinned(bool pinned);
    // Whether the menu is laid out wide enough for its labels.
    bool wide() const;
    // The built page of that index, none while its place holds the empty box.
    QWidget* builtPage(int index) const;
    // The entries listed now, in order.
    std::vector<int> listedEntries() const;
    // The notification bell of the header.
    QvoNotificationButton* bell() const { return _bell; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void resetForSession();
    void syncPages();
    QWidget* body(int index);
    void updateMenu();
    // Scrolls the entry list just enough for the current page's entry to show whole.
    void revealCurrentEntry();
    void applyMenuWidth();
    void placeMenu();
    bool pointerOverMenu() const;
    void checkHover();
    void animateMenu();
    void updateHeader();
    void placeHeaderGroup();
    void updateBanners();
    QPushButton* lockButton();

    StoreController& _controller;
    QvoMessageHub& _hub;
    bool _hasTools = false;
    std::int64_t _generation = 0;
    bool _rebuilding = false;

    int _page = 0;
    // The page whose entry the list last scrolled into view.
    int _revealedPage = -1;
    bool _hovered = false;
    bool _pinned = false;
    std::set<int> _visited;

    QFrame* _menu = nullptr;
    // The menu's place in the row: its narrow width, or its whole width while pinned.
    QWidget* _menuSpace = nullptr;
    // While hovered, checks that the pointer is still over the menu.
    QTimer* _hoverCheck = nullptr;
    QVariantAnimation* _menuAnimation = nullptr;
    QWidget* _brandWide = nullptr;
    QLabel* _brandNarrow = nullptr;
    QWidget* _shopWide = nullptr;
    QToolButton* _shopNarrow = nullptr;
    QScrollArea* _navigation = nullptr;
    std::array<QToolButton*, pageCount> _entries{};
    // What each entry and the pin show now, so that a notification changing nothing touches none of them.
    std::array<QString, pageCount> _entryLooks{};
    QString _pinLook;
    QLabel* _employee = nullptr;
    QLabel* _register = nullptr;
    QWidget* _identity = nullptr;
    QPushButton* _lock = nullptr;
    QLabel* _version = nullptr;
    QToolButton* _pin = nullptr;

    QWidget* _headerBox = nullptr;
    QGridLayout* _header = nullptr;
    int _headerOneLine = -1;
    QLabel* _title = nullptr;
    QWidget* _group = nullptr;
    QHBoxLayout* _groupLayout = nullptr;
    QvoNotificationButton* _bell = nullptr;
    QWidget* _badge = nullptr;
    int _badgeState = -1;
    QPushButton* _refresh = nullptr;
    int _refreshIconState = -1;
    // Turns the refresh button's spinner while a refresh runs.
    QTimer* _refreshSpin = nullptr;
    int _refreshAngle = 0;

    ErrorNotice* _errorBanner = nullptr;
    QPushButton* _serverBanner = nullptr;
    ErrorNotice* _conflictBanner = nullptr;

    QStackedWidget* _pages = nullptr;
    std::array<QWidget*, pageCount> _slots{};
    std::array<QPointer<QWidget>, pageCount> _built{};
};

} // namespace tlr

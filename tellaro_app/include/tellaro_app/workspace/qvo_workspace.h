#pragma once

#include "tellaro_app/base/widgets/icons.h"
#include "tlr_workspace/qvo_prompts.h"
#include "tlr_workspace/timer_service.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tlr {

class StoreController;

// One marketplace feature of the menu: its section key, French title and group.
struct _QvoFeature {
    const char* key;
    const char* title;
    const char* group;
    AppIcon icon;
};

// The seventeen features in their order; the groups are consecutive runs of it.
const std::vector<_QvoFeature>& qvoFeatures();
// The separate stock section.
const _QvoFeature& qvoStockFeature();

// What a section's screen is built with: its key, the arguments its screen takes and the seams tests replace.
struct QvoSectionArgs {
    std::string key;
    // The screen's identity ("qvo-community-reviews", …): the object name of the screen the section shows.
    QString identity;
    // Link screen: the list shown first, whether the choice of list is offered, the order looked for.
    std::string view;
    bool showViewChoice = false;
    std::optional<std::int64_t> orderId;
    // Catalog workspace: the media library (true) or the product list.
    bool media = false;
    // Management screen: the store settings (true) or the coupons; subscription screen: the seller's.
    bool store = false;
    bool vendorSubscription = false;
    std::shared_ptr<QvoPrompts> prompts;
    std::shared_ptr<TimerService> timers;
};

// Builds the screen of one section. The screens of other areas register themselves here; until then their
// sections show a page named by their identity.
using QvoSectionMaker = std::function<QWidget*(StoreController&, const QvoSectionArgs&, QWidget* parent)>;

class QvoSectionFactory {
public:
    // The arguments of a section's screen, as the menu builds it.
    static QvoSectionArgs argsFor(const std::string& key, std::optional<std::int64_t> orderId);
    // Replaces the maker of the screens whose identities begin with `identityPrefix` ("qvo-finance-", …).
    static void registerMaker(const QString& identityPrefix, QvoSectionMaker maker);
    static QWidget* make(StoreController& controller, const QvoSectionArgs& args, QWidget* parent);
};

// The marketplace page: the menu of sections (the link and its import, the marketplace stock and the
// features in their groups) and, once a section is chosen, its screen under a header leading back to the menu.
// Holds no marketplace data: each section's screen loads and gates itself, and is made anew on each visit.
class QvoWorkspace : public QWidget {
    Q_OBJECT

public:
    QvoWorkspace(StoreController& controller, std::optional<std::string> target = std::nullopt,
                 std::optional<std::int64_t> orderId = std::nullopt, QWidget* parent = nullptr,
                 std::shared_ptr<QvoPrompts> prompts = nullptr, std::shared_ptr<TimerService> timers = nullptr);

    // The page the notification inbox opens: the order only for "orders" and an id of at least 1.
    static QvoWorkspace* forNotification(StoreController& controller, const std::string& target,
                                         std::optional<std::int64_t> orderId, QWidget* parent = nullptr);

    // The section shown, none for the menu.
    const std::optional<std::string>& section() const { return _section; }
    void setSection(std::optional<std::string> section);
    // The screen of the section shown, none on the menu.
    QWidget* sectionScreen() const { return _screen; }
    // The shell's mark, passed on to the section's screen.
    void setActive(bool active);

    // A title for a section key, none for a key that names no section.
    static std::optional<QString> sectionTitle(const std::string& key);

Q_SIGNALS:
    // A section's screen, or the menu, has just been shown.
    void sectionShown();

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildMenu();
    void show(std::optional<std::string> section);
    void retranslate();

    StoreController& _controller;
    std::optional<std::int64_t> _orderId;
    std::shared_ptr<QvoPrompts> _prompts;
    std::shared_ptr<TimerService> _timers;
    std::optional<std::string> _section;
    bool _active = true;

    QStackedWidget* _stack = nullptr;
    QWidget* _menu = nullptr;
    QWidget* _detail = nullptr;
    QPushButton* _back = nullptr;
    QLabel* _detailTitle = nullptr;
    QVBoxLayout* _body = nullptr;
    QPointer<QWidget> _screen;
};

} // namespace tlr

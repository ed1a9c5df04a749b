#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/timer_service.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;

namespace tlr {

class QvoCommunityListModel;
class QvoCommunityMedia;
class QvoLimitedTextEdit;
class QvoReviewImages;
class QvoNotice;
class StoreController;

// "Proposer un produit": the shop's published products page by page ("follower-products"), searched 400 ms
// after the last keystroke, one of them chosen, an optional message of at most 600 characters, and a
// confirmation before it closes with {"product_id", "message"}. Only its own buttons close it.
class QvoSuggestionDialog : public QDialog {
    Q_OBJECT

public:
    // The confirmation asked before the dialog closes with its choice; the text is already translated.
    using Confirm = std::function<QCoro::Task<bool>(QString text)>;

    QvoSuggestionDialog(QPointer<StoreController> controller, bool all, int recipients,
                        std::shared_ptr<TimerService> timers, Confirm confirm, QWidget* parent = nullptr);
    ~QvoSuggestionDialog() override;

    // Set once "Envoyer la proposition" was confirmed; none after "Annuler".
    const std::optional<nlohmann::json>& result() const { return _result; }
    const std::optional<nlohmann::json>& products() const { return _products; }
    const std::optional<nlohmann::json>& product() const { return _product; }
    const std::optional<QString>& error() const { return _error; }
    bool loading() const { return _loading; }
    int page() const { return _page; }
    QvoCommunityListModel* model() const { return _model; }
    // The product pictures asked for so far (one per link shown).
    QvoReviewImages* images() const { return _images; }
    static constexpr int kThumbnail = 42;

    void typeSearch(const QString& text);
    void choose(int row);
    void nextPage();
    void previousPage();
    QCoro::Task<> submit();
    void cancel();

    // Escape and the window's close button do nothing: only "Annuler" closes without a choice.
    void reject() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> load();
    void redraw();
    void closeDown();

    QPointer<StoreController> _controller;
    bool _all;
    int _recipients;
    std::shared_ptr<TimerService> _timers;
    Confirm _confirm;
    QString _search;
    int _page = 1;
    int _generation = 0;
    bool _loading = false;
    bool _closing = false;
    bool _closed = false;
    std::optional<QString> _error;
    std::optional<nlohmann::json> _products;
    std::optional<nlohmann::json> _product;
    std::optional<nlohmann::json> _result;
    std::unique_ptr<OneShotTimer> _searchTimer;

    QLabel* _title = nullptr;
    QvoNotice* _audience = nullptr;
    QLineEdit* _searchField = nullptr;
    QProgressBar* _progress = nullptr;
    QvoNotice* _errorNotice = nullptr;
    QvoCommunityListModel* _model = nullptr;
    // The products' pictures come through the dialog's own fetcher, which reaches public hosts only.
    QvoCommunityMedia* _media = nullptr;
    QvoReviewImages* _images = nullptr;
    QListView* _list = nullptr;
    QLabel* _empty = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageLabel = nullptr;
    QPushButton* _next = nullptr;
    QLabel* _chosen = nullptr;
    QLabel* _noteLabel = nullptr;
    QvoLimitedTextEdit* _note = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _send = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr

#pragma once

#include "tellaro_app/workspace/community/qvo_review_media.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/reviews_cache.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tlr {

class QvoCommunityListModel;
class QvoCommunityMedia;
class QvoNotice;
class StoreController;

// One customer review in full, opened from its card in the reviews list: the whole text, every media, and on
// demand the history of its reports. With the review cache it follows the cache: it shows the newest copy of the
// review and refuses to show one the cache no longer holds. It sends no command.
class QvoReviewDialog : public QDialog {
    Q_OBJECT

public:
    QvoReviewDialog(StoreController& controller, nlohmann::json review, QPointer<ReviewsCache> cache,
                    QPointer<QvoCommunityMedia> fetcher, QvoReviewMediaServices services, QWidget* parent = nullptr);
    ~QvoReviewDialog() override;

    // Reads the report history of the review ("reviews-history"); never fails, a failure lands in `error`.
    QCoro::Task<> load();

    std::int64_t reviewId() const;
    // The review as shown: the cache's newest copy when there is one, else the one given.
    const nlohmann::json& shown() const;
    bool removed() const { return _removed; }
    // The review cannot be shown any more (it left the cache, or the cache closed).
    bool gone() const;
    const std::optional<std::vector<nlohmann::json>>& history() const { return _history; }
    const std::optional<QString>& error() const { return _error; }
    bool loading() const { return _loading; }
    QvoReviewMedia* mediaView() const { return _mediaView; }

    void done(int result) override;

Q_SIGNALS:
    // The dialog finished or is being destroyed, whichever comes first; emitted once.
    void closed();

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void rebuild();
    void cacheChanged(const ReviewIds& ids);
    void announceClosed();

    StoreController& _controller;
    nlohmann::json _review;
    QPointer<ReviewsCache> _cache;
    QPointer<QvoCommunityMedia> _fetcher;
    QvoReviewMediaServices _services;
    std::optional<nlohmann::json> _current;
    std::optional<std::vector<nlohmann::json>> _history;
    std::optional<QString> _error;
    bool _removed = false;
    bool _loading = false;
    bool _closed = false;
    bool _announced = false;
    std::optional<nlohmann::json> _mediaShown;

    QStackedWidget* _pages = nullptr;
    QLabel* _goneText = nullptr;
    QPushButton* _goneClose = nullptr;
    QLabel* _heading = nullptr;
    QLabel* _stars = nullptr;
    QLabel* _content = nullptr;
    QVBoxLayout* _mediaSlot = nullptr;
    QvoReviewMedia* _mediaView = nullptr;
    QPushButton* _historyButton = nullptr;
    QProgressBar* _progress = nullptr;
    QvoNotice* _notice = nullptr;
    QvoCommunityListModel* _historyModel = nullptr;
    QListView* _historyList = nullptr;
    QPushButton* _close = nullptr;
    Lifetime _lifetime;
};

// A history event of a review as a card: the translated "label", then the snapshot's product title, a line
// break, the actor's name, " · " and the event's date text.
struct QvoCommunityCard;
QvoCommunityCard qvoHistoryCard(const nlohmann::json& event);

} // namespace tlr

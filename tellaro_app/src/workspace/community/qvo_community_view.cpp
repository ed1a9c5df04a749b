// The community screen's view: cards of the rows, the frame, the pending card and the rebuilds.

#include "tellaro_app/workspace/community/qvo_community_screen.h"

#include "tellaro_app/workspace/community/qvo_badge_dialog.h"

#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"

#include "../turn_wait.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/community/qvo_review_dialog.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/qvo_confirm.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_app/workspace/qvo_pending_card.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/qvo_review_binding.h"
#include "tlr_workspace/review_media_downloader.h"
#include "tlr_workspace/reviews_cache.h"
#include "tlr_workspace/workspace_url.h"
#include "community_parts.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

using namespace community_parts;

namespace {

// Counts UTF-16 units: a first character outside the basic plane, such as an emoji, takes two
// units, so cutting after one would leave half a character. "  Zoé" gives "Z", a leading emoji
// gives its surrogate pair, and blank text gives an empty string.
QString firstLetter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    return trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? trimmed.left(2) : trimmed.left(1);
}

// An answer whose items cannot be read as rows becomes an empty list instead of an exception,
// because rebuild() calls this while it is halfway through updating the widgets. The user then
// sees the "nothing here" notice of the view.
std::vector<json> rowsOf(const json& data) {
    try {
        return _rows(qvoMember(data, "items"));
    } catch (...) {
        return {};
    }
}

// "Signaler" shows only where the platform says a report may be made: a review that does not say gets none.
bool reportable(const json& review) {
    // Compared with JSON true rather than converted: null, a number or a string all count as no,
    // and none of them throws. cardClicked() asks the same question again before it starts a
    // report.
    return qvoMember(review, "can_report") == true;
}

} // namespace

// ---- View ----

QvoCommunityCard QvoCommunityScreen::cardOf(const json& row) const {
    // Turns one row into what the delegate paints, choosing the layout by kind(). The list model
    // calls it back for its rows, so the result may depend only on the row and on the screen's
    // state. State that is not in the row, such as write() or the language, needs an explicit
    // repaint of the model when it changes.
    QvoCommunityCard card;
    const std::string k = kind();
    if (k == "reviews") {
        // Product, then who wrote it and when; the stars close the title line.
        card.title = textOf(qvoMember(row, "product"), "title");
        // Taken before the stars are appended: a product without a title would otherwise get a
        // star as its initial.
        card.initial = firstLetter(card.title);
        const QString stars = textOf(qvoMember(row, "rating"), "stars");
        if (!stars.isEmpty()) {
            card.title += QStringLiteral("  ") + stars;
        }
        card.subtitle = dotted({textOf(qvoMember(row, "customer"), "name"), textOf(qvoMember(row, "date"), "display")});
        QStringList chips;
        if (qvoMember(row, "is_new") == true) {
            chips << t("Nouveau");
        }
        if (qvoMember(row, "reported") == true) {
            chips << t("Signalé");
        }
        card.text = textOf(qvoMember(row, "content"), "excerpt");
        card.detail = chips.join(QStringLiteral(" · "));
        // The position in this vector is the button number that cardClicked() receives: 0 opens
        // the review and 1 reports it. A button inserted before these two would shift both
        // meanings.
        card.buttons.push_back(t("Voir le commentaire"));
        if (reportable(row)) {
            card.buttons.push_back(t("Signaler"));
            // Without write access the report button stays visible but is listed as disabled. The
            // list holds indexes, so it must be filled right after the push: two buttons give 2 -
            // 1 = 1.
            if (!write()) {
                card.disabled.push_back(static_cast<int>(card.buttons.size()) - 1);
            }
        }
        card.marked = qvoMember(row, "is_new") == true;
        pictureCard(card, row);
    } else if (k == "reviews-history") {
        card.title = AppStrings::text(textOf(row, "label"));
        card.initial = firstLetter(card.title);
        card.subtitle = textOf(qvoMember(row, "snapshot"), "product_title");
        card.detail = dotted({textOf(qvoMember(row, "actor"), "name"), qvoHistoryDate(row)});
    } else if (k == "reviews-notifications") {
        card.title = qvoNotificationTitle(row);
        // For a notification the initial is a state mark and not a letter, and the same status
        // also decides whether the card is marked.
        card.initial = qvoMember(row, "status") == "unread" ? QStringLiteral("✉") : QStringLiteral("✓");
        card.subtitle = textOf(qvoMember(row, "created_at"), "display");
        card.marked = qvoMember(row, "status") == "unread";
    } else if (k == "followers") {
        card.title = textOf(row, "name");
        card.initial = firstLetter(card.title);
        card.subtitle = textOf(row, "email_masked");
        card.detail = dotted({textOf(row, "location_label"), textOf(qvoMember(row, "followed_at"), "date")});
        // The type is checked before the conversion, since get() throws on an id that is missing
        // or not a number. Such a follower is still listed, but never shown as selected.
        const json& id = qvoMember(row, "id");
        card.marked = id.is_number_integer() &&
                      std::find(_selected.begin(), _selected.end(), id.get<std::int64_t>()) != _selected.end();
        pictureCard(card, row);
        // This is button 0 of a follower card. A reader without write access gets no button, so a
        // click on the card can only mean selecting the follower.
        if (write()) {
            card.buttons.push_back(t("Proposer un produit"));
        }
    } else if (k == "badges") {
        card.title = textOf(row, "name");
        card.initial = firstLetter(card.title);
        card.subtitle = AppStrings::text(textOf(row, "event_label"));
        card.detail = AppStrings::text(textOf(row, "level_label"));
        pictureCard(card, row);
    } else {
        card.title = textOf(row, "label");
        card.initial = firstLetter(card.title);
        const QString status = textOf(row, "status");
        // The last branch takes every other value, a missing status included, so an unknown status
        // reads as not sent instead of leaving the line blank.
        card.subtitle = status == "approved"   ? t("Vérifié")
                        : status == "rejected" ? t("Refusé")
                        : status == "pending"  ? t("En cours d’examen")
                                               : t("Non envoyé");
        const json& files = qvoMember(row, "attachments");
        if (files.is_array() && !files.empty()) {
            card.detail = t("Documents") + labelColon() + QString::number(files.size());
        }
        card.marked = status == "rejected";
    }
    return card;
}

// Fills the card's picture, and for reviews its media strip, with functions that run later, at
// paint time. They therefore hold copies and guarded pointers, never references to the row. No
// image is requested here.
void QvoCommunityScreen::pictureCard(QvoCommunityCard& card, const json& row) const {
    const std::string k = kind();
    QvoReviewImage::Parameters parameters;
    parameters.size = QSize(kPicture, kPicture);
    parameters.fit = QvoReviewImage::Fit::cover;
    parameters.thumbnail = true;
    if (k == "reviews") {
        const json& product = qvoMember(row, "product");
        const json& key = qvoMember(product, "thumbnail_key");
        const json& cover = qvoMember(product, "thumbnail");
        const std::string link = cover.is_string() ? cover.get<std::string>() : std::string();
        // The same link serves as full picture and as thumbnail, as the row gives only one cover.
        // A key or link that is not a string becomes empty text, so the parameters keep the same
        // shape.
        parameters.media = {{"cache_key", key.is_string() ? key : json("")}, {"url", link}, {"thumbnail", link}};
        parameters.fallback = AppIcon::inbox;
        // With the cache the cover comes from it; without, from the link through the screen's own downloader.
        parameters.cache = _reviewsCache;
        const json& id = qvoMember(row, "id");
        // 0 stands for a review without a usable id; the picture and the strip both receive this
        // value.
        parameters.reviewId = id.is_number_integer() ? id.get<std::int64_t>() : 0;
        const json& media = qvoMember(row, "media");
        // The strip is set only when there is something to draw; a review without media keeps an
        // empty function.
        if (media.is_array() && !media.empty()) {
            QPointer<QvoReviewImages> images(_images);
            QPointer<ReviewsCache> cache = _reviewsCache;
            const std::int64_t reviewId = parameters.reviewId;
            // media is a reference into the row, but capturing it by value copies the JSON, so the
            // strip can still be painted after the row has been replaced. The pointer to the
            // images is tested at each paint because the function may outlive them.
            card.strip = [images, cache, reviewId, media](QPainter& painter, const QRect& area, bool rtl) {
                if (images) {
                    QvoReviewMedia::paintStrip(painter, area, media, *images, cache, reviewId, rtl);
                }
            };
        }
    } else {
        const json& link = qvoMember(row, k == "badges" ? "logo_url" : "avatar");
        // Badges and followers without a link leave card.picture unset, so the card keeps only its
        // initial. Reviews take the other branch and always get a picture, with the inbox icon as
        // fallback.
        if (!link.is_string() || link.get<std::string>().empty()) {
            return;
        }
        parameters.media = {{"url", link}, {"thumbnail", link}};
        parameters.fallback = k == "badges" ? AppIcon::check : AppIcon::person;
    }
    QPointer<QvoReviewImages> images(_images);
    // The image is looked up again at every paint with the same parameters, so a card needs no
    // rebuild to draw whatever the image object holds by then.
    card.picture = [images, parameters](QPainter& painter, const QRect& box) {
        if (images) {
            images->image(parameters).paint(painter, box);
        }
    };
}

// openReview() passes these on when it creates a dialog, so they have to be set before a review is
// opened.
void QvoCommunityScreen::setMediaServices(QvoReviewMediaServices services) {
    _mediaServices = std::move(services);
}

// The review comes by value because the coroutine frame must own it: the caller, cardClicked(),
// drops its result and returns while the dialog is still open.
QCoro::Task<> QvoCommunityScreen::openReview(json review) {
    if (_closed) {
        co_return;
    }
    // The seam is kept alive by this frame: the dialog may finish while the screen is being destroyed.
    std::shared_ptr<QvoCommunityDialogs> dialogs = _dialogs;
    // A guarded pointer, since the dialog is a child of the screen and may be destroyed with it
    // during the wait. After the wait only the pointer is consulted, and no member of the screen
    // is touched.
    QPointer<QvoReviewDialog> dialog =
        new QvoReviewDialog(_controller, std::move(review), _reviewsCache, _media, _mediaServices, this);
    co_await _lifetime.wait(dialogs->review(dialog));
    if (dialog) {
        // Deferred deletion, because this code may resume from within the dialog's own signal,
        // where deleting it at once would pull it from under its running code.
        dialog->deleteLater();
    }
}

// Shows one badge dialog at a time: a second click closes the first one before the new one opens.
void QvoCommunityScreen::openBadge(const json& badge) {
    if (_closed) {
        return;
    }
    if (_badgeDialog) {
        _badgeDialog->close();
    }
    auto* dialog = new QvoBadgeDialog(badge, _media, SystemClock::shared(), this);
    // Closing is what frees the dialog, so the close() above is enough to dispose of an earlier
    // one. open() returns at once, which is why nothing here waits for a result.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _badgeDialog = dialog;
    dialog->open();
}

// Receives the row and the button number from the delegate and sends them to the action of the
// current kind. Combinations not named here, such as any click on the history or the
// notifications, do nothing.
void QvoCommunityScreen::cardClicked(int row, int button) {
    // The row number is checked against the rows of the moment, as the list may have been refilled
    // with fewer rows.
    if (row < 0 || row >= static_cast<int>(_model->rows().size())) {
        return;
    }
    // A copy, not a reference: the actions below can lead to a rebuild that replaces the model's
    // rows while the item is still in use.
    const json item = _model->rows()[static_cast<std::size_t>(row)];
    const std::string k = kind();
    // The media strip acts like the first button, so clicking a thumbnail opens the review it
    // belongs to.
    if (k == "reviews" && (button == 0 || button == QvoCommunityCardDelegate::kStrip)) {
        (void)openReview(item);
    } else if (k == "reviews" && button == 1 && reportable(item)) {
        (void)report(item);
    } else if (k == "badges") {
        openBadge(item);
    } else if (k == "followers" && qvoMember(item, "id").is_number_integer()) {
        const std::int64_t id = qvoMember(item, "id").get<std::int64_t>();
        // Button 0 proposes a product to this one follower; a click anywhere else on the card
        // switches its selection on or off.
        if (button == 0) {
            (void)suggest(false, id);
        } else {
            toggleFollower(id);
        }
    }
}

// Creates the widgets once, and leaves nearly all texts and visibility to rebuild(), which must
// only run afterwards since it uses most of these pointers untested. What exists depends on
// _feature, fixed here, while what is shown depends on kind(), which changes with the review view.
// The order of the addWidget() calls is the order on screen.
void QvoCommunityScreen::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    // The gate sits beside _content and not inside it, so it stays visible when rebuild() hides
    // the whole content.
    _gate = new QvoNotice(QString(), this);
    _gate->setObjectName(QStringLiteral("qvo-community-gate"));
    column->addWidget(_gate);
    _content = new QWidget(this);
    column->addWidget(_content, 1);
    auto* layout = new QVBoxLayout(_content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    _title = new QLabel(_content);
    _title->setObjectName(QStringLiteral("qvo-community-title"));
    _title->setTextFormat(Qt::PlainText);
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    header->addWidget(_title, 1);
    _refresh = new QToolButton(_content);
    _refresh->setObjectName(QStringLiteral("qvo-community-refresh"));
    _refresh->setIcon(appIcon(AppIcon::update, currentTheme().primary));
    connect(_refresh, &QToolButton::clicked, this, [this] { startLoad(true, true); });
    header->addWidget(_refresh);
    layout->addLayout(header);
    _serverNotice = new QvoNotice(QString(), _content);
    _serverNotice->setObjectName(QStringLiteral("qvo-community-server"));
    layout->addWidget(_serverNotice);
    _spinner = new QLabel(_content);
    _spinner->setObjectName(QStringLiteral("qvo-community-spinner"));
    _spinner->setAlignment(Qt::AlignCenter);
    layout->addWidget(_spinner, 1);
    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-community-loading"));
    // An empty range makes Qt draw a moving busy bar, as the load has no measurable progress.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _errorNotice = new QvoNotice(QString(), _content);
    _errorNotice->setObjectName(QStringLiteral("qvo-community-error"));
    layout->addWidget(_errorNotice);
    _retry = new QPushButton(_content);
    _retry->setObjectName(QStringLiteral("qvo-community-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { startLoad(false, true); });
    layout->addWidget(_retry, 0, Qt::AlignLeft);
    _messageNotice = new QvoNotice(QString(), _content);
    _messageNotice->setObjectName(QStringLiteral("qvo-community-message"));
    layout->addWidget(_messageNotice);
    _pendingErrorNotice = new QvoNotice(QString(), _content);
    _pendingErrorNotice->setObjectName(QStringLiteral("qvo-community-pending-error"));
    layout->addWidget(_pendingErrorNotice);
    // The %1 in these object names is filled in for each operation, so several pending requests
    // can be told apart. Both buttons come back through the one callback, with dismiss telling
    // them apart.
    _pendingCard = new QvoPendingCard(
        {.card = QStringLiteral("qvo-community-pending"),
         .detail = QStringLiteral("qvo-community-pending-created-%1"),
         .check = QStringLiteral("qvo-community-verify-%1"),
         .verified = QStringLiteral("qvo-community-dismiss-%1")},
        {.headline = [](const json&) { return t("Demande à vérifier"); },
         .detail =
             [](const json& operation) {
                 return textOf(operation, "created_at");
             }},
        [this](const json& operation, bool dismiss) { (void)resume(operation, dismiss); }, _content);
    layout->addWidget(_pendingCard);
    _tools = new QWidget(_content);
    // Two rows: the views and the bulk action, then the search and the filters, which share the width; in one
    // row they asked for more than a 1 024-pixel window has and were drawn over each other.
    auto* toolRows = new QVBoxLayout(_tools);
    toolRows->setContentsMargins(0, 0, 0, 0);
    auto* tools = new QHBoxLayout();
    auto* filters = new QHBoxLayout();
    toolRows->addLayout(tools);
    toolRows->addLayout(filters);
    if (_feature == "reviews") {
        // rebuild() labels and checks these chips by position, so this order must stay the same as
        // in its viewLabels and viewKeys arrays.
        for (const char* key : {"reviews", "reviews-history", "reviews-notifications"}) {
            auto* chip = new QPushButton(_tools);
            chip->setObjectName(QStringLiteral("qvo-community-view-") + QString::fromLatin1(key));
            chip->setCheckable(true);
            // Copied into a string of its own, because the lambda runs long after the loop has
            // ended.
            const std::string view = key;
            connect(chip, &QPushButton::clicked, this, [this, view] { setReviewKind(view); });
            tools->addWidget(chip);
            _views.push_back(chip);
        }
    }
    if (_feature == "reviews" || _feature == "followers") {
        _searchField = new QLineEdit(_tools);
        _searchField->setObjectName(QStringLiteral("qvo-community-search"));
        _searchField->setMaxLength(120);
        _searchField->setMinimumWidth(200);
        _searchField->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
        connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Text equal to the current search is ignored, so writing the stored search back into
            // the field does not start another one.
            if (text != _search) {
                typeSearch(text);
            }
        });
        filters->addWidget(_searchField, 1);
    }
    if (_feature == "reviews") {
        _ratingBox = new QComboBox(_tools);
        _ratingBox->setObjectName(QStringLiteral("qvo-community-rating"));
        _ratingBox->setMinimumWidth(150);
        _ratingBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // Six entries whose index equals their data: 0 means all ratings and 1 to 5 a number of
        // stars. Picking the fifth entry, index 4, sends "4" to setRating(). The texts are empty
        // here because rebuild() writes them in the current language.
        for (int stars = 0; stars <= 5; ++stars) {
            _ratingBox->addItem(QString(), QString::number(stars));
        }
        // activated is emitted only when the user picks an entry, so filling the box or changing
        // its index from code does not trigger a load.
        connect(_ratingBox, &QComboBox::activated, this,
                [this](int index) { setRating(_ratingBox->itemData(index).toString().toStdString()); });
        filters->addWidget(_ratingBox);
        _reportBox = new QComboBox(_tools);
        _reportBox->setObjectName(QStringLiteral("qvo-community-report-status"));
        _reportBox->setMinimumWidth(150);
        _reportBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // The first entry carries no value and means no filter. rebuild() names the entries by
        // index 0, 1 and 2, so a new value has to be added in both places; the same holds for the
        // box below.
        for (const char* value : {"", "reported", "not_reported"}) {
            _reportBox->addItem(QString(), QString::fromLatin1(value));
        }
        connect(_reportBox, &QComboBox::activated, this,
                [this](int index) { setReportStatus(_reportBox->itemData(index).toString().toStdString()); });
        filters->addWidget(_reportBox);
        _seenBox = new QComboBox(_tools);
        _seenBox->setObjectName(QStringLiteral("qvo-community-seen-status"));
        _seenBox->setMinimumWidth(150);
        _seenBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        for (const char* value : {"", "new", "seen"}) {
            _seenBox->addItem(QString(), QString::fromLatin1(value));
        }
        connect(_seenBox, &QComboBox::activated, this,
                [this](int index) { setSeenStatus(_seenBox->itemData(index).toString().toStdString()); });
        filters->addWidget(_seenBox);
        _bulk = new QPushButton(_tools);
        _bulk->setObjectName(QStringLiteral("qvo-community-bulk"));
        // One button serves two views, so the view is read at click time and not when the button
        // is made.
        connect(_bulk, &QPushButton::clicked, this, [this] {
            if (_reviewKind == "reviews-notifications") {
                (void)markNotificationsRead();
            } else {
                (void)markSeen();
            }
        });
        tools->addStretch(1);
        tools->addWidget(_bulk);
    } else {
        tools->addStretch(1);
    }
    // Without a search field nothing else would take up the width of the second row.
    if (_feature != "reviews" && _feature != "followers") {
        filters->addStretch(1);
    }
    layout->addWidget(_tools);
    // Verification shows this editor in place of the list: the list is still created below, but
    // rebuild() gives it no rows there.
    if (_feature == "verification") {
        _verificationEditor = new QvoVerificationEditor(*this, _content);
        layout->addWidget(_verificationEditor, 1);
    }
    if (_feature == "followers") {
        _followersArea = new QvoFollowersArea(*this, _content);
        layout->addWidget(_followersArea);
    }
    _viewNotice = new QvoNotice(QString(), _content);
    _viewNotice->setObjectName(QStringLiteral("qvo-community-view-notice"));
    layout->addWidget(_viewNotice);
    _areaNotice = new QvoNotice(QString(), _content);
    _areaNotice->setObjectName(QStringLiteral("qvo-community-area-notice"));
    layout->addWidget(_areaNotice);
    // The model keeps only the raw rows and asks cardOf() for their look. It is a child of the
    // screen, so the captured pointer does not outlive its owner.
    _model = new QvoCommunityListModel([this](const json& row) { return cardOf(row); }, this);
    auto* delegate = new QvoCommunityCardDelegate(this);
    _list = new QListView(_content);
    _list->setObjectName(QStringLiteral("qvo-community-list"));
    _list->setModel(_model);
    _list->setItemDelegate(delegate);
    // Qt then measures one row and uses that size for all, which requires equal heights. rebuild()
    // keeps to this by setting one card height for the whole list.
    _list->setUniformItemSizes(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setFrameShape(QFrame::NoFrame);
    // Only the selectable text opens an editor, and only through a press on it.
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    delegate->attach(_list);
    connect(delegate, &QvoCommunityCardDelegate::clicked, this, &QvoCommunityScreen::cardClicked);
    layout->addWidget(_list, 1);
    _pager = new QWidget(_content);
    auto* pager = new QHBoxLayout(_pager);
    pager->setContentsMargins(0, 0, 0, 0);
    pager->addStretch(1);
    _previous = new QPushButton(_pager);
    _previous->setObjectName(QStringLiteral("qvo-community-previous"));
    connect(_previous, &QPushButton::clicked, this, &QvoCommunityScreen::previousPage);
    _pageNumber = new QLabel(_pager);
    _pageNumber->setObjectName(QStringLiteral("qvo-community-page"));
    _next = new QPushButton(_pager);
    _next->setObjectName(QStringLiteral("qvo-community-next"));
    connect(_next, &QPushButton::clicked, this, &QvoCommunityScreen::nextPage);
    pager->addWidget(_previous);
    pager->addWidget(_pageNumber);
    pager->addWidget(_next);
    layout->addWidget(_pager);
    // Placed after the pager, so the campaigns come below the pages of followers.
    if (_feature == "followers") {
        _campaignList = new QvoCampaignList(*this, _content);
        layout->addWidget(_campaignList);
    }
}

// The card is shown only while requests are pending, and its actions are enabled only when the
// screen is idle and the server answers. rebuild() leaves it out of the parts hidden during a
// first load, so a request to verify stays visible even then.
void QvoCommunityScreen::rebuildPending() {
    _pendingCard->setVisible(!_pending.empty());
    _pendingCard->setOperations(_pending, !_busy && _controller.serverOk(),
                                {.check = t("Vérifier le résultat"), .verified = t("Fermer après vérification")});
}

// Brings every widget in line with the screen's state. It reads the state and starts no load, so
// it can be called after any change and as often as needed. The order matters in places: broad
// visibility is set first and narrowed further down.
void QvoCommunityScreen::rebuild() {
    if (_closed) {
        return;
    }
    std::optional<QString> gate;
    // Permission is tested before support, so a user without the right is not told to update a
    // server they could not use anyway.
    if (!allowed()) {
        gate = QString::fromUtf8(TLR_TR("Autorisation de gestion de la boutique requise."));
    } else if (!supported()) {
        gate = QString::fromUtf8(TLR_TR("Mettez à jour le serveur local et le logiciel pour accéder à ces rubriques."));
    }
    // This notice and the server notice get the untranslated text and are translated again by
    // changeEvent(). The notices below get text marked as translated, which is simply set anew on
    // each rebuild.
    _gate->setText(gate.value_or(QString()));
    _gate->setVisible(gate.has_value());
    _content->setVisible(!gate);
    // Behind the gate the content is hidden, so its widgets may keep old values until a rebuild
    // passes this point.
    if (gate) {
        return;
    }
    const std::string k = kind();
    _title->setText(_feature == "verification" ? t("Vérifications")
                    : _feature == "badges"     ? t("Badges")
                    : _feature == "followers"  ? t("Abonnés")
                                               : t("Commentaires"));
    _refresh->setToolTip(t("Actualiser"));
    _refresh->setEnabled(!_loading && !_busy && _controller.serverOk());
    const bool serverOk = _controller.serverOk();
    _serverNotice->setText(serverOk ? QString()
                                    : QString::fromUtf8(TLR_TR("Serveur local inaccessible. Reconnectez-vous pour "
                                                               "continuer.")));
    _serverNotice->setVisible(!serverOk);
    // True only for a load with nothing yet to show. A reload with data on hand keeps the list in
    // place and shows the thin bar instead, or no bar at all when the load is silent.
    const bool waiting = _loading && !_data;
    _spinner->setText(t("Chargement…"));
    _spinner->setVisible(waiting);
    // A first pass that hides everything while waiting. Otherwise it shows every part, including
    // an empty error notice, so each of them needs its own setVisible() below.
    for (QWidget* part : std::initializer_list<QWidget*>{_errorNotice, _retry, _messageNotice, _pendingErrorNotice,
                                                         _tools, _areaNotice, _list, _pager}) {
        part->setVisible(!waiting);
    }
    _progress->setVisible(_loading && !_silent && !waiting);
    _errorNotice->setText(_error.value_or(QString()), QvoNotice::Text::translated);
    _errorNotice->setVisible(!waiting && _error.has_value());
    _retry->setText(t("Réessayer"));
    _retry->setVisible(!waiting && _error.has_value());
    _retry->setEnabled(!_loading);
    _messageNotice->setText(_message.value_or(QString()), QvoNotice::Text::translated);
    _messageNotice->setVisible(!waiting && _message.has_value());
    _pendingErrorNotice->setText(_pendingError.value_or(QString()), QvoNotice::Text::translated);
    _pendingErrorNotice->setVisible(!waiting && _pendingError.has_value());
    rebuildPending();
    // After an error the rows are hidden even if older data is still held, so the error never
    // stands beside results that might pass for fresh.
    const bool shown = _data.has_value() && !_error && !waiting;
    // The review tools stay after a failed load, so the user can still switch views or change a
    // filter to get out of it.
    _tools->setVisible(shown || (!waiting && _feature == "reviews"));
    static const char* viewLabels[] = {TLR_TR("Avis produits"), TLR_TR("Historique des signalements"),
                                       TLR_TR("Notifications")};
    static const char* viewKeys[] = {"reviews", "reviews-history", "reviews-notifications"};
    for (std::size_t i = 0; i < _views.size(); ++i) {
        _views[i]->setText(AppStrings::text(QString::fromUtf8(viewLabels[i])));
        _views[i]->setChecked(_reviewKind == viewKeys[i]);
    }
    if (_searchField != nullptr) {
        _searchField->setPlaceholderText(_feature == "followers" ? t("Rechercher un abonné") : t("Rechercher un avis"));
        _searchField->setVisible(k == "reviews" || k == "followers");
    }
    // The three filter boxes are created together, so testing one pointer covers them all.
    if (_ratingBox != nullptr) {
        _ratingBox->setItemText(0, t("Toutes les notes"));
        for (int stars = 1; stars <= 5; ++stars) {
            _ratingBox->setItemText(stars, QString::number(stars) + QStringLiteral(" / 5"));
        }
        _ratingBox->setVisible(k == "reviews");
        _ratingBox->setEnabled(!_loading);
        _reportBox->setItemText(0, t("Tous"));
        _reportBox->setItemText(1, t("Signalés"));
        _reportBox->setItemText(2, t("Non signalés"));
        _seenBox->setItemText(0, t("Tous"));
        _seenBox->setItemText(1, t("Nouveaux"));
        _seenBox->setItemText(2, t("Vus"));
        _ratingBox->setToolTip(t("Note"));
        _reportBox->setToolTip(t("Signalement"));
        _seenBox->setToolTip(t("Lecture"));
        for (QComboBox* box : {_ratingBox, _reportBox, _seenBox}) {
            box->setAccessibleName(box->toolTip());
        }
        for (QComboBox* box : {_reportBox, _seenBox}) {
            box->setVisible(k == "reviews");
            box->setEnabled(!_loading);
        }
    }
    std::vector<json> rows;
    if (shown) {
        // The verification area is its editor, not a list.
        rows = k == "verification" ? std::vector<json>() : rowsOf(*_data);
    }
    if (_bulk != nullptr) {
        _bulk->setText(_reviewKind == "reviews-notifications" ? t("Marquer les notifications affichées comme lues")
                                                              : t("Marquer les avis affichés comme vus"));
        _bulk->setVisible(k == "reviews" || k == "reviews-notifications");
        const json items = itemsOf(_data);
        const json ids = k == "reviews-notifications" ? qvoUnreadNotificationIds(items) : qvoSeenReviewIds(items);
        // The ids come from the rows on display, so the button acts on what is shown and is
        // disabled when nothing there is left to mark.
        _bulk->setEnabled(shown && write() && !ids.empty());
    }
    // The two short lists say how far back they go.
    std::optional<QString> viewNotice;
    if (shown && k == "reviews-history") {
        viewNotice = t("50 derniers événements de votre boutique.");
    } else if (shown && k == "reviews-notifications") {
        viewNotice = t("25 dernières notifications de votre boutique.");
    }
    _viewNotice->setText(viewNotice.value_or(QString()), QvoNotice::Text::translated);
    _viewNotice->setVisible(viewNotice.has_value());
    std::optional<QString> areaNotice;
    // Read before the rows are moved into the model further down; after the move this test would
    // no longer mean anything.
    if (shown && rows.empty()) {
        if (k == "badges") {
            // Only an explicit false blames the platform. If the summary or the flag is missing,
            // the list is treated as simply having no badges.
            areaNotice = qvoMember(qvoMember(*_data, "summary"), "module_available") == false
                             ? t("Le module de badges est indisponible sur la plateforme.")
                             : t("Aucun badge obtenu pour le moment.");
        } else if (k == "followers") {
            areaNotice = t("Aucun abonné pour ce filtre.");
        } else if (k == "reviews") {
            areaNotice = t("Aucun avis pour ce filtre.");
        } else if (k == "reviews-history") {
            areaNotice = t("Aucun événement pour le moment.");
        } else if (k == "reviews-notifications") {
            // Verification always arrives here with no rows, because its editor replaces the list,
            // so it must be kept out of the general "no result" text.
            areaNotice = t("Aucune notification.");
        } else if (k != "verification") {
            areaNotice = t("Aucun résultat.");
        }
    }
    _areaNotice->setText(areaNotice.value_or(QString()), QvoNotice::Text::translated);
    _areaNotice->setVisible(areaNotice.has_value());
    // One height for the whole list, larger for reviews because their cards also carry a text and
    // a media strip.
    _model->setCardHeight(k == "reviews" ? kReviewCardHeight : kCardHeight);
    _model->setRows(std::move(rows));
    // cardOf() reads write(), which is not part of the rows, so a change of access alone would
    // leave the old buttons on screen.
    if (_cardsWritable != write()) {
        // The same rows, but their buttons are drawn enabled or not.
        _cardsWritable = write();
        _model->repaint();
    }
    // The count is asked from the model, as the local rows were moved away.
    _list->setVisible(shown && _model->rowCount() > 0);
    // Only reviews and followers are paged; the history and the notifications are short fixed
    // lists, as their notices say.
    const bool paged = shown && (k == "reviews" || k == "followers");
    _pager->setVisible(paged);
    _previous->setText(t("Précédent"));
    _next->setText(t("Suivant"));
    _previous->setEnabled(qvoPreviousPageEnabled(_page, _loading));
    // Without data a null JSON value is passed, so the rule for the next page decides that case
    // too.
    _next->setEnabled(qvoNextPageEnabled(_page, _loading, _data.value_or(json())));
    _pageNumber->setText(QString::number(_page));
    if (_verificationEditor != nullptr) {
        _verificationEditor->setVisible(shown);
        // Refreshed even when hidden, so the editor is up to date by the time it is shown.
        _verificationEditor->refresh();
    }
    if (_followersArea != nullptr) {
        _followersArea->setVisible(shown);
        _followersArea->refresh();
    }
    if (_campaignList != nullptr) {
        _campaignList->refresh();
    }
}

// On a language change the card texts are translated anew by cardOf() although the rows are the
// same, hence the explicit repaint. rebuild() then rewrites the remaining texts.
void QvoCommunityScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        _gate->retranslate();
        _serverNotice->retranslate();
        _model->repaint();
        rebuild();
    }
}

} // namespace tlr

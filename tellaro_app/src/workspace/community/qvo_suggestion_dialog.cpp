/*
 * Lets the user search a paged product list, pick one product, add a short message and confirm,
 * leaving the choice in _result. Typing, paging and the constructor all lead to load, which
 * fetches one page and keeps it in _products; choose copies a row into _product. redraw derives
 * the widgets from these members, so a method changes state first and calls it afterwards. submit
 * asks for confirmation before it stores the result, while cancel leaves none. Both go through
 * closeDown, which stops pending work, and _generation keeps a late answer from replacing a newer
 * one.
 */
#include "tellaro_app/workspace/community/qvo_suggestion_dialog.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/community/qvo_limited_text.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/workspace_url.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Read by nextPage and by redraw, so the button is disabled at the same page at which the step is
// refused.
constexpr int kMaxPage = 100;
constexpr int kMessageLimit = 600;

QString textOf(const nlohmann::json& object, const char* key) {
    const auto& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Page 2 with the search " lampe " asks for page 2 and the search "lampe", since outer spaces are
// trimmed off.
QString productsPath(int page, const QString& search) {
    // The search goes even when empty.
    return _url("follower-products", {{"page", std::to_string(page)}, {"search", search.trimmed().toStdString()}});
}

[[noreturn]] void noClient() {
    throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
}

// No page yet and a page whose items member is not an array both give an empty list, so redraw can
// call this before the first answer.
std::vector<nlohmann::json> itemsOf(const std::optional<nlohmann::json>& page) {
    std::vector<nlohmann::json> rows;
    if (page) {
        const auto& items = qvoMember(*page, "items");
        if (items.is_array()) {
            rows.assign(items.begin(), items.end());
        }
    }
    return rows;
}

bool hasMore(const std::optional<nlohmann::json>& page) {
    // The comparison is with a JSON boolean, so a number 1 or the text "true" counts as no further
    // page.
    return page && qvoMember(qvoMember(*page, "pagination"), "has_more") == true;
}

// Builds four lines: heading, product title, audience and message. With all set, recipients is
// ignored; otherwise a value of 12 appears after the label and colon. An empty message leaves the
// last line blank.
QString confirmText(bool all, int recipients, const nlohmann::json& product, const QString& message) {
    const QString audience = all ? t("Tous les abonnés de la boutique, sans tenir compte des filtres.")
                                 : t("Abonnés sélectionnés") + labelColon() + QString::number(recipients);
    return t("Confirmer la proposition de produit") + QLatin1Char('\n') + textOf(product, "title") + QLatin1Char('\n') +
           audience + QLatin1Char('\n') + message;
}

// The product's 42 px picture, centred in the card's picture box: the thumbnail when its link is one the
// community may load, else a box icon.
std::function<void(QPainter&, const QRect&)> productPicture(QPointer<QvoReviewImages> images, const QString& link) {
    // Worked out once when the card is built, not at each paint.
    const bool loadable = !link.isEmpty() && qvoCommunityUrl(link.toStdString());
    return [images, link, loadable](QPainter& painter, const QRect& box) {
        QRect square(0, 0, QvoSuggestionDialog::kThumbnail, QvoSuggestionDialog::kThumbnail);
        square.moveCenter(box.center());
        // The painter function can be kept longer than the image store, so the QPointer is tested
        // at each call and the icon stands in when the store is gone.
        if (!loadable || !images) {
            appIcon(AppIcon::inbox, currentTheme().onSurfaceVariant, QvoSuggestionDialog::kThumbnail)
                .paint(&painter, square);
            return;
        }
        QvoReviewImage::Parameters parameters;
        parameters.media = {{"url", link.toStdString()}, {"thumbnail", link.toStdString()}};
        parameters.thumbnail = true;
        parameters.size = square.size();
        parameters.fit = QvoReviewImage::Fit::cover;
        parameters.fallback = AppIcon::inbox;
        images->image(parameters).paint(painter, square);
    };
}

// The id is passed on as JSON, so a number stays a number and a string stays a string.
nlohmann::json suggestionResult(const nlohmann::json& product, const QString& message) {
    return {{"product_id", qvoMember(product, "id")}, {"message", message.toStdString()}};
}

} // namespace

QvoSuggestionDialog::QvoSuggestionDialog(QPointer<StoreController> controller, bool all, int recipients,
                                         std::shared_ptr<TimerService> timers, Confirm confirm, QWidget* parent)
    : QDialog(parent), _controller(std::move(controller)), _all(all), _recipients(recipients),
      _timers(std::move(timers)), _confirm(std::move(confirm)) {
    setObjectName(QStringLiteral("qvo-suggestion-dialog"));
    setModal(true);
    // Hiding the button goes with reject, which ignores a close request until _closing is set.
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setFixedWidth(640);
    auto* layout = new QVBoxLayout(this);
    _title = new QLabel(this);
    _title->setTextFormat(Qt::PlainText);
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    layout->addWidget(_title);
    _audience = new QvoNotice(QString(), this);
    _audience->setObjectName(QStringLiteral("qvo-suggestion-audience"));
    layout->addWidget(_audience);
    _searchField = new QLineEdit(this);
    _searchField->setObjectName(QStringLiteral("qvo-follower-product-search"));
    _searchField->setMaxLength(120);
    _searchField->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    // textEdited fires for the user's typing but not for setText, so the setText call inside
    // typeSearch does not start the search again.
    connect(_searchField, &QLineEdit::textEdited, this, &QvoSuggestionDialog::typeSearch);
    layout->addWidget(_searchField);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("qvo-suggestion-loading"));
    // An empty range makes QProgressBar show a moving busy bar, as the length of a load is not
    // known.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _errorNotice = new QvoNotice(QString(), this);
    _errorNotice->setObjectName(QStringLiteral("qvo-suggestion-error"));
    layout->addWidget(_errorNotice);
    // The image store loads through _media, and the card function below passes _images on, so both
    // are made before the model.
    _media = new QvoCommunityMedia(SystemClock::shared(), this);
    _images = new QvoReviewImages(_media, SystemClock::shared(), this);
    _model = new QvoCommunityListModel(
        [this](const nlohmann::json& row) {
            QvoCommunityCard card;
            card.title = textOf(row, "title");
            const QString trimmed = card.title.trimmed();
            card.initial = trimmed.isEmpty() ? QString() : trimmed.left(1);
            card.subtitle = qvoPlain(qvoMember(row, "price_text"));
            card.picture = productPicture(_images, textOf(row, "thumbnail"));
            // The mark is found by comparing ids, not row numbers, so the chosen product is marked
            // again when the user pages away and back.
            card.marked = _product && qvoMember(row, "id") == qvoMember(*_product, "id");
            if (card.marked) {
                card.detail = QStringLiteral("✓");
            }
            return card;
        },
        this);
    auto* delegate = new QvoCommunityCardDelegate(this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("qvo-suggestion-products"));
    _list->setModel(_model);
    _list->setItemDelegate(delegate);
    _list->setUniformItemSizes(true);
    _list->setFixedHeight(250);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Qt's own selection is off because the choice lives in _product and is shown by the card's
    // mark.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    connect(delegate, &QvoCommunityCardDelegate::clicked, this, [this](int row, int) { choose(row); });
    // The viewport is the context object, so the connection ends with it and no repaint is asked
    // of a deleted widget.
    connect(_images, &QvoReviewImages::changed, _list->viewport(), [this] { _list->viewport()->update(); });
    layout->addWidget(_list);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("qvo-suggestion-empty"));
    _empty->setTextFormat(Qt::PlainText);
    layout->addWidget(_empty);
    auto* pager = new QHBoxLayout();
    pager->addStretch(1);
    _previous = new QPushButton(this);
    _previous->setObjectName(QStringLiteral("qvo-suggestion-previous"));
    connect(_previous, &QPushButton::clicked, this, &QvoSuggestionDialog::previousPage);
    _pageLabel = new QLabel(this);
    _pageLabel->setObjectName(QStringLiteral("qvo-suggestion-page"));
    _next = new QPushButton(this);
    _next->setObjectName(QStringLiteral("qvo-suggestion-next"));
    connect(_next, &QPushButton::clicked, this, &QvoSuggestionDialog::nextPage);
    pager->addWidget(_previous);
    pager->addWidget(_pageLabel);
    pager->addWidget(_next);
    layout->addLayout(pager);
    _chosen = new QLabel(this);
    _chosen->setObjectName(QStringLiteral("qvo-suggestion-chosen"));
    _chosen->setTextFormat(Qt::PlainText);
    layout->addWidget(_chosen);
    _noteLabel = new QLabel(this);
    layout->addWidget(_noteLabel);
    _note = new QvoLimitedTextEdit(kMessageLimit, this);
    _note->setObjectName(QStringLiteral("qvo-suggestion-message"));
    const int line = _note->fontMetrics().lineSpacing();
    // The field is at least two and at most four text lines high, plus 12 pixels: with a line
    // spacing of 16 that is 44 to 76.
    _note->setMinimumHeight(2 * line + 12);
    _note->setMaximumHeight(4 * line + 12);
    layout->addWidget(_note);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(QStringLiteral("qvo-suggestion-cancel"));
    connect(_cancel, &QPushButton::clicked, this, &QvoSuggestionDialog::cancel);
    _send = new QPushButton(this);
    _send->setObjectName(QStringLiteral("qvo-suggestion-send"));
    connect(_send, &QPushButton::clicked, this, [this] { (void)submit(); });
    buttons->addWidget(_cancel);
    buttons->addWidget(_send);
    layout->addLayout(buttons);
    // Needs every widget above to exist, as it writes to them without null tests.
    redraw();
    (void)load();
}

QvoSuggestionDialog::~QvoSuggestionDialog() {
    closeDown();
}

// Runs once, whether from cancel, submit or the destructor. Ending the lifetime and raising
// _generation both keep a running load from writing its answer, and dropping the timer keeps a
// waiting search from starting one. It also empties the message field, so the text must be read
// before this call.
void QvoSuggestionDialog::closeDown() {
    if (_closed) {
        return;
    }
    _lifetime.end();
    _closed = true;
    ++_generation;
    _searchTimer.reset();
    _search.clear();
    if (_note != nullptr) {
        _note->load(QString());
    }
}

void QvoSuggestionDialog::reject() {
    // Escape and the window's close button do nothing: only "Annuler" closes without a choice.
    if (_closing) {
        QDialog::reject();
    }
}

// Calls the base class directly, since this class's reject does nothing while _closing is false.
// Clearing _result tells the caller that nothing was chosen.
void QvoSuggestionDialog::cancel() {
    _result.reset();
    closeDown();
    _closing = true;
    QDialog::reject();
}

void QvoSuggestionDialog::typeSearch(const QString& text) {
    if (_closed) {
        return;
    }
    // The text is already equal when the call comes from the field itself; this brings the field
    // into line when the method is called with some other text.
    if (_searchField->text() != text) {
        _searchField->setText(text);
    }
    _search = text;
    // The new timer takes the place of the one held before, so the request waits for a pause of
    // 400 ms in the typing.
    _searchTimer = _timers->start(std::chrono::milliseconds(400), [this] {
        // A new search can have fewer pages than the old one, so it starts again at the first.
        _page = 1;
        (void)load();
    });
}

// The row number is checked against the current rows because the list may have been replaced by a
// shorter page. The product is stored as a copy, so it stays chosen when another page is loaded.
void QvoSuggestionDialog::choose(int row) {
    const auto rows = _model->rows();
    if (_closed || row < 0 || row >= static_cast<int>(rows.size())) {
        return;
    }
    _product = rows[static_cast<std::size_t>(row)];
    _model->repaint();
    redraw();
}

// The tests repeat the conditions of the button in redraw, so a direct call cannot go past the
// last page or start a second step during a load. _page changes first because load reads it.
void QvoSuggestionDialog::nextPage() {
    if (_closed || _loading || _page >= kMaxPage || !hasMore(_products)) {
        return;
    }
    ++_page;
    (void)load();
}

void QvoSuggestionDialog::previousPage() {
    if (_closed || _loading || _page <= 1) {
        return;
    }
    --_page;
    (void)load();
}

// Fetches the page named by _page and _search. Unlike the paging methods it may start while
// another load is running, as a new search does; the older one then finds its generation out of
// date and drops its answer.
QCoro::Task<> QvoSuggestionDialog::load() {
    QPointer<QvoSuggestionDialog> self(this);
    if (_closed) {
        co_return;
    }
    const int generation = ++_generation;
    _loading = true;
    _error.reset();
    redraw();
    std::exception_ptr failure;
    std::optional<nlohmann::json> page;
    try {
        StoreClient* client = _controller ? _controller->client() : nullptr;
        if (client == nullptr) {
            // Thrown inside the try block, so a lost connection reaches the user through the same
            // error notice as a failed request.
            noClient();
        }
        const QString path = productsPath(_page, _search);
        nlohmann::json answer = co_await _lifetime.wait(client->get(path));
        qvoCommunityData(answer, "follower-products");
        // Moved only after qvoCommunityData has returned, so an answer for which it throws does
        // not become the shown page.
        page = std::move(answer);
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // self is tested first because the members cannot be read once the dialog is gone. An outdated
    // load leaves _loading alone, as it now belongs to the newer one.
    if (!self || _closed || generation != _generation) {
        co_return;
    }
    if (failure) {
        // The products of the last successful load are kept and stay visible beside the error.
        _error = friendlyError(failure);
    } else {
        _products = std::move(page);
    }
    _loading = false;
    redraw();
}

QCoro::Task<> QvoSuggestionDialog::submit() {
    QPointer<QvoSuggestionDialog> self(this);
    // The button is disabled in the same cases; the test also covers a direct call.
    if (_closed || !_product || _loading) {
        co_return;
    }
    // Read once, before the question, so the text the user confirms is the text that ends up in
    // the result.
    const QString message = _note->toPlainText().trimmed();
    const QString text = confirmText(_all, _recipients, *_product, message);
    const bool yes = co_await _lifetime.wait(_confirm(text));
    // The dialog may have been closed or deleted while the question was open, so its state is
    // tested again after the wait.
    if (!yes || !self || _closed || !_product) {
        co_return;
    }
    // The result has to be stored before accept, which ends the dialog and lets the caller read
    // it.
    _result = suggestionResult(*_product, message);
    closeDown();
    _closing = true;
    accept();
}

// The one place where state and language become visible. It only reads the members and sets
// widgets, so it can be repeated after any change.
void QvoSuggestionDialog::redraw() {
    setWindowTitle(t("Proposer un produit"));
    _title->setText(t("Proposer un produit"));
    _audience->setText(_all ? QString::fromUtf8(TLR_TR("Tous les abonnés de la boutique, sans tenir compte des "
                                                       "filtres."))
                            : QString());
    _audience->setVisible(_all);
    _searchField->setPlaceholderText(t("Rechercher un produit"));
    _progress->setVisible(_loading);
    _errorNotice->setText(_error.value_or(QString()));
    _errorNotice->setVisible(_error.has_value());
    _model->setRows(itemsOf(_products));
    _empty->setText(t("Aucun produit publié disponible."));
    // Shown only once a page has arrived. Before the first answer _products is empty, and the text
    // would wrongly say that there is nothing to offer.
    _empty->setVisible(_products && _model->rowCount() == 0);
    _pageLabel->setText(t("Page") + QLatin1Char(' ') + QString::number(_page));
    _previous->setText(t("Précédent"));
    _next->setText(t("Suivant"));
    _previous->setEnabled(!_loading && _page > 1);
    _next->setEnabled(!_loading && _page < kMaxPage && hasMore(_products));
    _chosen->setVisible(_product.has_value());
    if (_product) {
        _chosen->setText(t("Produit sélectionné") + labelColon() + textOf(*_product, "title"));
    }
    _noteLabel->setText(t("Message facultatif"));
    _cancel->setText(t("Annuler"));
    _send->setText(t("Envoyer la proposition"));
    // A message is optional and so plays no part here; a chosen product and a finished load are
    // enough.
    _send->setEnabled(_product.has_value() && !_loading);
}

void QvoSuggestionDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The texts were set in the old language, so they are written again; the chosen product, page
    // and message are left as they are.
    if (event->type() == QEvent::LanguageChange) {
        _audience->retranslate();
        _model->repaint();
        redraw();
    }
}

} // namespace tlr

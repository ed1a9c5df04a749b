/*
 * Lets the user pick the delivery company for a store's city, switch delivery on or off there, and
 * save both. Two flows share the form: load() fetches one page of companies for the current search
 * and cursor, and save() submits the choice through the mutation. Both end in rebuild(), which
 * redraws the widgets from the members. Searching and paging just change _search or _cursors and
 * call load() again, while the chosen company is kept apart from the listed rows. A newer load
 * replaces an older one, and the destructor ends pending waits.
 */
#include "tellaro_app/workspace/delivery/partner_form.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_delivery_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_delivery_mutation.h"
#include "tlr_workspace/workspace_url.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// A string is shown as it stands, without quotes. Another JSON value is written out by dump(), so
// the number 10 becomes "10".
QString numberText(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// Turns one company row into a radio card. The card is marked when its id equals the chosen one,
// and a row without a rates array simply has no rate lines.
QvoDeliveryCard companyCard(const nlohmann::json& row, std::int64_t chosen) {
    QvoDeliveryCard card;
    card.radio = true;
    card.chosen = qvoMember(row, "id") == chosen;
    card.title = _deliveryText(row, "name");
    card.subtitle = t("Délai maximal") + labelColon() + _deliveryText(row, "delivery_time_max");
    const nlohmann::json& rates = qvoMember(row, "rates");
    if (rates.is_array()) {
        for (const auto& rate : rates) {
            // The price as the marketplace sends it, in francs ("1500.5 XOF").
            card.lines << _deliveryText(rate, "label") + labelColon() +
                              amountAsReceived(numberText(qvoMember(rate, "price")), QStringLiteral("XOF")) +
                              QStringLiteral(" · ") + t("Articles maximum") + labelColon() +
                              numberText(qvoMember(rate, "max_items"));
        }
    }
    return card;
}

// The revision and city come from the setting as loaded, the other two values from the user's
// current choice. A companyId of 0 means that no company is chosen.
nlohmann::json saveFields(const nlohmann::json& setting, std::int64_t companyId, bool enabled) {
    return nlohmann::json{{"revision", qvoMember(setting, "revision")},
                          {"city_code", qvoMember(setting, "city_code")},
                          {"company_id", companyId},
                          {"enabled", enabled}};
}

// "partner-companies" with "city_code", "q" (trimmed, sent even when empty) and "before" (when not the first page).
QString companiesPath(const QString& city, const QString& search, const std::optional<std::string>& before) {
    QvoQuery query{{"city_code", city.toStdString()}, {"q", search.trimmed().toStdString()}};
    if (before) {
        query.emplace_back("before", *before);
    }
    return _url("partner-companies", query);
}

} // namespace

// Copies the saved choice into members that the user can then change. load() comes last because it
// calls rebuild() straight away, which needs the widgets from build().
_PartnerForm::_PartnerForm(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                           std::shared_ptr<TimerService> timers, nlohmann::json form, bool write, QWidget* parent)
    : QWidget(parent), _controller(controller), _dialogs(std::move(dialogs)), _timers(std::move(timers)),
      _form(std::move(form)), _write(write), _mutation(std::make_unique<_Mutation>(controller, "partner.save")) {
    setObjectName(QStringLiteral("qvo-partner-form"));
    const nlohmann::json& s = setting();
    const nlohmann::json& company = qvoMember(s, "company_id");
    // 0 stands for no partner, which save() relies on when it refuses to enable a city.
    _companyId = company.is_number_integer() ? company.get<std::int64_t>() : 0;
    _selectedName = _deliveryText(s, "company_name");
    _cityEnabled = qvoMember(s, "enabled") == true;
    build();
    connect(_mutation.get(), &_Mutation::changed, this, [this] { rebuild(); });
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
    rebuild();
    (void)load();
}

// The lifetime ends first so that later rebuild() calls return at once. The timer goes next, since
// its callback uses this form.
_PartnerForm::~_PartnerForm() {
    _lifetime.end();
    _searchTimer.reset();
    _mutation->close();
}

// Returns a reference and not a copy, so callers must not keep it beyond the life of _form.
const nlohmann::json& _PartnerForm::setting() const {
    const nlohmann::json& value = qvoMember(_form, "setting");
    if (!value.is_object()) {
        (void)objectMap(value);
    }
    return value;
}

void _PartnerForm::setWrite(bool write) {
    _write = write;
    rebuild();
}

// Editing needs write permission, a known store city and a mutation that is not blocked. The
// company list can still be searched and paged without it.
bool _PartnerForm::canEdit() const {
    return _write && qvoMember(_form, "city_missing") != true && !_mutation->blocked();
}

// Loads the page named by the last cursor. Failures become a notice instead of leaving the
// coroutine, and _companies and _nextBefore are replaced only once the page has been accepted, so
// a failed load keeps the rows shown before.
QCoro::Task<> _PartnerForm::load() {
    // A newer load makes the waits of this one end.
    _loadGeneration.advance();
    // Set before the first rebuild() so that the progress bar appears and paging is disabled while
    // the request runs.
    _loading = true;
    _error.reset();
    rebuild();
    std::optional<QString> failure;
    try {
        // _cursors must never be empty here. Its last entry is the current page, and an entry
        // without a value asks for the first one.
        const QString path = companiesPath(_deliveryText(setting(), "city_code"), _search, _cursors.back());
        const nlohmann::json page = co_await _lifetime.wait(_deliveryGet(_controller, path), _loadGeneration);
        // The result is not used: the call serves as a check before the items are read, and an
        // exception from it lands in the handlers below.
        qvoDeliveryPage(page, "partner-companies");
        // A page marked stale is treated as a failure, so its rows never reach the list and the
        // user reads why.
        if (qvoMember(page, "stale") == true) {
            throw DomainError("qvo_stale", TLR_TR("Données en cache : reconnectez la plateforme et actualisez avant "
                                                  "toute modification."));
        }
        _companies = _rows(qvoMember(page, "items"));
        const nlohmann::json& next = qvoMember(page, "next_before");
        // A next_before that is not a string means there is no further page, which disables the
        // next button.
        _nextBefore = next.is_string() ? std::optional<std::string>(next.get<std::string>()) : std::nullopt;
    } catch (const std::exception& e) {
        failure = AppStrings::text(friendlyError(e));
    } catch (...) {
        // A wait that was stopped must not be reported as an error. Rethrowing skips the lines
        // below, so an outdated load leaves _loading and _error to the newer one.
        rethrowIfStopped();
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    // On success failure is still empty, so this also leaves no old error behind.
    _error = failure;
    _loading = false;
    rebuild();
}

void _PartnerForm::typeSearch(const QString& text) {
    // Stored before the field is written: setText() emits textChanged, and its handler ignores a
    // text equal to _search. In the other order the two would call each other.
    _search = text;
    if (_searchField->text() != text) {
        _searchField->setText(text);
    }
    // Each new text replaces the pending timer, so a quick series of keystrokes leads to one
    // request: with keys at 0 and 200 ms, the load starts at 550 ms.
    _searchTimer = _timers->start(std::chrono::milliseconds(350), [this] {
        // Cursors belong to the search that produced them, so a new search starts again at the
        // first page.
        _cursors = {std::nullopt};
        (void)load();
    });
}

void _PartnerForm::choose(int row) {
    // The row comes from the list's delegate, so it is checked against the rows held now before it
    // is used as an index.
    if (!canEdit() || row < 0 || row >= static_cast<int>(_companies.size())) {
        return;
    }
    const nlohmann::json& company = _companies[static_cast<std::size_t>(row)];
    _companyId = qvoMember(company, "id").get<std::int64_t>();
    // The name is kept along with the id because the chosen company may not be on the page shown
    // after a search or a page change.
    _selectedName = _deliveryText(company, "name");
    _dirty = true;
    rebuild();
}

void _PartnerForm::setCityEnabled(bool on) {
    if (!canEdit()) {
        // The click has already flipped the checkbox. rebuild() sets it back to _cityEnabled.
        rebuild();
        return;
    }
    _cityEnabled = on;
    _dirty = true;
    rebuild();
}

// _cursors works as a stack with one entry per page visited. From the first page it grows from one
// entry to two, and load() reads the new last one. If that load fails the entry stays, so a retry
// asks for the same page.
void _PartnerForm::nextPage() {
    if (_loading || !_nextBefore) {
        return;
    }
    _cursors.push_back(_nextBefore);
    (void)load();
}

// Dropping the last cursor makes the one before it current again. At least one entry has to remain
// for load().
void _PartnerForm::previousPage() {
    if (_loading || _cursors.size() < 2) {
        return;
    }
    _cursors.pop_back();
    (void)load();
}

QCoro::Task<> _PartnerForm::save() {
    // A held request may be submitted again even when canEdit() is false, for instance because the
    // mutation is blocked.
    if (!canEdit() && !_mutation->request()) {
        co_return;
    }
    // A city can be saved as disabled without a partner, in which case company_id is sent as 0.
    // Enabling it requires a choice.
    if (!_mutation->request() && _cityEnabled && _companyId == 0) {
        _mutation->setMessage(t("Choisissez un partenaire avant d’activer la livraison."));
        co_return;
    }
    const nlohmann::json fields = saveFields(setting(), _companyId, _cityEnabled);
    const std::optional<nlohmann::json> applied = co_await _lifetime.wait(_mutation->submit(fields));
    // Without a result nothing is emitted and the form stays as it is.
    if (applied) {
        Q_EMIT saved();
    }
}

QCoro::Task<> _PartnerForm::close() {
    if (_mutation->busy()) {
        co_return;
    }
    if (_dirty && !_mutation->request()) {
        const bool yes = co_await _lifetime.wait(
            _confirm(*_dialogs, this, QString::fromUtf8(TLR_TR("Abandonner les modifications non enregistrées ?"))));
        if (!yes) {
            co_return;
        }
    }
    // The form does not close itself: it asks its owner to, and passes on whether a request is
    // still held.
    Q_EMIT closeRequested(_mutation->request().has_value());
}

// Creates the widgets once, in display order from top to bottom. The notices start without text
// and rebuild() fills or clears them.
void _PartnerForm::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("qvo-partner-title"));
    _title->setTextFormat(Qt::PlainText);
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    header->addWidget(_title, 1);
    _closeIcon = new QToolButton(this);
    _closeIcon->setObjectName(QStringLiteral("qvo-partner-close-icon"));
    _closeIcon->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    connect(_closeIcon, &QToolButton::clicked, this, [this] { (void)close(); });
    header->addWidget(_closeIcon);
    column->addLayout(header);
    _cityMissing = _notice(QString(), this, QStringLiteral("qvo-partner-city-missing"));
    column->addWidget(_cityMissing);
    _companyInvalid = _notice(QString(), this, QStringLiteral("qvo-partner-company-invalid"));
    column->addWidget(_companyInvalid);
    _enabled = new QCheckBox(this);
    _enabled->setObjectName(QStringLiteral("qvo-partner-enabled"));
    // clicked comes from the user alone, whereas toggled would also fire for the setChecked() in
    // rebuild() and mark the form dirty.
    connect(_enabled, &QCheckBox::clicked, this, [this](bool on) { setCityEnabled(on); });
    column->addWidget(_enabled);
    _selected = new QLabel(this);
    _selected->setObjectName(QStringLiteral("qvo-partner-selected"));
    _selected->setTextFormat(Qt::PlainText);
    column->addWidget(_selected);
    _searchField = new QLineEdit(this);
    _searchField->setObjectName(QStringLiteral("qvo-partner-company-search"));
    _searchField->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& text) {
        // textChanged also fires for setText(), so the comparison stops the write made by
        // typeSearch() from starting a second search.
        if (text != _search) {
            typeSearch(text);
        }
    });
    column->addWidget(_searchField);
    _progress = new QProgressBar(this);
    // An empty range makes the bar show activity without a percentage, as the duration of a load
    // is unknown.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _errorNotice = _notice(QString(), this, QStringLiteral("qvo-partner-error"));
    column->addWidget(_errorNotice);
    _retry = new QPushButton(this);
    _retry->setObjectName(QStringLiteral("qvo-partner-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { (void)load(); });
    column->addWidget(_retry, 0, Qt::AlignLeft);
    _empty = _notice(QString(), this, QStringLiteral("qvo-partner-empty"));
    column->addWidget(_empty);
    // The callback reads _companyId when a card is made, so a new choice shows up once rebuild()
    // hands the rows to the model again.
    _model = new QvoDeliveryRowsModel([this](const nlohmann::json& row) { return companyCard(row, _companyId); }, this);
    _delegate = new QvoDeliveryCardDelegate(this);
    _list = deliveryListView(_model, _delegate, QStringLiteral("qvo-partner-companies"), this);
    connect(_delegate, &QvoDeliveryCardDelegate::activated, this, &_PartnerForm::choose);
    column->addWidget(_list, 1);
    auto* pager = new QHBoxLayout();
    pager->addStretch(1);
    _previous = new QPushButton(this);
    _previous->setObjectName(QStringLiteral("qvo-partner-previous"));
    connect(_previous, &QPushButton::clicked, this, &_PartnerForm::previousPage);
    _page = new QLabel(this);
    _page->setObjectName(QStringLiteral("qvo-partner-page"));
    _next = new QPushButton(this);
    _next->setObjectName(QStringLiteral("qvo-partner-next"));
    connect(_next, &QPushButton::clicked, this, &_PartnerForm::nextPage);
    pager->addWidget(_previous);
    pager->addWidget(_page);
    pager->addWidget(_next);
    column->addLayout(pager);
    _feedback = new QvoMutationFeedback(*_mutation, this);
    column->addWidget(_feedback);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _closeButton = new QPushButton(this);
    _closeButton->setObjectName(QStringLiteral("qvo-partner-close"));
    connect(_closeButton, &QPushButton::clicked, this, [this] { (void)close(); });
    _save = new QPushButton(this);
    _save->setObjectName(QStringLiteral("qvo-partner-save"));
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(); });
    buttons->addWidget(_closeButton);
    buttons->addWidget(_save);
    column->addLayout(buttons);
}

QString _PartnerForm::heading() const {
    return _title->text();
}

// Redraws from the members after a change in the form, the mutation or the controller. It must not
// run before build() has created the widgets.
void _PartnerForm::rebuild() {
    if (_lifetime.ended()) {
        return;
    }
    const nlohmann::json& s = setting();
    const bool missing = qvoMember(_form, "city_missing") == true;
    const bool editable = canEdit();
    _title->setText(t("Partenaire de livraison") + QStringLiteral(" · ") + _deliveryText(s, "city_name"));
    _closeIcon->setToolTip(t("Fermer"));
    _closeIcon->setEnabled(!_mutation->busy());
    setNoticeText(_cityMissing, missing ? std::optional<QString>(t("Renseignez la ville de la boutique depuis "
                                                                   "l’application mobile pour choisir un partenaire."))
                                        : std::nullopt);
    setNoticeText(_companyInvalid,
                  qvoMember(s, "company_invalid") == true
                      ? std::optional<QString>(t("Partenaire indisponible : choisissez une autre entreprise."))
                      : std::nullopt);
    _enabled->setText(t("Activer pour cette ville"));
    _enabled->setChecked(_cityEnabled);
    _enabled->setEnabled(editable);
    _selected->setText(_selectedName.isEmpty() ? t("Aucun partenaire sélectionné")
                                               : t("Partenaire sélectionné") + labelColon() + _selectedName);
    _searchField->setPlaceholderText(t("Rechercher un partenaire"));
    _progress->setVisible(_loading);
    setNoticeText(_errorNotice, _error);
    _retry->setText(t("Réessayer"));
    _retry->setVisible(_error.has_value());
    // While a load runs an empty list proves nothing yet, so the notice waits until it has ended.
    const bool empty = _companies.empty() && !_loading;
    setNoticeText(_empty,
                  empty ? std::optional<QString>(t("Aucun partenaire disponible pour cette ville.")) : std::nullopt);
    _model->setRows(_companies);
    _list->setVisible(!_companies.empty());
    _delegate->enabled = editable;
    _previous->setText(t("Précédent"));
    _next->setText(t("Suivant"));
    _previous->setEnabled(!_loading && _cursors.size() >= 2);
    _next->setEnabled(!_loading && _nextBefore.has_value());
    // The depth of the cursor stack is the page number: one entry is page 1, two entries are page
    // 2.
    _page->setText(QString::number(_cursors.size()));
    _feedback->refresh();
    _closeButton->setText(t("Fermer"));
    _closeButton->setEnabled(!_mutation->busy());
    _save->setText(_mutation->request() ? t("Réessayer") : t("Enregistrer"));
    // Needs something to send, either a change by the user or a held request to retry. A missing
    // partner does not disable the button, so that save() can explain what to choose.
    _save->setEnabled(_write && !missing && !_mutation->busy() && (_dirty || _mutation->request()));
}

} // namespace tlr

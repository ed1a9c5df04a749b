/*
 * Lets the user edit the list of destinations of one delivery zone and saves it in a single
 * request. A searchable picker offers entries from the form that was passed in. For regions, a
 * first pick chooses the country, its regions are fetched, and a second picker adds them;
 * postcodes are typed. Edits change only the local list and mark it dirty, then one rebuild step
 * redraws the widgets from that state. Saving sends the whole list through the mutation object,
 * whose state also decides which controls stay usable.
 */
#include "tellaro_app/workspace/delivery/locations_dialog.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_delivery_mutation.h"
#include "tlr_workspace/workspace_url.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Caps the matches shown by one picker, not the entries searched: with 200 entries and an empty
// search the first 40 appear, and typing more brings later ones into reach.
constexpr std::size_t kMaxOptions = 40;

QString statesPath(const std::string& country) {
    return _url("shipping-states", {{"country", country}});
}

// The regions of an answer: every item an object with a text "code" and a text "label".
std::vector<nlohmann::json> regionsOf(const nlohmann::json& answer) {
    std::vector<nlohmann::json> regions = _rows(qvoMember(answer, "items"));
    // One malformed region rejects the whole answer. The exception is caught in countryStates(),
    // which shows it as the region error, so no partial list reaches the picker.
    for (const auto& region : regions) {
        if (!qvoMember(region, "code").is_string() || !qvoMember(region, "label").is_string()) {
            throw DomainError("qvo_delivery_response",
                              TLR_TR("Les paramètres de livraison reçus sont invalides. Actualisez pour réessayer."));
        }
    }
    return regions;
}

// Sends the complete list as it should stand after the save, not a difference. Labels stay out
// because they only serve display, and the revision and zone id go back exactly as the form
// delivered them. An empty list is sent as an empty array, since the value starts as an array and
// not as null.
nlohmann::json saveFields(const nlohmann::json& form, const std::vector<nlohmann::json>& locations) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : locations) {
        nlohmann::json item = nlohmann::json::object();
        item["code"] = qvoMember(entry, "code");
        item["type"] = qvoMember(entry, "type");
        list.push_back(std::move(item));
    }
    nlohmann::json fields = nlohmann::json::object();
    fields["revision"] = qvoMember(form, "revision");
    fields["zone_id"] = qvoMember(form, "zone_id");
    fields["change"] = "locations";
    fields["locations"] = std::move(list);
    return fields;
}

} // namespace

// ---- Picker ----

_DestinationPicker::_DestinationPicker(const QString& name, QWidget* parent) : QWidget(parent) {
    setObjectName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    _field = new QLineEdit(this);
    _field->setObjectName(name + QStringLiteral("-search"));
    _field->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    connect(_field, &QLineEdit::textChanged, this, [this](const QString&) { refill(); });
    // Enter takes the first match shown; with no match, row 0 is out of range and choose() does
    // nothing.
    connect(_field, &QLineEdit::returnPressed, this, [this] { choose(0); });
    column->addWidget(_field);
    _model = new QvoDeliveryRowsModel(
        [](const nlohmann::json& row) {
            QvoDeliveryCard card;
            card.title = _deliveryText(row, "label");
            return card;
        },
        this);
    _delegate = new QvoDeliveryCardDelegate(this);
    _list = deliveryListView(_model, _delegate, name + QStringLiteral("-options"), this);
    _list->setMaximumHeight(200);
    connect(_delegate, &QvoDeliveryCardDelegate::activated, this, &_DestinationPicker::choose);
    column->addWidget(_list);
    setLabel(QString::fromUtf8(TLR_TR("Rechercher une destination")));
}

void _DestinationPicker::setEntries(std::vector<nlohmann::json> entries) {
    _entries = std::move(entries);
    refill();
}

// Keeps the French source text and shows its translation, so callers pass the untranslated string.
void _DestinationPicker::setLabel(const QString& french) {
    _french = french;
    _field->setPlaceholderText(AppStrings::text(french));
}

// Clearing a field that is already empty emits no textChanged, so the refill is asked for directly
// as well.
void _DestinationPicker::clear() {
    _field->clear();
    refill();
}

// Setting the text fires textChanged, which runs refill(), so the options are up to date when this
// returns.
void _DestinationPicker::search(const QString& text) {
    _field->setText(text);
}

const std::vector<nlohmann::json>& _DestinationPicker::options() const {
    return _model->rows();
}

// Filters the entries by a case-insensitive substring of label and code together, keeping their
// order. An entry labelled "France" with code "FR" gives "france fr", so " FR " typed with spaces
// is trimmed to "fr" and matches. An empty search is contained in any text and therefore matches
// every entry.
void _DestinationPicker::refill() {
    const QString needle = _field->text().trimmed().toLower();
    std::vector<nlohmann::json> options;
    for (const auto& entry : _entries) {
        if (options.size() >= kMaxOptions) {
            break;
        }
        const QString haystack = (_deliveryText(entry, "label") + QLatin1Char(' ') + _deliveryText(entry, "code")).toLower();
        if (haystack.contains(needle)) {
            options.push_back(entry);
        }
    }
    _model->setRows(std::move(options));
}

// Row numbers refer to the filtered rows in the model, not to _entries. A disabled picker ignores
// the choice even if the signal still arrives.
void _DestinationPicker::choose(int row) {
    const auto& options = _model->rows();
    if (!isEnabled() || row < 0 || row >= static_cast<int>(options.size())) {
        return;
    }
    // Copied before the signal goes out, because a receiver may refill this picker and replace the
    // rows while it still uses the entry.
    const nlohmann::json entry = options[static_cast<std::size_t>(row)];
    Q_EMIT chosen(entry);
}

// ---- Dialog ----

_LocationsDialog::_LocationsDialog(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                                   nlohmann::json form, QWidget* parent)
    : _DeliveryDialog(parent), _controller(controller), _dialogs(std::move(dialogs)), _form(std::move(form)),
      _mutation(std::make_unique<_Mutation>(controller, "shipping.save")) {
    setObjectName(QStringLiteral("qvo-locations-dialog"));
    setFixedSize(780, 700);
    try {
        for (const auto& entry : _rows(qvoMember(_form, "locations"))) {
            nlohmann::json copy = nlohmann::json::object();
            copy["code"] = qvoMember(entry, "code");
            copy["type"] = qvoMember(entry, "type");
            copy["label"] = qvoMember(entry, "label");
            _locations.push_back(std::move(copy));
        }
    } catch (...) {
    }
    // The order matters: build() creates the widgets that rebuild() and setType() use, so it comes
    // before the signal connection and the first setType(), which also does the first rebuild().
    build();
    connect(_mutation.get(), &_Mutation::changed, this, [this] { rebuild(); });
    setType("country");
}

// Ending the lifetime first makes rebuild() return early, so a change signalled while the mutation
// closes no longer touches the widgets.
_LocationsDialog::~_LocationsDialog() {
    _lifetime.end();
    _mutation->close();
}

// Refuses a plain dismissal while a save runs or edits are unsaved; close() is the way out that
// can ask the user first.
bool _LocationsDialog::dismissible() const {
    return !_mutation->busy() && !_dirty;
}

// Returns an empty list when the form lacks that selector or holds it in an unexpected shape, so
// the picker simply has nothing to offer.
std::vector<nlohmann::json> _LocationsDialog::selector(const char* list) const {
    try {
        return _rows(qvoMember(qvoMember(_form, "selectors"), list));
    } catch (...) {
        return {};
    }
}

// Starts the chosen type afresh and drops the country and region state, while the destinations
// already listed stay. Emptying _country also disowns a request under way: an answer for "FR" then
// finds "" and is ignored by countryStates(). That is why the loading flag has to be reset here.
void _LocationsDialog::setType(const std::string& type) {
    _type = type;
    _country.clear();
    _regions.clear();
    _regionsLoading = false;
    // A message of an earlier region request would offer a "Réessayer" that asks for no country.
    _regionsError.reset();
    if (type == "continent") {
        _picker->setEntries(selector("continents"));
        _picker->setLabel(QString::fromUtf8(TLR_TR("Rechercher une destination")));
    } else {
        // The postcode type also lands here, but rebuild() hides the picker for it, so its entries
        // do not matter.
        _picker->setEntries(selector("countries"));
        _picker->setLabel(type == "state" ? QString::fromUtf8(TLR_TR("Pays"))
                                          : QString::fromUtf8(TLR_TR("Rechercher une destination")));
    }
    _picker->clear();
    _regionPicker->clear();
    // These positions must match the order in which build() adds the types and rebuild() sets
    // their texts: country 0, state 1, continent 2, postcode 3.
    const int index = type == "state" ? 1 : type == "continent" ? 2 : type == "postcode" ? 3 : 0;
    if (_typeChoice->currentIndex() != index) {
        _typeChoice->setCurrentIndex(index);
    }
    rebuild();
}

// Type and code together identify a destination, so the same code may appear under two types,
// while a repeat leaves the list and the dirty flag alone. Codes are compared exactly: "75*" and
// "75001" both stay, although one looks like it covers the other.
void _LocationsDialog::add(const nlohmann::json& entry, const std::string& type) {
    if (_mutation->blocked()) {
        return;
    }
    const nlohmann::json& code = qvoMember(entry, "code");
    for (const auto& present : _locations) {
        if (qvoMember(present, "type") == type && qvoMember(present, "code") == code) {
            return;
        }
    }
    nlohmann::json item = nlohmann::json::object();
    item["code"] = code;
    item["type"] = type;
    item["label"] = qvoMember(entry, "label");
    _locations.push_back(std::move(item));
    _dirty = true;
    rebuild();
}

// The row is an index into _locations, which holds because rebuild() gives the model that same
// list in the same order. Removing an entry that was just added still leaves the dialog dirty, as
// the flag records that an edit happened and is not a comparison with the form.
void _LocationsDialog::remove(int row) {
    if (_mutation->blocked() || row < 0 || row >= static_cast<int>(_locations.size())) {
        return;
    }
    _locations.erase(_locations.begin() + row);
    _dirty = true;
    rebuild();
}

void _LocationsDialog::addPostcode() {
    // Checked here as well as in add(), because otherwise the field would be cleared although
    // nothing was added.
    if (_mutation->blocked()) {
        return;
    }
    const QString text = _postcode->text().trimmed();
    if (text.isEmpty()) {
        return;
    }
    nlohmann::json entry = nlohmann::json::object();
    // The trimmed text serves as both code and label and is not checked for format here. A
    // duplicate is dropped by add(), and the field is cleared all the same.
    entry["code"] = text.toStdString();
    entry["label"] = text.toStdString();
    add(entry, "postcode");
    _postcode->clear();
}

// Loads the regions of one country and shows either them or an error. The country is taken by
// value on purpose: the coroutine outlives the call, and the retry button passes _country itself.
// A reference to that member would always equal it, and the check for an outdated answer after the
// wait would never fire.
QCoro::Task<> _LocationsDialog::countryStates(std::string country) {
    _country = country;
    _regionsLoading = true;
    _regionsError.reset();
    _regions.clear();
    _regionPicker->clear();
    // Shows the progress bar before the wait begins. The country picker stays usable meanwhile, so
    // another country can be chosen before this answer arrives.
    rebuild();
    std::optional<QString> failure;
    // Collected locally, so an outdated answer can be dropped without having touched _regions.
    std::vector<nlohmann::json> regions;
    try {
        const QString path = statesPath(country);
        const nlohmann::json answer = co_await _lifetime.wait(_deliveryGet(_controller, path));
        regions = regionsOf(answer);
    } catch (const std::exception& e) {
        failure = AppStrings::text(friendlyError(e));
    } catch (...) {
        // Comes before the message is built, so that a stopped wait leaves the coroutine instead
        // of being shown as a failed request.
        rethrowIfStopped();
        failure = AppStrings::text(friendlyError(std::current_exception()));
    }
    // An answer for a country that is no longer chosen changes nothing.
    if (_country != country) {
        co_return;
    }
    if (failure) {
        _regionsError = failure;
    } else {
        _regions = std::move(regions);
        _regionPicker->setEntries(_regions);
    }
    _regionsLoading = false;
    rebuild();
}

// Submits the list and closes the dialog only when the mutation reports a result; without one the
// dialog stays open with its edits.
QCoro::Task<> _LocationsDialog::save() {
    if (_mutation->busy()) {
        co_return;
    }
    // An empty list widens the zone to all its destinations, so it needs a confirmation. With a
    // request already held this is a retry, and the question is not asked again.
    if (_locations.empty() && !_mutation->request()) {
        const bool yes = co_await _lifetime.wait(_confirm(
            *_dialogs, this,
            QString::fromUtf8(TLR_TR("Sans restriction, la livraison couvre toutes les destinations de cette zone. "
                                     "Continuer ?"))));
        if (!yes) {
            co_return;
        }
    }
    const nlohmann::json fields = saveFields(_form, _locations);
    const std::optional<nlohmann::json> applied = co_await _lifetime.wait(_mutation->submit(fields));
    if (applied) {
        closeWith(true);
    }
}

// Does nothing while a save runs, and asks before dropping edits unless a request is held.
QCoro::Task<> _LocationsDialog::close() {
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
    // With a request still held, the dialog closes with true, the same result as after an applied
    // save. Otherwise it closes with false, also when edits were abandoned.
    closeWith(_mutation->request().has_value());
}

// Creates the widgets and their connections once; most texts and all visibility are left to
// rebuild().
void _LocationsDialog::build() {
    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    _header = new QLabel(this);
    _header->setObjectName(QStringLiteral("qvo-locations-header"));
    QFont font = _header->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _header->setFont(font);
    header->addWidget(_header, 1);
    _closeIcon = new QToolButton(this);
    _closeIcon->setObjectName(QStringLiteral("qvo-locations-close-icon"));
    _closeIcon->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    // A QCoro task starts at once and runs on after its returned object is dropped, so the result
    // can be discarded here and in the other handlers.
    connect(_closeIcon, &QToolButton::clicked, this, [this] { (void)close(); });
    header->addWidget(_closeIcon);
    column->addLayout(header);
    _typeLabel = new QLabel(this);
    column->addWidget(_typeLabel);
    _typeChoice = new QComboBox(this);
    _typeChoice->setObjectName(QStringLiteral("qvo-locations-type"));
    // The item data carries the type key used by the code; the visible text stays empty until
    // rebuild() fills it in.
    for (const char* type : {"country", "state", "continent", "postcode"}) {
        _typeChoice->addItem(QString(), QString::fromLatin1(type));
    }
    // The activated signal comes from user choices only, so the setCurrentIndex() call in
    // setType() does not lead back here.
    connect(_typeChoice, &QComboBox::activated, this,
            [this](int index) { setType(_typeChoice->itemData(index).toString().toStdString()); });
    column->addWidget(_typeChoice);
    _picker = new _DestinationPicker(QStringLiteral("qvo-locations-picker"), this);
    // For regions, a pick here only selects the country whose regions are loaded; for the other
    // types it is the destination itself.
    connect(_picker, &_DestinationPicker::chosen, this, [this](const nlohmann::json& entry) {
        if (_type == "state") {
            (void)countryStates(qvoMember(entry, "code").get<std::string>());
        } else {
            add(entry, _type);
        }
    });
    column->addWidget(_picker);
    _regionsProgress = new QProgressBar(this);
    // A range of 0 to 0 makes Qt show a busy indicator without a percentage.
    _regionsProgress->setRange(0, 0);
    _regionsProgress->setMaximumHeight(4);
    _regionsProgress->setTextVisible(false);
    column->addWidget(_regionsProgress);
    _regionsErrorNotice = _notice(QString(), this, QStringLiteral("qvo-locations-regions-error"));
    column->addWidget(_regionsErrorNotice);
    _regionsRetry = new QPushButton(this);
    _regionsRetry->setObjectName(QStringLiteral("qvo-locations-regions-retry"));
    // _country survives a failed request, so the retry asks for the same country again.
    connect(_regionsRetry, &QPushButton::clicked, this, [this] { (void)countryStates(_country); });
    column->addWidget(_regionsRetry, 0, Qt::AlignLeft);
    _regionPicker = new _DestinationPicker(QStringLiteral("qvo-locations-regions"), this);
    connect(_regionPicker, &_DestinationPicker::chosen, this,
            [this](const nlohmann::json& entry) { add(entry, "state"); });
    column->addWidget(_regionPicker);
    _noRegions = new QLabel(this);
    _noRegions->setObjectName(QStringLiteral("qvo-locations-no-regions"));
    column->addWidget(_noRegions);
    _postcodeRow = new QWidget(this);
    auto* postcode = new QHBoxLayout(_postcodeRow);
    postcode->setContentsMargins(0, 0, 0, 0);
    _postcode = new QLineEdit(_postcodeRow);
    _postcode->setObjectName(QStringLiteral("qvo-locations-postcode"));
    // Empty at the start, so a maximum length never cuts a loaded value here.
    _postcode->setMaxLength(60);
    connect(_postcode, &QLineEdit::returnPressed, this, &_LocationsDialog::addPostcode);
    postcode->addWidget(_postcode, 1);
    _addPostcode = new QToolButton(_postcodeRow);
    _addPostcode->setObjectName(QStringLiteral("qvo-locations-add-postcode"));
    _addPostcode->setText(QStringLiteral("+"));
    connect(_addPostcode, &QToolButton::clicked, this, &_LocationsDialog::addPostcode);
    postcode->addWidget(_addPostcode);
    column->addWidget(_postcodeRow);
    _allDestinations = _notice(QString(), this, QStringLiteral("qvo-locations-all"));
    column->addWidget(_allDestinations);
    _model = new QvoDeliveryRowsModel(
        [](const nlohmann::json& row) {
            QvoDeliveryCard card;
            card.title = _deliveryText(row, "label");
            card.removable = true;
            return card;
        },
        this);
    _delegate = new QvoDeliveryCardDelegate(this);
    _list = deliveryListView(_model, _delegate, QStringLiteral("qvo-locations-list"), this);
    connect(_delegate, &QvoDeliveryCardDelegate::removed, this, &_LocationsDialog::remove);
    // The list's room stays when it hides (every destination of the zone): the lines above keep their own
    // height rather than share out the dialog's.
    auto* room = new QWidget(this);
    auto* roomColumn = new QVBoxLayout(room);
    roomColumn->setContentsMargins(0, 0, 0, 0);
    roomColumn->addWidget(_list);
    column->addWidget(room, 1);
    _feedback = new QvoMutationFeedback(*_mutation, this);
    column->addWidget(_feedback);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _closeButton = new QPushButton(this);
    _closeButton->setObjectName(QStringLiteral("qvo-locations-close"));
    connect(_closeButton, &QPushButton::clicked, this, [this] { (void)close(); });
    _save = new QPushButton(this);
    _save->setObjectName(QStringLiteral("qvo-locations-save"));
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(); });
    buttons->addWidget(_closeButton);
    buttons->addWidget(_save);
    column->addLayout(buttons);
}

// Derives texts, visibility and enabled states from the current members, so each change of state
// ends with a call here instead of adjusting single widgets.
void _LocationsDialog::rebuild() {
    if (_lifetime.ended()) {
        return;
    }
    // Editing follows blocked(), while the close buttons follow busy(), so the dialog can still be
    // closed when editing is blocked but no save is running.
    const bool blocked = _mutation->blocked();
    _header->setText(t("Modifier les destinations"));
    setWindowTitle(_header->text());
    _closeIcon->setToolTip(t("Fermer"));
    _closeIcon->setEnabled(!_mutation->busy());
    _typeLabel->setText(t("Type de destination"));
    _typeChoice->setItemText(0, t("Pays"));
    _typeChoice->setItemText(1, t("Ville / région"));
    _typeChoice->setItemText(2, t("Continent"));
    _typeChoice->setItemText(3, t("Code postal"));
    _typeChoice->setEnabled(!blocked);
    const bool postcode = _type == "postcode";
    const bool state = _type == "state";
    _picker->setVisible(!postcode);
    _picker->setEnabled(!blocked);
    _regionsProgress->setVisible(state && _regionsLoading);
    setNoticeText(_regionsErrorNotice, state ? _regionsError : std::nullopt);
    _regionsRetry->setText(t("Réessayer"));
    _regionsRetry->setVisible(state && _regionsError.has_value());
    // The region area shows one situation at a time: nothing before a country is chosen, the bar
    // while loading, the message with its retry button after a failure, and otherwise the picker
    // or the notice that the country has no regions.
    const bool regionsShown = state && !_country.empty() && !_regionsLoading && !_regionsError;
    _regionPicker->setVisible(regionsShown && !_regions.empty());
    _regionPicker->setEnabled(!blocked);
    _regionPicker->setLabel(QString::fromUtf8(TLR_TR("Rechercher une destination")));
    _noRegions->setText(t("Aucune région disponible pour ce pays."));
    _noRegions->setVisible(regionsShown && _regions.empty());
    _postcodeRow->setVisible(postcode);
    _postcode->setPlaceholderText(t("Code postal"));
    _postcode->setToolTip(t("Exemples : 75001, 75*, 1000...2000."));
    _postcode->setEnabled(!blocked);
    _addPostcode->setToolTip(t("Ajouter"));
    _addPostcode->setEnabled(!blocked);
    setNoticeText(_allDestinations, _locations.empty()
                                        ? std::optional<QString>(t("Toutes les destinations de cette zone."))
                                        : std::nullopt);
    _model->setRows(_locations);
    _list->setVisible(!_locations.empty());
    // This is a plain assignment that triggers no repaint, so the viewport is updated explicitly
    // to redraw the cards.
    _delegate->enabled = !blocked;
    _list->viewport()->update();
    _feedback->refresh();
    _closeButton->setText(t("Fermer"));
    _closeButton->setEnabled(!_mutation->busy());
    // A held request turns the button into a retry and keeps it enabled even without the dirty
    // flag.
    _save->setText(_mutation->request() ? t("Réessayer") : t("Enregistrer"));
    _save->setEnabled(!_mutation->busy() && (_dirty || _mutation->request()));
}

} // namespace tlr

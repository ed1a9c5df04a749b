/*
 * Shows the top of the followers page (count, sort and city filters, suggest buttons, a notice)
 * and a list of suggestion campaigns. Both widgets read the community screen in refresh() and pass
 * the user's choices and clicks back to it as calls, so the screen holds the state that matters.
 * The constructors build and connect; texts, choices, enabled states and rows come from refresh().
 * It has to run once before the widgets show anything useful, and again after a change of data,
 * language or server state.
 */
#include "tellaro_app/workspace/community/qvo_followers_area.h"

#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

using nlohmann::json;

// A value that is not a string reads as empty text, so a malformed field shows blank instead of
// throwing from get().
QString textOf(const json& object, const char* key) {
    const json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// A count as received: a whole number, else 0.
QString countOf(const json& value) {
    if (value.is_number_integer()) {
        return QString::number(value.get<std::int64_t>());
    }
    if (value.is_number_unsigned()) {
        return QString::number(value.get<std::uint64_t>());
    }
    return QStringLiteral("0");
}

// The fixed width keeps the row of filters from shifting when fill() swaps in longer or shorter
// labels.
QComboBox* choiceBox(const char* name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setFixedWidth(220);
    return box;
}

} // namespace

QvoFollowersArea::QvoFollowersArea(QvoCommunityScreen& screen, QWidget* parent) : QWidget(parent), _screen(screen) {
    setObjectName(QStringLiteral("qvo-followers-area"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    _count = new QLabel(this);
    _count->setObjectName(QStringLiteral("qvo-followers-count"));
    _count->setTextFormat(Qt::PlainText);
    QFont font = _count->font();
    font.setWeight(QFont::DemiBold);
    _count->setFont(font);
    column->addWidget(_count);
    auto* filters = new QHBoxLayout();
    _sort = choiceBox("qvo-followers-sort", this);
    // activated comes from a choice by the user, not from setCurrentIndex(), so fill() cannot call
    // back into the screen. The item data carries the key the screen expects; the label is for
    // display.
    connect(_sort, &QComboBox::activated, this,
            [this](int index) { _screen.setSort(_sort->itemData(index).toString().toStdString()); });
    _city = choiceBox("qvo-followers-city", this);
    connect(_city, &QComboBox::activated, this,
            [this](int index) { _screen.setCity(_city->itemData(index).toString().toStdString()); });
    filters->addWidget(_sort);
    filters->addWidget(_city);
    filters->addStretch(1);
    column->addLayout(filters);
    auto* buttons = new QHBoxLayout();
    _selection = new QPushButton(this);
    _selection->setObjectName(QStringLiteral("qvo-followers-suggest-selection"));
    // The flag picks the audience: false for the selected followers, true for all of them.
    connect(_selection, &QPushButton::clicked, this, [this] { (void)_screen.suggest(false); });
    _all = new QPushButton(this);
    _all->setObjectName(QStringLiteral("qvo-followers-suggest-all"));
    connect(_all, &QPushButton::clicked, this, [this] { (void)_screen.suggest(true); });
    buttons->addWidget(_selection);
    buttons->addWidget(_all);
    buttons->addStretch(1);
    column->addLayout(buttons);
    _grouped = new QvoNotice(QString(), this);
    _grouped->setObjectName(QStringLiteral("qvo-followers-grouped"));
    column->addWidget(_grouped);
}

// Builds the city list in a fixed order: the entry for no filter, the received options, then the
// active city if it is still missing. With options "" and "Lyon" and the active city "Nice", the
// keys are "", "Lyon", "Nice".
std::vector<std::pair<std::string, QString>> QvoFollowersArea::cityChoices(const json& data, const std::string& city) {
    std::vector<std::pair<std::string, QString>> choices{{std::string(), t("Toutes les villes")}};
    const json& options = qvoMember(qvoMember(data, "filters"), "city_options");
    if (options.is_array()) {
        for (const auto& option : options) {
            const json& value = qvoMember(option, "value");
            // An option whose value is not a string counts as the empty key, so its label replaces
            // the one of the first entry.
            const std::string key = value.is_string() ? value.get<std::string>() : std::string();
            const QString label = textOf(option, "label");
            const auto found =
                std::find_if(choices.begin(), choices.end(), [&](const auto& choice) { return choice.first == key; });
            if (found != choices.end()) {
                // A repeated key renames the entry already there and keeps its position, so keys
                // stay unique for findData() in fill().
                found->second = label;
            } else {
                choices.emplace_back(key, label);
            }
        }
    }
    // Without a row for the active city, fill() would fall back to the first entry and the box
    // would claim that no city filter is set.
    if (!city.empty() &&
        std::none_of(choices.begin(), choices.end(), [&](const auto& choice) { return choice.first == city; })) {
        choices.emplace_back(city, QString::fromStdString(city));
    }
    return choices;
}

// Refills the box only when its content differs from the last fill. The caller keeps key for that
// comparison, one per box; it joins the current value and the choices, as in "az", then "recent"
// with its label, then "az" with its label. Labels are part of it, so a change of language also
// refills.
void QvoFollowersArea::fill(QComboBox* box, const std::vector<std::pair<std::string, QString>>& choices,
                            const std::string& value, std::string& key) {
    std::string next = value;
    for (const auto& [choice, label] : choices) {
        next += "\n" + choice + "\t" + label.toStdString();
    }
    // Clearing a box that has not changed would disturb a popup the user has open.
    if (next == key) {
        return;
    }
    key = next;
    // Holds back the index signals of clear() and addItem() until the box is complete again.
    const QSignalBlocker blocker(box);
    box->clear();
    for (const auto& [choice, label] : choices) {
        box->addItem(label, QString::fromStdString(choice));
    }
    // findData() gives -1 for an unknown value; the first entry is then shown.
    box->setCurrentIndex(std::max(0, box->findData(QString::fromStdString(value))));
}

void QvoFollowersArea::refresh() {
    // Before the first answer an empty object stands in, so the count reads 0 and the city box has
    // just its first entry and the active city.
    const json answer = _screen.data().value_or(json::object());
    _count->setText(t("Abonnés") + labelColon() + countOf(qvoMember(qvoMember(answer, "summary"), "followers_count")));
    _sort->setToolTip(t("Tri"));
    _city->setToolTip(t("Ville"));
    fill(_sort, {{"recent", t("Plus récent")}, {"az", t("Nom A → Z")}}, _screen.sort(), _sortKey);
    fill(_city, cityChoices(answer, _screen.city()), _screen.city(), _cityKey);
    // Filters are locked while a load runs, so another choice has to wait for its end.
    _sort->setEnabled(!_screen.loading());
    _city->setEnabled(!_screen.loading());
    const bool write = _screen.write();
    // The comparison holds for a JSON true alone: a missing member, null, 1 or "true" leaves the
    // grouped service off.
    const bool grouped =
        _screen.capabilities() && qvoMember(*_screen.capabilities(), "follower_campaign_service") == true;
    _selection->setText(t("Proposer à la sélection") + QStringLiteral(" (") +
                        QString::number(_screen.selected().size()) + QStringLiteral(")"));
    // The selection needs write access and at least one follower; the button for all followers
    // needs write access and the grouped service instead.
    _selection->setEnabled(write && !_screen.selected().empty());
    _all->setText(t("Proposer à tous les abonnés"));
    _all->setEnabled(write && grouped);
    _grouped->setText(grouped ? QString()
                              : QString::fromUtf8(TLR_TR("Le traitement groupé doit être actif sur la plateforme pour "
                                                         "envoyer à plusieurs abonnés.")));
    _grouped->setVisible(!grouped);
}

QvoCampaignList::QvoCampaignList(QvoCommunityScreen& screen, QWidget* parent) : QListView(parent), _screen(screen) {
    setObjectName(QStringLiteral("qvo-followers-campaigns"));
    // Turns a campaign row into a card. progress() returns two lines, and section() puts the first
    // in the subtitle and the second in the detail.
    _model = new QvoCommunityListModel(
        [this](const json& row) {
            QvoCommunityCard card;
            card.title = t("Proposition de produit");
            const QString text = progress(row);
            card.subtitle = text.section(QLatin1Char('\n'), 0, 0);
            card.detail = text.section(QLatin1Char('\n'), 1, 1);
            card.initial = card.title.left(1);
            if (_screen.serverOk()) {
                card.buttons.push_back(t("Vérifier l’avancement"));
            }
            return card;
        },
        this);
    auto* delegate = new QvoCommunityCardDelegate(this);
    setModel(_model);
    setItemDelegate(delegate);
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFrameShape(QFrame::NoFrame);
    connect(delegate, &QvoCommunityCardDelegate::clicked, this, [this](int row, int button) {
        const auto& rows = _model->rows();
        // Button 0 is the one pushed in the card above. The row and the server state are checked
        // again, as both can have changed since the card was drawn.
        if (button != 0 || row < 0 || row >= static_cast<int>(rows.size()) || !_screen.serverOk()) {
            return;
        }
        const json& id = qvoMember(rows[static_cast<std::size_t>(row)], "campaign_id");
        if (id.is_string()) {
            (void)_screen.campaign(id.get<std::string>());
        }
    });
}

// The line break is what the card builder splits on. For 12 sent of 50, 3 skipped and 1 failed,
// the first line holds the status and 12 / 50, the second 3 and 1.
QString QvoCampaignList::progress(const json& campaign) {
    const json& total = qvoMember(campaign, "total");
    // Any numeric total wins, even 0; requested_count is used when total is missing or not a
    // number.
    const json& shownTotal = total.is_number() ? total : qvoMember(campaign, "requested_count");
    return AppStrings::text(QvoCommunityScreen::campaignStatus(qvoMember(campaign, "status"))) + QStringLiteral(" · ") +
           t("Envoyés") + labelColon() + countOf(qvoMember(campaign, "sent_count")) + QStringLiteral(" / ") +
           countOf(shownTotal) + QLatin1Char('\n') + t("Ignorés") + labelColon() +
           countOf(qvoMember(campaign, "skipped_count")) + QStringLiteral(" · ") + t("Échecs") + labelColon() +
           countOf(qvoMember(campaign, "failed_count"));
}

void QvoCampaignList::refresh() {
    std::vector<json> rows;
    for (const auto& [id, campaign] : _screen.campaigns()) {
        json row = campaign;
        // The id is the map key and may not be in the campaign itself. It is added to the copy,
        // where the click handler looks for it.
        row["campaign_id"] = id;
        rows.push_back(std::move(row));
    }
    _model->setRows(std::move(rows));
    _model->repaint();
    // The list grows with its rows instead of scrolling: 3 campaigns give 3 * 96 + 4 = 292 pixels.
    setFixedHeight(_model->rowCount() * 96 + 4);
    setVisible(_model->rowCount() > 0 && _screen.data().has_value());
}

} // namespace tlr

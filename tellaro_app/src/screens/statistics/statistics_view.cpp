// The statistics page's view: the filters and figures refreshed from the latest report, the report's tabs,
// the product ranking and the kept scroll position.

#include "tellaro_app/screens/statistics/statistics_screen.h"

#include "statistics_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/statistics/report_widgets.h"
#include "tellaro_app/screens/statistics/statistics_chart.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/clock.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <unordered_map>

namespace tlr {

using namespace statistics_parts;

namespace {

std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t absent = 0) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return absent;
    }
    return found->get<std::int64_t>();
}

// Same test as integerOr, but a missing or non-integer value stays distinct from zero: an amount
// of 0 comes back as 0, a null or absent one as nullopt. The money cells pass that result straight
// to fcfa, so swapping in integerOr here would turn an unknown amount into a stated zero.
std::optional<std::int64_t> amountOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

// Missing and null both become a null QString, which compares equal to an empty one. Strings are
// returned without their JSON quotes, and other types as their JSON text, so the number 12 reads
// 12 and true reads true.
QString textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QString();
    }
    if (found->is_string()) {
        return QString::fromStdString(found->get<std::string>());
    }
    return QString::fromStdString(found->dump());
}

// Differs from textOf in one case: a missing or null value reads "0" instead of empty, because the
// result is placed in count cells and inside sentences such as the number of sales. A count sent
// as a string is shown as it stands.
QString countText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return QStringLiteral("0");
    }
    return found->is_string() ? QString::fromStdString(found->get<std::string>())
                              : QString::fromStdString(found->dump());
}

// Only the two named states are singled out. Any other value, including a missing state, is shown
// as active, so a new state needs its own branch here to be visible to the user.
QString stateLabel(const nlohmann::json& row) {
    const QString state = textOf(row, "product_state");
    if (state == QLatin1String("inactive")) {
        return t("Inactif");
    }
    if (state == QLatin1String("deleted")) {
        return t("Supprimé");
    }
    return t("Actif");
}

// Only the exact value "local" gets the first label; a missing origin takes the second one, just
// like any other value.
QString originLabel(const nlohmann::json& row) {
    return textOf(row, "origin") == QLatin1String("local") ? t("Local") : t("Solbury");
}

} // namespace

// ---- View ----

void StatisticsScreen::refreshView() {
    // The page and the refusal notice exclude each other. Without the permission the method stops
    // here, so the filters, tabs and report keep whatever they last held while the scroll area is
    // hidden, and they catch up on the first refresh after access is granted.
    const bool allowed = _controller.can(QStringLiteral("reports.read"));
    _denied->setVisible(!allowed);
    _scroll->setVisible(allowed);
    if (!allowed) {
        return;
    }
    const QString subtitle = _selectedRegister.isEmpty()
                                 ? t("Toutes les caisses de la boutique · données consolidées par le serveur local")
                                 : t("Activité de la caisse sélectionnée · données consolidées par le serveur local");
    // The text is compared before it is set, here and for the other labels below, so a refresh
    // that brings nothing new leaves the widget alone.
    if (_subtitle->text() != subtitle) {
        _subtitle->setText(subtitle);
    }

    // Register chooser.
    const auto options = _registerFilter.find("options");
    // The end test has to come first, since the iterator may only be read once the key is known to
    // exist. The same order is kept for every optional key in these methods.
    const bool hasOptions = options != _registerFilter.end() && options->is_array();
    _registerRow->setVisible(hasOptions);
    const auto canChooseValue = _registerFilter.find("can_choose");
    // Only a true boolean unlocks the choice. A missing key, a number or the string "true" leaves
    // the chooser disabled and without its entry for all registers.
    const bool canChoose =
        canChooseValue != _registerFilter.end() && canChooseValue->is_boolean() && canChooseValue->get<bool>();
    if (hasOptions) {
        std::vector<std::pair<QString, QString>> entries;
        // The entry for all registers carries an empty id, which is also how _selectedRegister
        // says that no single register is selected. That shared meaning lets findData below match
        // the two without a special case.
        if (canChoose) {
            entries.emplace_back(QString(), t("Toutes les caisses"));
        }
        for (const auto& option : *options) {
            if (option.is_object()) {
                entries.emplace_back(textOf(option, "register_id"), textOf(option, "name"));
            }
        }
        // The wanted entries are compared with those in the box, and the list is refilled only on
        // a difference in count, id, name or order. The count goes first because the loop indexes
        // entries by the box's positions: equal sizes keep that index in range, and the first
        // mismatch ends the loop.
        bool same = _register->count() == int(entries.size());
        for (int i = 0; same && i < _register->count(); ++i) {
            same = _register->itemData(i).toString() == entries[std::size_t(i)].first &&
                   _register->itemText(i) == entries[std::size_t(i)].second;
        }
        if (!same) {
            // Clearing and filling a combo box changes its current index, which emits signals as
            // if the user had picked something. They are blocked until the end of this block.
            const QSignalBlocker block(_register);
            _register->clear();
            for (const auto& [id, name] : entries) {
                _register->addItem(name, id);
            }
        }
        // Looked up after any refill, because adding the first item to an empty box selects it by
        // itself. An id that is not in the list gives -1, which leaves the box with no selection.
        // That happens, for example, when the selection is empty but the user may not choose,
        // since the entry with the empty id is then left out.
        const int index = _register->findData(_selectedRegister);
        if (index != _register->currentIndex()) {
            const QSignalBlocker block(_register);
            _register->setCurrentIndex(index);
        }
        _register->setEnabled(!_loading && canChoose);
        // The object name carries the selection, so it changes with it: with no register selected
        // it is just the prefix "stats-register-". Code that looks this widget up by name has to
        // account for the suffix.
        _register->setObjectName(QStringLiteral("stats-register-") + _selectedRegister);
        _registerNote->setVisible(!_selectedRegister.isEmpty());
    }

    // Chips and kPeriods are matched by position, so both must keep the same order and kPeriods
    // needs at least as many entries as there are chips.
    for (std::size_t i = 0; i < _periodChips.size(); ++i) {
        _periodChips[i]->setChecked(_period == QLatin1String(kPeriods[i].key));
    }
    // The selection is moved to the stored value only when they differ, with signals blocked, so
    // that bringing the box in line with _bucket is not taken for a choice by the user.
    const int bucketIndex = _bucketBox->findData(_bucket);
    if (bucketIndex != _bucketBox->currentIndex()) {
        const QSignalBlocker block(_bucketBox);
        _bucketBox->setCurrentIndex(bucketIndex);
    }
    _bucketBox->setObjectName(QStringLiteral("stats-bucket-") + _bucket);
    const QString refreshText = _loading ? t("Chargement…") : t("Actualiser");
    if (_refresh->text() != refreshText) {
        _refresh->setText(refreshText);
    }
    _refresh->setEnabled(!_loading);
    // Custom dates can still be held while another period is selected, so both conditions are
    // needed. The check on the optional also protects the reads of its two dates below.
    const bool showCustom = _customDates && _period == QLatin1String("custom");
    _customLine->setVisible(showCustom);
    if (showCustom) {
        _customLine->setText(
            AppStrings::format("Du {0} au {1}", {_customDates->first.toString(QStringLiteral("dd/MM/yyyy")),
                                                 _customDates->second.toString(QStringLiteral("dd/MM/yyyy"))}));
    }

    // Tabs.
    const std::int64_t alerts = _typed ? _typed->alertCount() : 0;
    for (std::size_t i = 0; i < _tabChips.size(); ++i) {
        // kTabKeys is matched with the chips by position, like the periods above. Any key not
        // named in the branches below gets the label for inactive products, so a new tab needs its
        // own branch here as well as in buildTab.
        const QString key = QString::fromLatin1(kTabKeys[i]);
        QString label;
        if (key == QLatin1String("overview")) {
            label = t("Vue d’ensemble");
        } else if (key == QLatin1String("products")) {
            label = t("Produits");
        } else if (key == QLatin1String("stock")) {
            label = alerts >= 1 ? AppStrings::format("Stocks · {0} alertes", {alerts}) : t("Stocks");
        } else if (key == QLatin1String("customers")) {
            label = t("Clients");
        } else if (key == QLatin1String("summary")) {
            label = t("Synthèse");
        } else {
            label = t("Produits inactifs");
        }
        if (_tabChips[i]->text() != label) {
            _tabChips[i]->setText(label);
        }
        _tabChips[i]->setChecked(_tab == key);
        // The inactive products chip depends on a capability, but it also stays visible while its
        // tab is the open one. Otherwise the page would show that tab's content with no chip
        // marking it as selected.
        _tabChips[i]->setVisible(key != QLatin1String("inactive") || capability("product_lifecycle") || _tab == key);
    }
    _customerControls->setVisible(_tab == QLatin1String("customers"));
    _customerApply->setEnabled(!_loading);
    _progress->setVisible(_loading);
    // The error is kept as it was stored and put through AppStrings at each refresh, so its
    // wording follows the language in use at that moment.
    const QString error = _error ? AppStrings::text(*_error) : QString();
    if (_errorLabel->text() != error) {
        _errorLabel->setText(error);
    }
    _errorLabel->setVisible(_error.has_value());
    // Called on every refresh, but it does work only when its key has changed. Anything that must
    // follow _loading therefore has to be updated outside it, because loading is not part of that
    // key.
    rebuildReport();
    // The customer pager follows the loading flag without a rebuild.
    if (auto* previous = _reportArea->findChild<QPushButton*>(QStringLiteral("stats-customers-previous"))) {
        previous->setEnabled(_customerPage >= 2 && !_loading);
    }
    if (auto* next = _reportArea->findChild<QPushButton*>(QStringLiteral("stats-customers-next"))) {
        bool more = false;
        if (_typed) {
            const auto found = _typed->customerFilters.find("has_more");
            more = found != _typed->customerFilters.end() && found->is_boolean() && found->get<bool>();
        }
        next->setEnabled(more && !_loading);
    }
}

// Rebuilds the report area when what it shows has changed. The key joins the report generation,
// the tab, the local revision, the language and whether a report exists, for example
// "7|stock|42|1|r". The same key means the widgets already on screen are kept. Content that
// depends on something else does not change until one of these parts does, so a new input that
// must trigger a rebuild on its own belongs in this key.
void StatisticsScreen::rebuildReport() {
    const std::string key = std::to_string(_reportGeneration) + '|' + _tab.toStdString() + '|' +
                            std::to_string(_controller.localRevision()) + '|' +
                            std::to_string(int(AppStrings::language())) + '|' + (_report ? "r" : "-");
    if (key == _shownKey) {
        return;
    }
    _shownKey = key;
    // The content is replaced: the list stays where the user left it.
    const int scrolled = _scroll->verticalScrollBar()->value();
    // Deletion is deferred because a rebuild may start from a signal sent by a widget inside this
    // content, such as a pager button, which must outlive its own handler. Hiding it takes it out
    // of the layout at once. The trend chart lives inside this content, so its pointer is cleared
    // together with it and cannot be left dangling.
    if (_tabContent) {
        _tabContent->hide();
        _tabContent->deleteLater();
        _tabContent = nullptr;
        _trend = nullptr;
    }
    _reportArea->setVisible(_report.has_value());
    // With no report at all, nothing is built and the whole area is hidden. _tabContent stays
    // null, which the next rebuild copes with, and the stock panel is only hidden, so it can be
    // used again.
    if (!_report) {
        if (_stockPanel) {
            _stockPanel->hide();
        }
        return;
    }
    _tabContent = new QWidget(_reportArea);
    _tabContent->setObjectName(QStringLiteral("stats-tab-content"));
    auto* column = new QVBoxLayout(_tabContent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // A report that came with a format error, or that has no typed form, is replaced by a single
    // message. _formatError supplies the text when it is set, and kInvalidJson stands in when it
    // is not. buildTab and productRanking read _typed without checking it, so they may only be
    // reached through the other branch.
    if (_formatError || !_typed) {
        auto* message =
            plainTextLabel(AppStrings::text(_formatError.value_or(QString::fromUtf8(kInvalidJson))), _tabContent, 14);
        message->setObjectName(QStringLiteral("stats-format-error"));
        message->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().error.name()));
        column->addWidget(message);
        _periodLine->hide();
        if (_stockPanel) {
            _stockPanel->hide();
        }
    } else {
        const QTimeZone zone = _controller.clock().localZone();
        const QString from = reportDate(_typed->from, zone);
        QString last;
        // The end of the period is treated as exclusive, so one day, 86 400 000 000 microseconds,
        // is taken off to show the last day covered: an end at midnight opening 1 May reads 30/04.
        // If the text cannot be parsed, the second date stays empty and the line is still shown.
        if (const auto to = parseIsoTime(_typed->to.toStdString(), zone)) {
            last =
                fromUtcMicros(to->utcMicros - 86'400'000'000).toTimeZone(zone).toString(QStringLiteral("dd/MM/yyyy"));
        }
        _periodLine->setText(AppStrings::format("Période : {0} au {1} · jours selon ce PC", {from, last}));
        _periodLine->show();
        // The stock history panel is created on the first visit to this tab, then kept and given
        // new inputs. Its parent is _reportArea and not _tabContent, so it survives the teardown
        // above. On other tabs it is hidden but not destroyed.
        if (_tab == QLatin1String("stock")) {
            if (!_stockPanel) {
                _stockPanel = new StockHistoryPanel(_controller, stockQuery(), _reportGeneration, _reportArea);
                // Position 1 puts the panel ahead of the tab content, which is appended to the end
                // of the same layout further down.
                _reportLayout->insertWidget(1, _stockPanel);
            } else {
                _stockPanel->setInputs(stockQuery(), _reportGeneration);
            }
            _stockPanel->show();
        } else if (_stockPanel) {
            _stockPanel->hide();
        }
        // Runs once _tabContent and _typed are both known to be set; buildTab relies on the two.
        // The footnote is added afterwards so that it closes the column whichever tab was built.
        buildTab(column);
        const QString footnote =
            _tab == QLatin1String("customers")
                ? t("Documents non encore consolidés exclus. Les impayés des clients sont leurs soldes actuels, "
                    "toutes dates.")
                : t("Documents non encore consolidés exclus. Les soldes impayés sont les soldes actuels des documents "
                    "de la période. Hors retours et charges, non encore gérés par ce module.");
        auto* note = plainTextLabel(footnote, _tabContent, 12);
        note->setObjectName(QStringLiteral("stats-footnote"));
        column->addWidget(note);
    }
    _reportLayout->addWidget(_tabContent);
    // Shown now, not on the next turn: a layout pass in between would see no content and scroll to the top.
    _tabContent->show();
    restoreScroll(scrolled);
}

// Puts the scroll bar back in two steps. A scroll bar limits any value to its current range, so
// the position can be restored only as far as the content's height is already known. If 900 is
// wanted and the range still ends at 600, the first call stops at 600 and the second one, on the
// next turn of the event loop, reaches 900.
void StatisticsScreen::restoreScroll(int value) {
    if (auto* content = _scroll->widget(); content != nullptr && content->layout() != nullptr) {
        // Runs the pending layout now, so that the range used by the next call is as close as
        // possible to the new content's height.
        content->layout()->activate();
    }
    _scroll->verticalScrollBar()->setValue(value);
    // The new content may take its full height only once its layouts run.
    QTimer::singleShot(0, this, [self = QPointer<StatisticsScreen>(this), value] {
        // The pointer is checked because the screen may be gone by the time this runs. The value
        // is set again only if the first attempt fell short or the bar has moved since.
        if (self && self->_scroll->verticalScrollBar()->value() != value) {
            self->_scroll->verticalScrollBar()->setValue(value);
        }
    });
}

// Builds the best sellers block shared by the overview and products tabs: a bar chart followed by
// a table, wrapped in one section. It reads _typed directly, so the caller must make sure that a
// typed report exists.
QWidget* StatisticsScreen::productRanking(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    std::vector<ReportBar> bars;
    // Both limits matter: a list of 4 products gives 4 bars, one of 20 gives 10. The table below
    // goes through the whole list. Rows are taken in the order received, without sorting here.
    for (std::size_t i = 0; i < _typed->topProducts.size() && i < 10; ++i) {
        const auto& row = _typed->topProducts[i];
        bars.push_back(
            {dotted({textOf(row, "name"), textOf(row, "sku")}), integerOr(row, "quantity_milli")});
    }
    column->addWidget(reportBars(bars, false, true, box));
    const auto products = [this](const std::string& variantId) {
        return statistics_parts::productOfVariant(_controller, variantId);
    };
    // Finds the catalogue product behind a row by its variant id. A row with no id, with an id
    // that is not a string, or whose variant is not in the catalogue yields nullopt, and the row
    // is still listed without a product. The result holds its own copy of the product's JSON, so
    // the cell does not depend on the catalogue pointer.
    auto productOf = [&products](const nlohmann::json& row) -> std::optional<nlohmann::json> {
        const auto id = row.find("variant_id");
        if (id == row.end() || !id->is_string()) {
            return std::nullopt;
        }
        const CatalogProduct* found = products(id->get<std::string>());
        return found == nullptr ? std::nullopt : std::optional<nlohmann::json>(found->json());
    };
    std::vector<std::vector<ReportCell>> rows;
    for (const auto& row : _typed->topProducts) {
        const auto margin = row.find("margin_xof");
        // An absent or null margin is worded as a cost still to be filled in, while a margin of 0
        // is a real result and is shown as an amount.
        const QString marginText =
            margin == row.end() || margin->is_null() ? t("Coût à renseigner") : fcfa(amountOf(row, "margin_xof"));
        // The first cell has no text of its own; it carries the report row and the matching
        // product for the product column. The cells must follow the order of the headings passed
        // to reportTable below.
        rows.push_back({{QString(), row, productOf(row)},
                        {stateLabel(row), {}, {}},
                        {statsQuantity(integerOr(row, "quantity_milli")), {}, {}},
                        {countText(row, "sale_count"), {}, {}},
                        {fcfa(amountOf(row, "sales_xof")), {}, {}},
                        {marginText, {}, {}}});
    }
    auto* table = reportTable({TLR_TR("Produit / référence"), TLR_TR("État actuel"), TLR_TR("Quantité"),
                               TLR_TR("Ventes"), TLR_TR("Montant"), TLR_TR("Bénéfice brut")},
                              std::move(rows), _images, box);
    table->setObjectName(QStringLiteral("stats-top-products"));
    column->addWidget(table);
    return reportSection(TLR_TR("Produits les plus vendus"), box,
                         TLR_TR("Classement par quantité vendue, regroupé par produit ou variante exacte. "
                                "Jusqu’à 20 références."),
                         parent);
}

// Fills the column for the current tab from the typed report. The widgets are created under
// _tabContent, directly or through a box of their own, so they are destroyed with it at the next
// rebuild.
void StatisticsScreen::buildTab(QVBoxLayout* column) {
    // This reference is good for the duration of the build only. The button handlers connected
    // below capture the screen itself and not this report, since they run later, when another
    // report may have taken its place.
    const StatisticsReport& r = *_typed;
    QWidget* parent = _tabContent;
    const CorvelTheme& theme = currentTheme();
    // Orange, dark enough to read on a light card.
    const QColor orange = theme.dark() ? QColor(0xFF, 0xB7, 0x4D) : QColor(0xA6, 0x57, 0x00);
    const auto products = [this](const std::string& variantId) {
        return statistics_parts::productOfVariant(_controller, variantId);
    };
    // The row is kept in the cell in every case, and the product is added only when the variant id
    // is a string and is found in the catalogue. A product that is no longer in the catalogue can
    // thus still be listed from the report's own data.
    auto productCellOf = [&products](const nlohmann::json& row) {
        ReportCell cell{QString(), row, std::nullopt};
        const auto id = row.find("variant_id");
        if (id != row.end() && id->is_string()) {
            if (const CatalogProduct* found = products(id->get<std::string>())) {
                cell.product = found->json();
            }
        }
        return cell;
    };
    // Makes a cell with text only and passes the value through AppStrings::text. Cells that should
    // skip this step are built as a ReportCell by hand, as for the customer's phone and the
    // register's name.
    auto text = [](const QString& value) {
        return ReportCell{AppStrings::text(value), {}, {}};
    };

    if (_tab == QLatin1String("overview")) {
        const auto& s = r.summary;
        const std::int64_t alerts = r.alertCount();
        column->addWidget(reportMetricRow(
            {reportMetric(TLR_TR("Ventes de stock"), fcfa(amountOf(s, "sales_xof")),
                          AppStrings::format("{0} vente(s)", {countText(s, "sale_count")}), std::nullopt, parent),
             reportMetric(TLR_TR("Encaissements reçus"), fcfa(amountOf(s, "collected_xof")),
                          TLR_TR("Paiements reçus pendant la période"), std::nullopt, parent),
             reportMetric(TLR_TR("Clients acheteurs"), countText(s, "customer_count"),
                          TLR_TR("Ventes et factures manuelles"), std::nullopt, parent),
             reportMetric(TLR_TR("Alertes de stock"), QString::number(alerts),
                          AppStrings::format("{0} rupture(s) · {1} faible(s)", {r.outOfStock, r.lowStock}),
                          alerts >= 1 ? std::optional<QColor>(theme.error) : std::nullopt, parent)},
            parent));
        // _trend is set on this tab alone. rebuildReport clears it with the old content, so it is
        // null while another tab is displayed, and code that uses it has to check.
        _trend = new StatisticsTrendChart(parent);
        _trend->setSeries(r.series);
        column->addWidget(reportSection(TLR_TR("Évolution de l’activité"), _trend,
                                        TLR_TR("Les encaissements peuvent inclure le règlement de factures plus "
                                               "anciennes. Les factures manuelles sont présentées séparément."),
                                        parent));
        column->addWidget(productRanking(parent));
    } else if (_tab == QLatin1String("products")) {
        column->addWidget(productRanking(parent));
        // The report's own count is preferred, because the list may hold only the most recent
        // entries: with 57 additions and 20 rows, the sentence below says 57. The list's size is
        // used only if the count is missing or null.
        const auto added = r.additions.find("added_count");
        const QString count = added != r.additions.end() && !added->is_null()
                                  ? countText(r.additions, "added_count")
                                  : QString::number(r.recentProducts.size());
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.recentProducts) {
            rows.push_back({productCellOf(row), text(originLabel(row)),
                            text(reportDate(textOf(row, "added_at"), _controller.clock().localZone())),
                            text(statsQuantity(integerOr(row, "available_milli"))), text(stateLabel(row))});
        }
        auto* table = reportTable({TLR_TR("Produit / référence"), TLR_TR("Origine"), TLR_TR("Ajout dans Desktop"),
                                   TLR_TR("Disponible"), TLR_TR("État actuel")},
                                  std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-recent-products"));
        column->addWidget(
            reportSection(TLR_TR("Produits ajoutés sur la période"), table,
                          AppStrings::format(
                              "{0} référence(s) ajoutée(s). 20 références les plus récentes. La caisse créatrice vient "
                              "du journal d’activité. Les références anciennes sans attribution restent dans le "
                              "total de la boutique.",
                              {count}),
                          parent));
    } else if (_tab == QLatin1String("stock")) {
        const auto& st = r.stock;
        column->addWidget(plainTextLabel(t("État actuel du stock · toutes les réserves et tous les dépôts. Les filtres "
                                           "de date s’appliquent aux mouvements, pas à cet instantané."),
                                         parent, 13));
        // The shortage figures come from the typed fields and the others from the stock object. A
        // missing count reads 0, whereas a missing value at cost is handed to fcfa as absent.
        column->addWidget(reportMetricRow(
            {reportMetric(TLR_TR("Références actives"), countText(st, "product_count"), std::nullopt, std::nullopt,
                          parent),
             reportMetric(TLR_TR("En rupture"), QString::number(r.outOfStock), std::nullopt, theme.error, parent),
             reportMetric(TLR_TR("Stock faible"), QString::number(r.lowStock), std::nullopt, orange, parent),
             reportMetric(TLR_TR("Valeur au coût connu"), fcfa(amountOf(st, "known_cost_value_xof")),
                          AppStrings::format("{0} coût(s) non renseigné(s)", {countText(st, "unknown_cost_count")}),
                          std::nullopt, parent)},
            parent));
        // The first two bars use the same fields as the figures above, so the numbers match. If
        // the count of healthy products is missing or is not an integer, its bar is drawn with 0.
        column->addWidget(reportSection(TLR_TR("Répartition du stock actuel"),
                                        reportBars({{t("En rupture"), r.outOfStock},
                                                    {t("Stock faible"), r.lowStock},
                                                    {t("Stock suffisant"), integerOr(st, "healthy_count")}},
                                                   false, false, parent),
                                        std::nullopt, parent));
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.stockAlerts) {
            // Read once because it is both shown and used to choose the alert: 0 available gives
            // "Rupture", 500 gives "Faible". The two words are plain literals here and go through
            // AppStrings in the text helper.
            const std::int64_t available = integerOr(row, "available_milli");
            rows.push_back({productCellOf(row), text(statsQuantity(integerOr(row, "physical_milli"))),
                            text(statsQuantity(integerOr(row, "reserved_milli"))), text(statsQuantity(available)),
                            text(available == 0 ? QStringLiteral("Rupture") : QStringLiteral("Faible"))});
        }
        (void)TLR_TR("Rupture");
        (void)TLR_TR("Faible");
        auto* table = reportTable({TLR_TR("Produit / référence"), TLR_TR("Physique"), TLR_TR("Réservé"),
                                   TLR_TR("Disponible"), TLR_TR("Alerte")},
                                  std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-stock-alerts"));
        column->addWidget(reportSection(
            TLR_TR("Produits à réapprovisionner"), table,
            AppStrings::format("Les 50 premières alertes sont affichées. Seuil : {0} unité(s).", {_threshold->text()}),
            parent));
        column->addWidget(reportSection(
            TLR_TR("Mouvements enregistrés sur la période"),
            reportMetricRow(
                {reportMetric(TLR_TR("Entrées"), statsQuantity(r.incomingMilli), std::nullopt, std::nullopt, parent),
                 reportMetric(TLR_TR("Sorties"), statsQuantity(r.outgoingMilli), std::nullopt, std::nullopt, parent),
                 reportMetric(TLR_TR("Mouvements"), countText(r.movements, "movement_count"), std::nullopt,
                              std::nullopt, parent)},
                parent),
            std::nullopt, parent));
    } else if (_tab == QLatin1String("customers")) {
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.customers) {
            // The balance over all dates wins as soon as its key is present, even with a null
            // value: the cell then shows an unknown amount and does not fall back to the period's
            // balance, which would mean something else. due_xof is used only when the key is
            // absent.
            const auto due =
                row.contains("all_dates_due_xof") ? amountOf(row, "all_dates_due_xof") : amountOf(row, "due_xof");
            rows.push_back(
                {text(reportCellText(row, "name")), ReportCell{AppStrings::ltr(reportCellText(row, "phone")), {}, {}},
                 text(reportCellText(row, "purchase_count")), text(fcfa(amountOf(row, "total_xof"))), text(fcfa(due))});
        }
        auto* box = new QWidget(parent);
        auto* boxColumn = new QVBoxLayout(box);
        boxColumn->setContentsMargins(0, 0, 0, 0);
        auto* table = reportTable({TLR_TR("Client"), TLR_TR("Téléphone"), TLR_TR("Achats (période)"),
                                   TLR_TR("Montant (période)"), TLR_TR("Impayés actuels")},
                                  std::move(rows), _images, box);
        table->setObjectName(QStringLiteral("stats-customers"));
        boxColumn->addWidget(table);
        // The explanation depends on _withUnpaid because the list has two meanings: customers who
        // still owe something, even without a purchase in the period, or those who bought during
        // it.
        column->addWidget(reportSection(
            TLR_TR("Clients et impayés"), box,
            _withUnpaid ? TLR_TR("Clients ayant encore un impayé, toutes dates, même sans achat dans la période. "
                                 "Les montants d’achats suivent la période choisie.")
                        : TLR_TR("Clients acheteurs de la période. Les impayés sont les soldes actuels de "
                                 "toutes leurs factures, toutes dates."),
            parent));
        auto* pager = new QWidget(parent);
        auto* row = new QHBoxLayout(pager);
        row->setContentsMargins(0, 0, 0, 0);
        // The total covers all matching customers and not just this page: with 132 customers and
        // 50 rows, the line reads 132. Without a total in the filters, the number of rows received
        // is the best figure available.
        const auto total = r.customerFilters.find("total");
        const QString totalText = total != r.customerFilters.end() && !total->is_null()
                                      ? countText(r.customerFilters, "total")
                                      : QString::number(r.customers.size());
        auto* summary = plainTextLabel(AppStrings::format("{0} client(s) · impayés : {1}",
                                                          {totalText, fcfa(amountOf(r.customerFilters, "due_xof"))}),
                                       pager, 13);
        summary->setObjectName(QStringLiteral("stats-customers-total"));
        // Wrapping is turned off for the pager's labels so that they stay on one line beside the
        // buttons when the row gets narrow.
        summary->setWordWrap(false);
        row->addWidget(summary);
        auto* previous = new QPushButton(t("Clients précédents"), pager);
        previous->setObjectName(QStringLiteral("stats-customers-previous"));
        // The conditions are checked again at the moment of the click, so the page number cannot
        // drop below 1 from here and no second load starts while one is running. The page is
        // changed before startLoad is called.
        connect(previous, &QPushButton::clicked, this, [this] {
            if (_customerPage >= 2 && !_loading) {
                --_customerPage;
                startLoad();
            }
        });
        row->addWidget(previous);
        auto* page = plainTextLabel(AppStrings::format("Page {0}", {_customerPage}), pager, 13);
        page->setWordWrap(false);
        row->addWidget(page);
        auto* next = new QPushButton(t("Clients suivants"), pager);
        next->setObjectName(QStringLiteral("stats-customers-next"));
        connect(next, &QPushButton::clicked, this, [this] {
            if (!_loading) {
                ++_customerPage;
                startLoad();
            }
        });
        row->addWidget(next);
        // The stretch takes the spare width, which keeps the total, the buttons and the page
        // number together at the start of the row.
        row->addStretch(1);
        column->addWidget(pager);
    } else if (_tab == QLatin1String("summary")) {
        const auto& s = r.summary;
        column->addWidget(reportSection(
            TLR_TR("Synthèse financière de la période"),
            reportMetricRow(
                {reportMetric(TLR_TR("Ventes de stock"), fcfa(amountOf(s, "sales_xof")), std::nullopt, std::nullopt,
                              parent),
                 reportMetric(TLR_TR("Factures manuelles"), fcfa(amountOf(s, "invoices_xof")),
                              AppStrings::format("{0} facture(s) · sans stock", {countText(s, "invoice_count")}),
                              std::nullopt, parent),
                 reportMetric(TLR_TR("Encaissements reçus"), fcfa(amountOf(s, "collected_xof")), std::nullopt,
                              std::nullopt, parent),
                 reportMetric(TLR_TR("Reste dû des ventes"), fcfa(amountOf(s, "sale_due_xof")),
                              TLR_TR("Solde actuel des ventes de la période"), std::nullopt, parent),
                 reportMetric(TLR_TR("Reste dû des factures"), fcfa(amountOf(s, "invoice_due_xof")),
                              TLR_TR("Solde actuel des factures de la période"), std::nullopt, parent),
                 reportMetric(TLR_TR("Paiements à vérifier"), fcfa(amountOf(s, "pending_verification_xof")),
                              std::nullopt, std::nullopt, parent),
                 reportMetric(TLR_TR("Bénéfice brut"), fcfa(amountOf(s, "known_margin_xof")),
                              TLR_TR("Hors charges · lignes à coût connu"), std::nullopt, parent),
                 reportMetric(TLR_TR("Quantités vendues"), statsQuantity(r.unitsMilli), std::nullopt, std::nullopt,
                              parent)},
                parent),
            std::nullopt, parent));
        // Shown only when some lines have no purchase cost. They are the reason the gross profit
        // above is described as covering lines with a known cost, and this note tells the user how
        // many are left out.
        if (r.unknownCostLines > 0) {
            column->addWidget(
                plainTextLabel(AppStrings::format("{0} ligne(s) sans coût d’achat : le bénéfice affiché est partiel.",
                                                  {r.unknownCostLines}),
                               parent, 13));
        }
        std::vector<ReportBar> methods;
        for (const auto& row : r.paymentMethods) {
            const QString method = textOf(row, "method");
            // Starts from the raw code, so a payment method with no label here still gets its bar
            // under that code and its amount is not dropped from the breakdown.
            QString name = method;
            if (method == QLatin1String("cash")) {
                name = t("Espèces");
            } else if (method == QLatin1String("card")) {
                name = t("Carte");
            } else if (method == QLatin1String("mobile_money")) {
                name = t("Mobile money");
            }
            methods.push_back({name, integerOr(row, "amount_xof")});
        }
        column->addWidget(reportSection(TLR_TR("Répartition des encaissements"),
                                        reportBars(methods, true, false, parent), std::nullopt, parent));
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.registers) {
            QString name = textOf(row, "name");
            // The suffix needs a boolean true, so a missing or differently typed flag leaves the
            // name as it is. A primary register named "Accueil" reads "Accueil · Caisse
            // principale".
            if (const auto primary = row.find("is_primary");
                primary != row.end() && primary->is_boolean() && primary->get<bool>()) {
                name += QStringLiteral(" · ") + t("Caisse principale");
            }
            // The name is placed in the cell directly, since it is shop data with an already
            // translated suffix and not a text to look up. The remaining cells go through the
            // helper, in the order of the headings below.
            rows.push_back({{name, {}, {}},
                            text(countText(row, "sale_count")),
                            text(fcfa(amountOf(row, "sales_xof"))),
                            text(countText(row, "invoice_count")),
                            text(fcfa(amountOf(row, "invoices_xof"))),
                            text(fcfa(amountOf(row, "collected_xof"))),
                            text(fcfa(amountOf(row, "due_xof")))});
        }
        auto* table =
            reportTable({TLR_TR("Caisse"), TLR_TR("Ventes"), TLR_TR("Montant des ventes"), TLR_TR("Factures manuelles"),
                         TLR_TR("Montant facturé"), TLR_TR("Encaissements"), TLR_TR("Reste à payer")},
                        std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-registers"));
        column->addWidget(reportSection(TLR_TR("Activité par caisse"), table,
                                        TLR_TR("Les encaissements sont attribués à la caisse qui reçoit le "
                                               "paiement."),
                                        parent));
        // These counters come from their own object and are kept apart from the register figures,
        // as they follow neither the chosen period nor the sales total. Missing ones read 0.
        auto* platform = plainTextLabel(
            AppStrings::format("{0} produit(s) · {1} commande(s) vendeur\nLe chiffre d’affaires en ligne n’est pas "
                               "additionné aux ventes de caisse.",
                               {countText(r.platform, "products_count"), countText(r.platform, "orders_count")}),
            parent, 13);
        column->addWidget(reportSection(TLR_TR("Données Solbury chargées"), platform,
                                        TLR_TR("Compteurs actuels des copies importées, indépendants de la "
                                               "période."),
                                        parent));
    } else {
        // Reached for the inactive products tab and for any key not matched above, which mirrors
        // the last label branch in refreshView.
        const auto& ps = r.productStates;
        column->addWidget(plainTextLabel(
            t("État actuel des références, indépendant de la période. Les ventes ci-dessous concernent les produits "
              "actuellement inactifs sur la période choisie."),
            parent, 13));
        // Two kinds of figures sit side by side: the first three describe the present state, while
        // the sales and the units sold below them cover the chosen period.
        column->addWidget(reportMetricRow(
            {reportMetric(TLR_TR("Produits inactifs"), countText(ps, "inactive_count"), std::nullopt, std::nullopt,
                          parent),
             reportMetric(TLR_TR("Stock immobilisé"), statsQuantity(r.inactivePhysicalMilli), std::nullopt,
                          std::nullopt, parent),
             reportMetric(
                 TLR_TR("Valeur au coût connu"), fcfa(amountOf(ps, "inactive_known_cost_xof")),
                 AppStrings::format("{0} coût(s) à renseigner", {countText(ps, "inactive_unknown_cost_count")}),
                 std::nullopt, parent),
             reportMetric(TLR_TR("Ventes de ces produits"), fcfa(amountOf(ps, "inactive_sales_xof")),
                          AppStrings::format("{0} unité(s) sur la période", {statsQuantity(r.inactiveSoldMilli)}),
                          std::nullopt, parent)},
            parent));
        // The inactive count is read here as an integer, while the figure above shows it as text.
        // A count sent as a string would therefore appear in the figure but give a bar of 0.
        column->addWidget(reportSection(TLR_TR("Répartition des références"),
                                        reportBars({{t("Actifs"), integerOr(ps, "active_count")},
                                                    {t("Inactifs"), integerOr(ps, "inactive_count")},
                                                    {t("Supprimés de Desktop"), integerOr(ps, "deleted_count")}},
                                                   false, false, parent),
                                        std::nullopt, parent));
        std::vector<std::vector<ReportCell>> rows;
        for (const auto& row : r.inactiveProducts) {
            const auto active = row.find("source_active");
            // The reason given is the website only when source_active is present and false. If the
            // flag is true, missing or of another type, the product is described as disabled in
            // the desktop application.
            const bool sourceInactive = active != row.end() && active->is_boolean() && !active->get<bool>();
            rows.push_back({productCellOf(row), text(originLabel(row)),
                            text(sourceInactive ? t("Inactif sur le site") : t("Désactivé dans Desktop")),
                            text(statsQuantity(integerOr(row, "physical_milli"))),
                            text(statsQuantity(integerOr(row, "reserved_milli")))});
        }
        auto* table = reportTable(
            {TLR_TR("Produit / référence"), TLR_TR("Origine"), TLR_TR("Motif"), TLR_TR("Physique"), TLR_TR("Réservé")},
            std::move(rows), _images, parent);
        table->setObjectName(QStringLiteral("stats-inactive-products"));
        // The section text speaks of the first 50 references, but no limit is applied here: the
        // table has one line for each row in the report's list.
        column->addWidget(reportSection(
            TLR_TR("Stock des produits inactifs"), table,
            TLR_TR("50 premières références. Utilisez le menu Produits inactifs pour les rechercher, les "
                   "réactiver ou les supprimer. Les ventes et factures historiques restent comptées après "
                   "suppression."),
            parent));
    }
}

} // namespace tlr

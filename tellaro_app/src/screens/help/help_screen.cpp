/*
 * Builds the help page and the dialog that can hold it. The constructor lays out a title, a search
 * field and a scrolling column with a progress ring, then schedules load. load reads the guide
 * file, swaps the ring for one collapsible card per entry and fills the texts. Each entry keeps
 * its source title and body, so retranslate can pass them through t again and applyFilter can
 * match the wording in the current language. Typing, loading and a language change each end in
 * applyFilter, which decides which cards are visible.
 */
#include "tellaro_app/screens/help/help_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"

#include "tlr_contracts/canonical_json.h"

#include <QAction>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcHelp, "tlr.ui.help")

namespace tlr {
namespace {


struct GuideEntry {
    QString title;
    QString body;
};

// The guide's entries in the file's order; none when the file cannot be read or is not the expected array.
// Entries without a text title or body are left out; other keys are ignored.
std::optional<std::vector<GuideEntry>> readGuide(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    try {
        const nlohmann::json guide = parseJson(bytes.toStdString());
        if (!guide.is_array()) {
            return std::nullopt;
        }
        // An array without usable entries still gives a filled optional holding an empty vector.
        // load treats that as a loaded guide and removes the ring, whereas nullopt leaves the ring
        // in place.
        std::vector<GuideEntry> entries;
        for (const nlohmann::json& item : guide) {
            if (!item.is_object()) {
                continue;
            }
            const auto title = item.find("title");
            const auto body = item.find("body");
            if (title == item.end() || !title->is_string() || body == item.end() || !body->is_string()) {
                continue;
            }
            entries.push_back(
                {QString::fromStdString(title->get<std::string>()), QString::fromStdString(body->get<std::string>())});
        }
        return entries;
    } catch (const std::exception& failure) {
        qCWarning(lcHelp) << "guide unreadable:" << failure.what();
        return std::nullopt;
    }
}

} // namespace

// With an empty onClose no close button is made. retranslate has to come after the labels and the
// search field exist, because it writes to them directly.
HelpScreen::HelpScreen(QWidget* parent, std::function<void()> onClose)
    : QWidget(parent), _onClose(std::move(onClose)), _language(AppStrings::language()) {
    setObjectName(QStringLiteral("help-screen"));
    const CorvelTheme& theme = currentTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 16, 28, 16);
    column->setSpacing(10);
    auto* titleRow = new QHBoxLayout;
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("help-title"));
    _title->setTextFormat(Qt::PlainText);
    _title->setFont(corvelFont(22, QFont::Bold));
    titleRow->addWidget(_title, 1);
    if (_onClose) {
        auto* close = new QToolButton(this);
        close->setObjectName(QStringLiteral("help-close"));
        close->setAutoRaise(true);
        close->setToolTip(t("Fermer"));
        close->setAccessibleName(t("Fermer"));
        close->setIcon(appIcon(AppIcon::close, theme.onSurface, 20));
        connect(close, &QToolButton::clicked, this, [this] { _onClose(); });
        titleRow->addWidget(close);
    }
    column->addLayout(titleRow);
    _offline = new QLabel(this);
    _offline->setObjectName(QStringLiteral("help-offline"));
    _offline->setTextFormat(Qt::PlainText);
    column->addWidget(_offline);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("help-search"));
    _search->setClearButtonEnabled(true);
    _search->addAction(appIcon(AppIcon::personSearch, theme.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
    // The text is stored lower-cased and trimmed because applyFilter lower-cases the card text as
    // well: typing "  Stock " searches for "stock", and typing only spaces shows the whole guide
    // again.
    connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        _searchText = text.toLower().trimmed();
        applyFilter();
    });
    column->addWidget(_search);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("help-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    _cards = new QVBoxLayout(content);
    _cards->setContentsMargins(0, 4, 0, 4);
    _cards->setSpacing(8);
    // A turning ring while the guide is not there.
    _progress = new ProgressRing(36, 3, content);
    _progress->setObjectName(QStringLiteral("help-progress"));
    _cards->addWidget(_progress, 0, Qt::AlignHCenter);
    _cards->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    retranslate();
    // Read on the next turn, so that the page shows at once.
    QTimer::singleShot(0, this, &HelpScreen::load);
}

// Once _loaded is set, further calls return early, so cards cannot be added twice. When readGuide
// gives nothing, _loaded stays false and the ring stays, so a later call would try the file again.
void HelpScreen::load() {
    if (_loaded) {
        return;
    }
    const auto guide = readGuide(QString::fromLatin1(guidePath));
    if (!guide) {
        return;
    }
    _loaded = true;
    delete _progress;
    _progress = nullptr;
    QWidget* content = _cards->parentWidget();
    const CorvelTheme& theme = currentTheme();
    int index = 0;
    for (const GuideEntry& item : *guide) {
        Entry entry;
        entry.title = item.title;
        entry.body = item.body;
        auto* card = new QFrame(content);
        card->setObjectName(QStringLiteral("help-card-%1").arg(index));
        card->setProperty("tlrCard", true);
        card->setFrameShape(QFrame::StyledPanel);
        auto* cardColumn = new QVBoxLayout(card);
        cardColumn->setContentsMargins(12, 6, 12, 10);
        auto* header = new QToolButton(card);
        header->setObjectName(QStringLiteral("help-card-header"));
        header->setCheckable(true);
        header->setAutoRaise(true);
        header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        header->setFont(corvelFont(15, QFont::DemiBold));
        header->setIcon(appIcon(AppIcon::help, theme.primary, 18));
        auto* body = new QLabel(card);
        body->setObjectName(QStringLiteral("help-card-body"));
        body->setTextFormat(Qt::PlainText);
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        body->setVisible(false);
        // The header's checked state is the single switch for the body: unchecking it in
        // retranslate hides the body through this connection.
        connect(header, &QToolButton::toggled, body, &QWidget::setVisible);
        cardColumn->addWidget(header);
        cardColumn->addWidget(body);
        // Inserting at index keeps the cards in guide order above the trailing stretch, which is
        // the one item left in _cards once the ring is deleted. Appending would put them below the
        // stretch.
        _cards->insertWidget(index, card);
        entry.card = card;
        entry.header = header;
        entry.text = body;
        _entries.push_back(entry);
        ++index;
    }
    // The new cards are collapsed and get their texts in the current language just below, so a
    // later retranslate in that same language leaves opened cards open.
    _language = AppStrings::language();
    for (Entry& entry : _entries) {
        entry.header->setText(t(entry.title));
        entry.text->setText(t(entry.body));
    }
    applyFilter();
}

void HelpScreen::retranslate() {
    _title->setText(t("Aide et réseau"));
    _offline->setText(t("Guide disponible sans Internet"));
    _search->setPlaceholderText(t("Rechercher dans l’aide"));
    _search->setAccessibleName(t("Rechercher dans l’aide"));
    const AppLanguage language = AppStrings::language();
    // Compared before _language is overwritten, otherwise a change would never be seen.
    const bool changed = language != _language;
    _language = language;
    for (Entry& entry : _entries) {
        // A card belongs to its title and its language: in another language it starts collapsed.
        if (changed) {
            entry.header->setChecked(false);
        }
        entry.header->setText(t(entry.title));
        entry.text->setText(t(entry.body));
    }
    applyFilter();
}

// Title and body are joined by a space and searched as one text, so a search may run from the end
// of the title into the body. Only the card's visibility changes; an open card that is filtered
// out comes back open.
void HelpScreen::applyFilter() {
    for (Entry& entry : _entries) {
        const bool shown = _searchText.isEmpty() ||
                           (t(entry.title) + QLatin1Char(' ') + t(entry.body)).toLower().contains(_searchText);
        entry.card->setVisible(shown);
    }
}

QStringList HelpScreen::shownTitles() const {
    QStringList titles;
    for (const Entry& entry : _entries) {
        // isHidden reports the card's own flag, set by applyFilter. isVisible would be false for
        // every card while the page itself is not on screen.
        if (!entry.card->isHidden()) {
            titles << entry.header->text();
        }
    }
    return titles;
}

// index counts cards in guide order, filtered ones included. Out of range yields null, which
// expanded turns into false.
QToolButton* HelpScreen::cardHeader(int index) const {
    if (index < 0 || index >= int(_entries.size())) {
        return nullptr;
    }
    return _entries[std::size_t(index)].header;
}

bool HelpScreen::expanded(int index) const {
    const QToolButton* header = cardHeader(index);
    return header != nullptr && header->isChecked();
}

void HelpScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
}

// open returns at once, so the caller gets a dialog that is still showing. It deletes itself on
// closing, so the returned pointer must not be used after that.
QDialog* showHelpDialog(QWidget* context) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("help-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->resize(850, 680);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    // The page is a child of the dialog it closes, so the callback keeps a guarded pointer that
    // turns null once the dialog is gone.
    column->addWidget(new HelpScreen(dialog, [dialog = QPointer<QDialog>(dialog)] {
        if (dialog) {
            dialog->reject();
        }
    }));
    dialog->open();
    return dialog;
}

} // namespace tlr

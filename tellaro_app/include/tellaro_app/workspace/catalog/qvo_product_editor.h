#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_product_draft.h"
#include "tlr_workspace/qvo_prompts.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QScrollArea;
class QStandardItemModel;
class QVBoxLayout;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tlr {

class StoreController;
class QvoPreviewStore;

// The media picker: the media library in picker mode under a header with its title and a close button.
// Completes with the media entry the user chose, or none when the picker was closed (or its context went away).
// `filter` is "image", "video" or "all".
QCoro::Task<std::optional<nlohmann::json>> _pickMedia(QPointer<QWidget> context, QPointer<StoreController> controller,
                                                      std::string filter = "image");

// The category chooser: a search field over the options (names containing the search, any case), the selected
// one highlighted; a row closes it with its "term_id", "Annuler" with nothing.
class _TermPicker : public QDialog {
public:
    _TermPicker(std::vector<nlohmann::json> options, std::optional<std::int64_t> selected, QWidget* parent = nullptr);
    const std::optional<std::int64_t>& chosen() const { return _chosen; }
    QLineEdit* search() const { return _search; }
    QListView* list() const { return _list; }
    // The options the list shows now.
    const std::vector<nlohmann::json>& shown() const { return _shown; }

private:
    void redraw();

    std::vector<nlohmann::json> _options;
    std::vector<nlohmann::json> _shown;
    std::optional<std::int64_t> _selected;
    std::optional<std::int64_t> _chosen;
    QLineEdit* _search = nullptr;
    QListView* _list = nullptr;
    QStandardItemModel* _model = nullptr;
};

// The dialogs the product editor opens; the app shows real ones, GUI tests answer them. Each resumes its caller
// on a later turn of the event loop.
class QvoEditorDialogs {
public:
    virtual ~QvoEditorDialogs() = default;
    virtual QCoro::Task<bool> confirm(QPointer<QWidget> parent, QvoConfirmation confirmation);
    virtual QCoro::Task<std::optional<nlohmann::json>>
    pickMedia(QPointer<QWidget> parent, QPointer<StoreController> controller, std::string filter);
    virtual QCoro::Task<std::optional<std::int64_t>>
    pickTerm(QPointer<QWidget> parent, std::vector<nlohmann::json> options, std::optional<std::int64_t> selected);
};

// The marketplace product editor: the draft of a product form answer drawn as one scrollable form (attributes
// and variation cards, choices, stock, shipping, wholesale, files, description images, pickers) and saved as
// one product.save command, resent unchanged until its receipt is final. Closes accepted after an applied save.
class QvoProductEditor : public QDialog {
    Q_OBJECT

public:
    QvoProductEditor(StoreController& controller, nlohmann::json form, nlohmann::json capabilities,
                     QWidget* parent = nullptr, std::shared_ptr<QvoEditorDialogs> dialogs = nullptr);
    ~QvoProductEditor() override;

    // None when the form could not be opened (`failure()` then holds the message).
    QvoProductDraft* draft() { return _draft.get(); }
    const std::optional<QString>& failure() const { return _failure; }
    const std::optional<QString>& message() const { return _message; }
    const std::optional<nlohmann::json>& request() const { return _request; }
    bool saving() const { return _saving; }
    bool locked() const { return _saving || _request.has_value(); }
    bool extended() const { return _draft && _draft->extended(); }
    bool mediaAllowed() const;
    bool stockAllowed() const;
    // The media previews every thumbnail of the form shares.
    const QvoPreviewStore& previews() const { return *_previews; }
    // The field messages of the last save attempt.
    const std::map<std::string, QString>& problems() const { return _problems; }

    void done(int result) override;
    void reject() override;

    // ---- What the user does (awaitable for tests; the buttons run them) ----
    QCoro::Task<> _save();
    // Whether something typed or chosen since the form opened would be lost by closing it now.
    bool unsavedChanges() const;
    // Closes after the user agreed to lose the unsaved changes (at once when there are none).
    QCoro::Task<> closeAsked();
    QCoro::Task<> _generate();
    QCoro::Task<> _removeVariation(QvoVariationPtr variation);
    QCoro::Task<> _insertDescriptionImage();
    QCoro::Task<> _chooseCover(bool gallery = false);
    QCoro::Task<> _chooseCategory();
    QCoro::Task<> chooseVideo();
    QCoro::Task<> chooseVariationImage(QvoVariationPtr variation);
    QCoro::Task<> addFile(QvoVariationPtr variation);

    // Redraws the form from the draft (keeps the scroll position, the focus and the open sections): only the
    // sections whose key moved, unless the form's frame changed.
    void rebuild();
    // Redraws every section from the draft, as a change of the form's frame does.
    void rebuildAll();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void checkOptions() const;
    void spawn(QCoro::Task<> task);
    // The media entry the user picks through the library ("image", "video" or "all"); nothing without a draft,
    // while the form is locked (before the pick or after it) or when the user picked nothing.
    QCoro::Task<std::optional<nlohmann::json>> pickedMedia(std::string filter);
    static QCoro::Task<> guarded(QCoro::Task<> task);
    const nlohmann::json& options() const;
    std::vector<nlohmann::json> optionList(const char* key) const;
    void changed();

    // What the whole form's frame depends on: when it moves, every section is built again.
    std::string formKey() const;
    // Builds the form's sections into `_body`: all of them, or only those whose key moved.
    void buildSections(bool all);
    void addTitleRow(QVBoxLayout* outer);
    QWidget* _text(QWidget* parent, const std::string& key, const QString& label, int lines = 1, bool number = false);
    QWidget* _variationText(QWidget* parent, const QvoVariationPtr& variation, std::size_t index,
                            const std::string& key, const QString& label);
    QWidget* _choice(QWidget* parent, const QString& name, const QString& label, const QString& current,
                     const std::vector<std::pair<QString, QString>>& entries,
                     std::function<void(const QString&)> change, bool disabled);
    QWidget* _attributeEditor(QWidget* parent);
    QWidget* _variationCard(QWidget* parent, const QvoVariationPtr& variation, std::size_t index);
    QWidget* _shippingFields(QWidget* parent, const QvoVariationPtr& variation, std::size_t index);
    QWidget* _wholesaleEditor(QWidget* parent);
    QWidget* _downloadFiles(QWidget* parent, const QvoVariationPtr& variation, const QString& name);
    QWidget* _descriptionEditor(QWidget* parent);
    void refreshDescriptionChips();
    QWidget* chip(QWidget* parent, const QString& name, const QString& label, std::optional<std::int64_t> mediaId,
                  std::function<void()> remove);
    QLabel* problemLabel(QWidget* parent, const std::string& field);

    StoreController& _controller;
    nlohmann::json _capabilities;
    std::shared_ptr<QvoEditorDialogs> _dialogs;
    std::unique_ptr<QvoProductDraft> _draft;
    std::optional<QString> _failure;

    bool _saving = false;
    bool _closed = false;
    // The draft's editable values as the form opened with them: a close after a change asks first.
    std::string _openedState;
    bool _askingToDiscard = false;
    std::optional<nlohmann::json> _request;
    std::optional<QString> _message;
    std::map<std::string, QString> _problems;

    bool _moreOpen = false;
    std::set<const QvoVariation*> _openShipping;
    bool _descriptionFocused = false;
    int _selectionStart = 0;
    int _selectionEnd = 0;

    QScrollArea* _scroll = nullptr;
    QWidget* _body = nullptr;
    // The form's sections in their order, each with the key it was built for.
    struct Section {
        std::string name;
        std::string key;
        QWidget* widget = nullptr;
    };
    std::vector<Section> _sections;
    std::string _formKey;
    std::uint64_t _descriptionVersion = 0;
    QProgressBar* _progress = nullptr;
    QToolButton* _closeIcon = nullptr;
    QLabel* _heading = nullptr;
    QPushButton* _closeButton = nullptr;
    QPushButton* _saveButton = nullptr;
    QPlainTextEdit* _description = nullptr;
    QWidget* _descriptionChips = nullptr;
    // The media ids the description chips show.
    std::vector<std::int64_t> _chipIds;
    QvoPreviewStore* _previews = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr

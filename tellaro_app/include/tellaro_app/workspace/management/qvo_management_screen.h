#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_prompts.h"
#include "tlr_workspace/qvo_store_form.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tlr {

class StoreClient;
class StoreController;
class QvoEditorDialogs;
class QvoCouponDialogs;

// The coupons of one page, each with the lines its card shows (current language).
class QvoCouponModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { linesRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // A page whose rows did not change changes nothing.
    void setRows(std::vector<nlohmann::json> rows);
    const nlohmann::json& row(int index) const { return _rows.at(std::size_t(index)); }
    // The texts of a coupon's card: title, "10 % · Actif", description, uses, expiry (empty lines left out).
    static QStringList cardLines(const nlohmann::json& coupon);

private:
    std::vector<nlohmann::json> _rows;
    std::vector<QStringList> _lines;
};

// Paints a coupon card: an offer mark, the title and its lines.
class QvoCouponDelegate : public QStyledItemDelegate {
public:
    QvoCouponDelegate(std::function<bool()> enabled, std::function<void(int row)> remove,
                      std::function<void(int row)> edit, QObject* parent)
        : QStyledItemDelegate(parent), _enabled(std::move(enabled)), _remove(std::move(remove)),
          _edit(std::move(edit)) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // "Modifier" and "Supprimer" over the card's marks.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // The delete button of a card, at its trailing edge.
    static QRect deleteButton(const QStyleOptionViewItem& option);
    // The edit button, beside the delete one.
    static QRect editButton(const QStyleOptionViewItem& option);

private:
    std::function<bool()> _enabled;
    std::function<void(int row)> _remove;
    std::function<void(int row)> _edit;
};

// The store settings form of the management screen: the values of one checked answer, the chat switched on,
// the patch of changed keys sent as "store.save" and the request kept and resent byte for byte until its
// answer is final. One form shows one answer.
class _StoreEditor : public QWidget {
    Q_OBJECT

public:
    // Fetches a saved image of the marketplace site (at most `maxBytes`).
    using ImageFetch = std::function<QCoro::Task<QByteArray>(std::string url, std::int64_t maxBytes)>;
    using Saved = std::function<QCoro::Task<>(nlohmann::json settings)>;
    using Reload = std::function<QCoro::Task<>()>;

    _StoreEditor(StoreController& controller, nlohmann::json settings, bool write, bool mediaRead, Saved onSaved,
                 Reload onReload, std::shared_ptr<QvoPrompts> prompts, std::shared_ptr<QvoEditorDialogs> dialogs,
                 QWidget* parent = nullptr);
    ~_StoreEditor() override;

    QvoStoreForm& form() { return _form; }
    const std::optional<nlohmann::json>& request() const { return _request; }
    const std::optional<QString>& error() const { return _error; }
    bool saving() const { return _saving; }
    bool _blocked() const { return !_write || _saving || _request.has_value(); }
    void setWrite(bool write);
    // Saved logo and banner are fetched through this, from the site's hosts only; none: the placeholder.
    void setImageFetch(ImageFetch fetch, QStringList hosts);
    // The saved image drawn for the logo or banner, null while none is shown.
    QImage savedImage(bool banner) const;
    // Draws the form again in the current language; the values, the kept request and the messages stay.
    void retranslate();

    QCoro::Task<> _save();
    QCoro::Task<> _reload();
    QCoro::Task<> _countryChanged(QString code);
    QCoro::Task<> _image(bool banner);

private:
    void build();
    void refresh();
    void buildStates();
    QLineEdit* _text(QVBoxLayout* column, const QvoStoreField& field);
    QCheckBox* _check(QVBoxLayout* column, const char* key, const char* label, bool locked = false);
    QWidget* _imageField(bool banner);
    QCoro::Task<> fetchSaved(QString url);

    StoreController& _controller;
    QvoStoreForm _form;
    bool _write;
    bool _mediaRead;
    Saved _onSaved;
    Reload _onReload;
    std::shared_ptr<QvoPrompts> _prompts;
    std::shared_ptr<QvoEditorDialogs> _dialogs;
    std::optional<nlohmann::json> _request;
    std::optional<QString> _error;
    std::map<std::string, QString> _problems;
    bool _saving = false;
    bool _loadingStates = false;
    Generation _statesGeneration;

    QLabel* _errorLabel = nullptr;
    QLabel* _unconfirmed = nullptr;
    QVBoxLayout* _column = nullptr;
    QWidget* _statesBox = nullptr;
    QProgressBar* _statesProgress = nullptr;
    QComboBox* _countryBox = nullptr;
    QPushButton* _saveButton = nullptr;
    QPushButton* _reloadButton = nullptr;
    std::map<std::string, QLineEdit*> _edits;
    std::map<std::string, QLabel*> _problemLabels;
    std::vector<QWidget*> _lockable;
    QWidget* _logoCard = nullptr;
    QWidget* _bannerCard = nullptr;
    ImageFetch _fetch;
    QStringList _hosts;
    std::map<QString, QImage> _savedImages;
    std::set<QString> _fetching;
    Lifetime _lifetime;
};

// The marketplace management pane for the store settings: gates, the load of capabilities (read once with
// "refresh=1"), settings and pending "store." requests, the pending cards with their checks, and the store form.
class QvoManagementScreen : public QWidget {
    Q_OBJECT

public:
    QvoManagementScreen(StoreController& controller, bool store, QWidget* parent = nullptr,
                        std::shared_ptr<QvoPrompts> prompts = nullptr,
                        std::shared_ptr<QvoEditorDialogs> dialogs = nullptr);
    ~QvoManagementScreen() override;

    const std::optional<nlohmann::json>& data() const { return _data; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    bool loading() const { return _loading || _pendingLoading || _busy; }
    bool _write() const;
    _StoreEditor* editor() const { return _editor; }
    QvoCouponModel& coupons() { return *_coupons; }
    const std::vector<std::optional<std::string>>& cursors() const { return _cursors; }
    void setSearchText(const QString& text);
    void next();
    void previous();
    // The coupon search delay (400 ms; tests shorten it).
    void setSearchDelay(std::chrono::milliseconds delay) { _searchTimer.setInterval(delay); }

    QCoro::Task<> _load(bool fresh = false);
    QCoro::Task<> _resume(nlohmann::json operation, bool acknowledge = false);
    QCoro::Task<> _deleteCoupon(nlohmann::json coupon);
    // The coupon form for a listed coupon, or a new one without; a reported change reloads the list fresh.
    QCoro::Task<> _editCoupon(std::optional<nlohmann::json> coupon = std::nullopt);
    // The coupon form, the chooser and the date picker open through this seam.
    void setCouponDialogs(std::shared_ptr<QvoCouponDialogs> dialogs);
    // The store's saved logo and banner come through this (a downloader the screen owns by default).
    void setImageFetch(_StoreEditor::ImageFetch fetch);
    bool canCreate() const;
    static QString _actionLabel(const std::string& action);
    // "applied", else DomainError with the receipt's code and message.
    static void _confirmResult(const nlohmann::json& receipt);
    static std::vector<nlohmann::json> _rows(const nlohmann::json& value);
    // The controller's client once the local server is reached; DomainError "server_required" without one.
    static QPointer<StoreClient> _reachedClient(StoreController& controller);

private:
    bool gatesPass() const;
    bool scope(const std::string& name) const;
    void controllerChanged();
    void refreshView();
    QCoro::Task<> saved(nlohmann::json answer);
    void spawn(QCoro::Task<> task);
    // Marks the screen busy (its last message cleared), waits for the local server and hands back its client.
    QCoro::Task<QPointer<StoreClient>> _startWrite();

    StoreController& _controller;
    const bool _store;
    std::shared_ptr<QvoPrompts> _prompts;
    std::shared_ptr<QvoEditorDialogs> _dialogs;
    std::shared_ptr<QvoCouponDialogs> _couponDialogs;
    _StoreEditor::ImageFetch _imageFetch;
    std::optional<nlohmann::json> _data;
    std::optional<nlohmann::json> _capabilities;
    std::vector<nlohmann::json> _pending;
    std::optional<QString> _error;
    std::optional<QString> _pendingError;
    std::optional<QString> _message;
    bool _loading = false;
    bool _pendingLoading = false;
    bool _busy = false;
    bool _started = false;
    Generation _loadGeneration;
    int _dataGeneration = 0;
    int _editorGeneration = -1;

    int _language = -1;
    QLabel* _hint = nullptr;
    QLabel* _gate = nullptr;
    QWidget* _content = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _readOnly = nullptr;
    QVBoxLayout* _list = nullptr;
    QWidget* _notices = nullptr;
    QPushButton* _retry = nullptr;
    QPointer<_StoreEditor> _editor;

    // Coupons.
    QString _searchText;
    QTimer _searchTimer;
    std::vector<std::optional<std::string>> _cursors{std::nullopt};
    QvoCouponModel* _coupons = nullptr;
    QLineEdit* _search = nullptr;
    QPushButton* _refresh = nullptr;
    QPushButton* _create = nullptr;
    QWidget* _couponBox = nullptr;
    QLabel* _couponNotice = nullptr;
    QListView* _couponList = nullptr;
    QPushButton* _previous = nullptr;
    QPushButton* _next = nullptr;
    QLabel* _page = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr

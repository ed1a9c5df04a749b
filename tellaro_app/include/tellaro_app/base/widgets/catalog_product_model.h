#pragma once

#include "tlr_contracts/catalog_product.h"
#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tlr {

class StoreController;

// The products a screen offers from the controller's catalogue, one row per offered product, without copying
// them: the model holds the catalogue rows it shows and reads each product when a tile is painted. What a tile
// shows is kept only for rows already painted, so that a refresh updates just the tiles whose values changed.
class CatalogProductModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        VariantRole = Qt::UserRole + 1,
        PriceTextRole,
        AvailabilityTextRole,
        AvailableRole, // bool: something can be sold now
        CoverHashRole, // QString, absent without a cover
    };

    // The price and the availability (thousandths) a tile shows for a product.
    struct Figures {
        std::int64_t priceXof = 0;
        std::int64_t availableMilli = 0;
        bool operator==(const Figures&) const = default;
    };
    using FiguresOf = std::function<Figures(const CatalogProduct& product)>;

    // Where the catalogue is read: the controller's list held now (a reading replaces it whole, so the model asks
    // for it each time rather than keeping the list it was made with).
    using CatalogueOf = std::function<const std::vector<CatalogProduct>&()>;
    CatalogProductModel(CatalogueOf catalog, FiguresOf figures, QObject* parent = nullptr);

    // Shows these catalogue rows. The same rows leave the model as it is (returns false); others reset it once.
    bool setRows(std::vector<int> rows);
    // Reads again what the painted rows show: rows whose values changed get `dataChanged`, the others nothing.
    void refresh();
    // Every row painted again (the language changed).
    void repaintAll();
    // In quota mode the availability reads "Quota : …" instead of "Disponible : …".
    void setQuotaMode(bool quota);
    // While disabled (the controller is busy) tiles ignore taps.
    void setEnabled(bool enabled);
    bool enabled() const { return _enabled; }

    const std::vector<int>& rows() const { return _rows; }
    // The product of a model row; none outside the model or when the catalogue shrank under it.
    const CatalogProduct* productAt(int row) const;
    // The model row of a variant; -1 when not offered.
    int rowOfVariant(const QString& variant) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Shown {
        QString variant;
        QString name;
        std::optional<QString> cover;
        Figures figures;
        bool operator==(const Shown&) const = default;
    };
    Shown shownOf(int row) const;
    const Shown& shown(int row) const;
    QString availabilityText(std::int64_t milli) const;

    CatalogueOf _catalog;
    FiguresOf _figures;
    std::vector<int> _rows;
    mutable std::unordered_map<int, Shown> _painted;
    bool _quota = false;
    bool _enabled = true;
};

// The controller's catalogue held at each call, for a model.
CatalogProductModel::CatalogueOf catalogueOf(const StoreController& controller);

// Product pictures read from the register's journal (never downloaded), decoded at the size they are drawn, for
// the tiles a view paints. Asked for a picture it does not hold yet, it starts the read and reports `changed`
// when the answer is in. It holds what it shows, the decoded pictures, never the files: a picture asked at
// another size (the window moved to a screen of another pixel ratio) is read again from the journal.
class ProductPictureCache : public QObject {
    Q_OBJECT

public:
    explicit ProductPictureCache(StoreController& controller, QObject* parent = nullptr);
    ~ProductPictureCache() override;

    struct Picture {
        QPixmap pixmap; // null while loading, missing or broken
        bool broken = false;
    };
    // The picture of `hash` decoded for `width` logical pixels at `ratio`; starts its read when not held.
    Picture picture(const QString& hash, qreal width, qreal ratio);
    // Pictures found missing are read again when next painted (a refresh may have stored them since).
    void forgetMissing();
    // How many reads were started, for the tests.
    int reads() const { return _reads; }
    // The memory the pictures held take (their pixels), for the tests.
    std::size_t heldBytes() const;

Q_SIGNALS:
    void changed();

private:
    struct Entry {
        bool loading = true;
        // The journal holds no picture of that hash.
        bool missing = false;
        QPixmap pixmap;
        bool broken = false;
        // What the read under way decodes for, and what `pixmap` was decoded for.
        qreal wantedWidth = 0;
        qreal wantedRatio = 0;
        int decodedWidth = 0;
        qreal decodedRatio = 0;
    };
    void startRead(const QString& hash, Entry& entry, qreal width, qreal ratio);
    static QCoro::Task<> readOf(QPointer<ProductPictureCache> self, QString hash);
    void checkJournal();

    StoreController& _controller;
    std::map<QString, Entry> _entries;
    std::uint64_t _journal = 0;
    int _reads = 0;
    // Moves on with the journal: a read begun for the previous one is dropped.
    Generation _journalReads;
    Lifetime _lifetime;
};

// Paints a catalogue tile: the picture, the add or blocked sign, the name on two lines at most, the price and
// the availability line, in a raised button panel.
class CatalogProductDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kMaxTileWidth = 220;
    static constexpr int kTileHeight = 150;
    static constexpr int kGap = 8;
    static constexpr int kPictureWidth = 62;
    static constexpr int kPictureHeight = 58;

    CatalogProductDelegate(ProductPictureCache& pictures, QObject* parent = nullptr);

    // The width of one column of the grid; the tile (at most 220 px) stands in its middle.
    void setCellWidth(int width);
    int cellWidth() const { return _cellWidth; }
    // Where the tile of an item whose cell is `cell` is painted.
    static QRect tileRect(const QRect& cell);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The product name as a plain-text tool tip (a name that looks like markup is shown as typed).
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    ProductPictureCache& _pictures;
    int _cellWidth = kMaxTileWidth;
};

// The grid of catalogue tiles: only the tiles on screen are painted, none is a widget. A click, or Enter,
// Return or Space on the current tile, reports `productActivated` for an enabled tile. The tile width follows
// the view's width: as many columns as it holds, each at most 220 px, 8 px apart.
class CatalogProductView : public QListView {
    Q_OBJECT

public:
    CatalogProductView(StoreController& controller, QWidget* parent = nullptr);

    CatalogProductModel* productModel() const;
    CatalogProductDelegate* productDelegate() const { return _delegate; }
    ProductPictureCache* pictures() const { return _pictures; }
    int columns() const { return _columns; }

Q_SIGNALS:
    void productActivated(const QModelIndex& index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitColumns();

    ProductPictureCache* _pictures;
    CatalogProductDelegate* _delegate;
    int _columns = 0;
};

} // namespace tlr

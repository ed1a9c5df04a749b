#pragma once

#include "tlr_domain/lifetime.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tlr {

class StoreController;

// What the product cell of a report row shows: the row's own values first, the local catalogue product only
// for what the row leaves out (a key present with null is the row's answer).
struct ReportProductTexts {
    QString name;
    QString reference;
    QString barcode;
    std::optional<QString> imageHash; // only a hash of 64 lower-case hex digits
    QStringList identifiers;

    static ReportProductTexts of(const nlohmann::json& row, const nlohmann::json* product);
    // The lines under the name, translated.
    QStringList lines() const;
};

// Stored product pictures for the cells of the report tables, read through the controller once per hash.
class ReportImages : public QObject {
    Q_OBJECT

public:
    ReportImages(StoreController& controller, QObject* parent = nullptr);
    ~ReportImages() override;
    // The picture when already read; starts one read for a hash not asked yet.
    std::optional<QPixmap> picture(const QString& hash);
    const QSet<QString>& requested() const { return _requested; }
    StoreController& controller() const { return _controller; }

Q_SIGNALS:
    void pictureArrived();

private:
    void read(QString hash);

    StoreController& _controller;
    QHash<QString, QPixmap> _pictures;
    QSet<QString> _requested;
    Lifetime _lifetime;
};

// One cell of a report table: a text, or a product cell over a report row.
struct ReportCell {
    QString text;
    std::optional<nlohmann::json> productRow;
    std::optional<nlohmann::json> product; // the local catalogue product of the row, when it has one
};

class ReportTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int productRole = Qt::UserRole + 1;

    ReportTableModel(QStringList titles, std::vector<std::vector<ReportCell>> rows, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    const ReportCell* cell(const QModelIndex& index) const;

private:
    QStringList _titles;
    std::vector<std::vector<ReportCell>> _rows;
};

// Paints product cells (picture, name, reference, barcode, identifiers) and wrapped texts.
class ReportCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    ReportCellDelegate(ReportImages* images, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QPointer<ReportImages> _images;
};

// A virtualised table of report rows; its height follows the rows up to a limit, then it scrolls.
class ReportTable : public QTableView {
    Q_OBJECT

public:
    ReportTable(QStringList titles, std::vector<std::vector<ReportCell>> rows, ReportImages* images,
                QWidget* parent = nullptr);
    ReportTableModel* reportModel() const { return _model; }

private:
    ReportTableModel* _model;
};

// Building blocks of the report views; every French text passed is translated here.
QWidget* reportMetric(const QString& label, const QString& value, const std::optional<QString>& caption,
                      std::optional<QColor> color, QWidget* parent);
QWidget* reportSection(const QString& title, QWidget* content, const std::optional<QString>& caption, QWidget* parent);
struct ReportBar {
    QString name;
    std::int64_t value = 0;
};
// "Aucune donnée sur cette période." without items.
QWidget* reportBars(const std::vector<ReportBar>& items, bool money, bool milli, QWidget* parent);
// "Aucune donnée pour cette sélection." without rows.
QWidget* reportTable(const QStringList& titles, std::vector<std::vector<ReportCell>> rows, ReportImages* images,
                     QWidget* parent);
// A row of metric cards that wraps.
QWidget* reportMetricRow(const std::vector<QWidget*>& cards, QWidget* parent);

} // namespace tlr

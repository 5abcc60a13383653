// SPDX-License-Identifier: MIT
#include "imagelist/imagelistmodel.h"

namespace tarnwick {

ImageListModel::ImageListModel(QObject* parent) : QAbstractTableModel(parent) {}

void ImageListModel::addColumn(const QString& header) {
    // The new column goes after the existing ones; with no headers yet it becomes column 0.
    const int column = static_cast<int>(headers_.size());
    beginInsertColumns({}, column, column);
    headers_.append(header);
    endInsertColumns();
}

void ImageListModel::append(const QString& text) {
    append(QStringList{text});
}

void ImageListModel::append(const QStringList& texts) {
    if (texts.isEmpty()) return;
    const int first = count();
    // The rows are announced before the texts are stored. With 3 items and 2 new texts, the new
    // rows are 3 to 4.
    beginInsertRows({}, first, first + static_cast<int>(texts.size()) - 1);
    items_.append(texts);
    endInsertRows();
}

void ImageListModel::remove(int index) {
    // Out-of-range indexes are ignored and emit no signals.
    if (index < 0 || index >= count()) return;
    beginRemoveRows({}, index, index);
    items_.removeAt(index);
    endRemoveRows();
}

void ImageListModel::clear() {
    // Returning early avoids announcing the empty range 0 to -1.
    if (items_.isEmpty()) return;
    // Rows are removed rather than the model reset: a reset would make the
    // header forget the column's width.
    beginRemoveRows({}, 0, count() - 1);
    items_.clear();
    endRemoveRows();
}

void ImageListModel::exchange(int a, int b) {
    // The same index twice, or any index out of range, does nothing. Otherwise only the two rows'
    // display data change, with no row move, so persistent indexes keep their row numbers.
    if (a == b || a < 0 || b < 0 || a >= count() || b >= count()) return;
    items_.swapItemsAt(a, b);
    emit dataChanged(index(a, 0), index(a, 0), {Qt::DisplayRole});
    emit dataChanged(index(b, 0), index(b, 0), {Qt::DisplayRole});
}

int ImageListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : count();
}

int ImageListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant ImageListModel::data(const QModelIndex& index, int role) const {
    // Only column 0 carries text, however many header columns exist.
    if (!index.isValid() || index.column() != 0 || index.row() >= count()) return {};
    if (role == Qt::DisplayRole) return items_.at(index.row());
    return {};
}

QVariant ImageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Horizontal display headers come from the stored names; every other request falls back to the
    // base class.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < headers_.size())
        return headers_.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags ImageListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // ItemIsEditable is not set, so items are selectable but never edited in place.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace tarnwick

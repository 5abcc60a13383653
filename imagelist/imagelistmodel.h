// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractTableModel>
#include <QStringList>

namespace tarnwick {

// The queue of source files: one item per queued file, its text the path and
// nothing else. Items keep the order they were added in and may repeat; the
// list is never sorted and never stored.
class ImageListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit ImageListModel(QObject* parent = nullptr);

    // The list shows no column until start-up adds its single one.
    void addColumn(const QString& header);

    void append(const QString& text);
    // One insertion for the whole batch, so a view lays itself out once.
    void append(const QStringList& texts);
    // Removes one item; the items after it move up by one.
    void remove(int index);
    // Empties the list; the column stays as it is, width included.
    void clear();
    // Exchanges the texts of two items; every other item keeps its own.
    void exchange(int a, int b);

    int count() const { return static_cast<int>(items_.size()); }
    const QString& text(int index) const { return items_.at(index); }
    // A copy for a batch run, so later edits of the list never reach it.
    QStringList items() const { return items_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    QStringList headers_;
    QStringList items_;
};

}  // namespace tarnwick

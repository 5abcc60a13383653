// SPDX-License-Identifier: MIT
#include "imagelist/imagelistview.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

#include "app/names.h"
#include "engine/io/nativename.h"
#include "imagelist/imagelistmodel.h"

namespace tarnwick {

ImageListView::ImageListView(QWidget* parent) : QTreeView(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideNone);
    // Items are moved by the window's own gesture, never dragged out.
    setDragEnabled(false);
    setAutoScroll(false);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // A stretched last section would always fit the view and never let the
    // user widen the column past its edge.
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    setToolTip(text::kListToolTip);
}

ImageListModel* ImageListView::imageList() const {
    return qobject_cast<ImageListModel*>(model());
}

void ImageListView::setImageList(ImageListModel* m) {
    setModel(m);
}

bool ImageListView::acceptsDrop(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return false;
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty()) return false;
    for (const QUrl& url : urls)
        if (!url.isLocalFile() || io::fromFileUrl(url).isEmpty()) return false;
    return true;
}

int ImageListView::selectedRow() const {
    if (selectionModel() == nullptr) return -1;
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ImageListView::selectRow(int row) {
    if (model() == nullptr || selectionModel() == nullptr) return;
    selectionModel()->setCurrentIndex(
        model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ImageListView::mousePressEvent(QMouseEvent* event) {
    QTreeView::mousePressEvent(event);
    emit mouseDown();
    if (indexAt(event->position().toPoint()).isValid()) emit itemClick();
}

void ImageListView::mouseMoveEvent(QMouseEvent* event) {
    // With a button held the view would drag its selection along; moving an
    // item is the window's gesture.
    if (event->buttons() == Qt::NoButton) QTreeView::mouseMoveEvent(event);
    emit mouseMove(event->position().toPoint());
}

void ImageListView::mouseReleaseEvent(QMouseEvent* event) {
    QTreeView::mouseReleaseEvent(event);
    emit mouseUp();
}

void ImageListView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTreeView::mouseDoubleClickEvent(event);
    emit dblClick();
}

void ImageListView::keyPressEvent(QKeyEvent* event) {
    emit keyDown(event->key());
    QTreeView::keyPressEvent(event);
}

namespace {

// Only the paths are taken, never the files: a drop accepted as a move would
// let the file manager delete what it dropped. A drag that offers nothing
// but a move is refused for that reason.
bool acceptAsCopy(QDropEvent* event) {
    const Qt::DropActions possible = event->possibleActions();
    if (!ImageListView::acceptsDrop(event->mimeData()) ||
        !(possible & (Qt::CopyAction | Qt::LinkAction))) {
        event->ignore();
        return false;
    }
    event->setDropAction((possible & Qt::CopyAction) ? Qt::CopyAction : Qt::LinkAction);
    event->accept();
    return true;
}

}  // namespace

void ImageListView::dragEnterEvent(QDragEnterEvent* event) {
    acceptAsCopy(event);
}

void ImageListView::dragMoveEvent(QDragMoveEvent* event) {
    acceptAsCopy(event);
}

void ImageListView::dropEvent(QDropEvent* event) {
    if (!acceptAsCopy(event)) return;
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) paths.append(io::fromFileUrl(url));
    emit filesDropped(paths);
}

}  // namespace tarnwick

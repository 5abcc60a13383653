#include "imagelistview.h"

#include <QHeaderView>

#include "imagelistmodel.h"

namespace tarnwick {

const QString ImageListView::kToolTip = QStringLiteral(
    "Drag and drop files here. Double-click item to remove it. Move | line to right and out of "
    "window to reveal full names.");

ImageListView::ImageListView(QWidget* parent) : QTreeView(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideNone);
    // A stretched last section would always fit the view and never let the
    // user widen the column past its edge.
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    setToolTip(kToolTip);
}

ImageListModel* ImageListView::imageList() const {
    return qobject_cast<ImageListModel*>(model());
}

void ImageListView::setImageList(ImageListModel* m) {
    setModel(m);
}

}  // namespace tarnwick

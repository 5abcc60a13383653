// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>
#include <QTreeView>

class QMimeData;

namespace tarnwick {

class ImageListModel;

// The list as the user sees it: a report view with one column. The column
// can be dragged wider than the view, which then scrolls sideways so long
// paths can be read whole.
//
// The view decides only what a drag over it may drop (local files, nothing
// else); everything else it passes on as signals, for the window's handlers
// to decide: presses, moves and releases of the mouse, keys, double-clicks
// and dropped files.
class ImageListView : public QTreeView {
    Q_OBJECT
  public:
    explicit ImageListView(QWidget* parent = nullptr);

    ImageListModel* imageList() const;
    void setImageList(ImageListModel* model);

    // True when the drag carries a list of local files and nothing else.
    static bool acceptsDrop(const QMimeData* data);

    // The selected item's position, or -1 when none is selected.
    int selectedRow() const;
    // Selects the item at `row` and makes it the current one.
    void selectRow(int row);

  signals:
    void mouseDown();
    // A press on an item, after the press selected it.
    void itemClick();
    // Every move over the list, in viewport coordinates, with or without a
    // pressed button.
    void mouseMove(const QPoint& position);
    void mouseUp();
    void keyDown(int key);
    void dblClick();
    // The local paths of a drop, in the drop's order.
    void filesDropped(const QStringList& paths);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

}  // namespace tarnwick

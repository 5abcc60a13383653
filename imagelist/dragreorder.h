// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QString>

class QTimer;

namespace tarnwick {

class ImageListModel;
class ImageListView;

// Moving an item by dragging it over the others: while the button is held,
// the dragged item's text is exchanged with the text of each item the
// pointer crosses, and resting near the top or bottom edge keeps the item
// moving and the list scrolling. The dragged item is followed through
// insertions and removals, and a removed one is forgotten.
class DragReorder : public QObject {
    Q_OBJECT
  public:
    // `dragPicture` is the pointer shown while dragging; when it is missing
    // or unreadable the closed hand stands in.
    DragReorder(ImageListView& view, ImageListModel& model, QString dragPicture,
                QObject* parent = nullptr);

  private:
    void press();
    void pressOnItem();
    void move(const QPoint& position);
    void release();
    bool moveDraggedItem(const QPoint& position);
    void scrollTick();

    ImageListView& view_;
    ImageListModel& model_;
    QString dragPicture_;
    bool buttonDown_ = false;
    QPersistentModelIndex draggedItem_;
    QPoint lastPosition_;
    QTimer* scrollTimer_ = nullptr;
};

}  // namespace tarnwick

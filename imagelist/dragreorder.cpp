// SPDX-License-Identifier: MIT
#include "imagelist/dragreorder.h"

#include <QCursor>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "app/smallfile.h"

namespace tarnwick {

namespace {
// How often a dragged item moves on while the pointer rests near the top or
// bottom edge of the list.
constexpr int kScrollMilliseconds = 60;
// A pointer picture is a few kilobytes; anything far larger is no picture.
constexpr qint64 kMaxPictureBytes = 1 << 20;

// How near the top or bottom edge of the list a dragged item makes it scroll.
int dragEdge(const QWidget* list) {
    return std::max(8, list->fontMetrics().height());
}
}  // namespace

DragReorder::DragReorder(ImageListView& view, ImageListModel& model, QString dragPicture,
                         QObject* parent)
    : QObject(parent), view_(view), model_(model), dragPicture_(std::move(dragPicture)) {
    scrollTimer_ = new QTimer(this);
    scrollTimer_->setInterval(kScrollMilliseconds);
    connect(scrollTimer_, &QTimer::timeout, this, &DragReorder::scrollTick);
    connect(&view_, &ImageListView::mouseDown, this, &DragReorder::press);
    connect(&view_, &ImageListView::itemClick, this, &DragReorder::pressOnItem);
    connect(&view_, &ImageListView::mouseMove, this, &DragReorder::move);
    connect(&view_, &ImageListView::mouseUp, this, &DragReorder::release);
}

void DragReorder::press() {
    buttonDown_ = true;
}

void DragReorder::pressOnItem() {
    // A missing or unreadable drag picture leaves the closed hand; the
    // gesture goes on either way.
    QPixmap picture;
    std::optional<QByteArray> bytes;
    try {
        bytes = readSmallFile(dragPicture_, kMaxPictureBytes);
    } catch (...) {
    }
    if (bytes && picture.loadFromData(*bytes))
        view_.viewport()->setCursor(QCursor(picture));
    else
        view_.viewport()->setCursor(Qt::ClosedHandCursor);
    const int row = view_.selectedRow();
    draggedItem_ = row >= 0 ? QPersistentModelIndex(model_.index(row, 0)) : QPersistentModelIndex();
}

void DragReorder::move(const QPoint& position) {
    if (!buttonDown_) return;
    lastPosition_ = position;
    moveDraggedItem(position);
    const int edge = dragEdge(&view_);
    const int height = view_.viewport()->height();
    if (position.y() < edge || position.y() >= height - edge)
        scrollTimer_->start();
    else
        scrollTimer_->stop();
}

void DragReorder::release() {
    buttonDown_ = false;
    scrollTimer_->stop();
    view_.viewport()->unsetCursor();
}

// Exchanges the dragged item's text with the text of the item under the
// pointer, and scrolls on when the pointer is near the top or bottom edge of
// the list. True when the list scrolled.
bool DragReorder::moveDraggedItem(const QPoint& position) {
    const QModelIndex under = view_.indexAt(position);
    if (!under.isValid() || !draggedItem_.isValid()) return false;
    const int dragged = draggedItem_.row();
    const int target = under.row();
    if (model_.text(dragged) == model_.text(target)) return false;
    model_.exchange(dragged, target);
    view_.selectRow(target);
    draggedItem_ = QPersistentModelIndex(model_.index(target, 0));

    const int edge = dragEdge(&view_);
    const int height = view_.viewport()->height();
    int step = 0;
    if (position.y() < edge)
        step = -1;
    else if (position.y() >= height - edge)
        step = 1;
    const int reveal = target + step;
    if (step == 0 || reveal < 0 || reveal >= model_.count()) return false;
    // One row at a time, so the item under the pointer is always the next
    // one and the dragged item passes every item on its way.
    const QRect next = view_.visualRect(model_.index(reveal, 0));
    if (next.top() >= 0 && next.bottom() < height) return false;
    QScrollBar* bar = view_.verticalScrollBar();
    const int before = bar->value();
    bar->setValue(before + step);
    return bar->value() != before;
}

void DragReorder::scrollTick() {
    if (!buttonDown_) {
        scrollTimer_->stop();
        return;
    }
    // A pointer past the edge still means the row at the edge.
    const int height = view_.viewport()->height();
    const QPoint at(lastPosition_.x(), std::clamp(lastPosition_.y(), 0, height - 1));
    if (moveDraggedItem(at)) return;
    // Next to an item with the same text nothing is exchanged; scroll anyway
    // so the dragged item can pass it.
    QScrollBar* bar = view_.verticalScrollBar();
    bar->setValue(bar->value() + (at.y() < height / 2 ? -1 : 1));
}

}  // namespace tarnwick

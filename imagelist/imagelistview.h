#pragma once

#include <QTreeView>

namespace tarnwick {

class ImageListModel;

// The list as the user sees it: a report view with one column. The column
// can be dragged wider than the view, which then scrolls sideways so long
// paths can be read whole.
class ImageListView : public QTreeView {
    Q_OBJECT
  public:
    static const QString kToolTip;

    explicit ImageListView(QWidget* parent = nullptr);

    ImageListModel* imageList() const;
    void setImageList(ImageListModel* model);
};

}  // namespace tarnwick

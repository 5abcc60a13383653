#pragma once

#include <QCursor>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "settings.h"

class QButtonGroup;
class QGroupBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;
class QUrl;

namespace tarnwick {

class BatchRun;
class Dialogs;
class ImageListModel;
class ImageListView;
class ListFiller;
struct RunSummary;

// What the application title becomes for a product display name: trailing
// words are cut until it is at most 40 characters long. A name without a
// blank has nothing to cut and is kept whole.
QString applicationTitleFor(const QString& displayName);

// True when the path exists and its modification time can be read.
bool FileExists(const QString& path);

// The one working window: the image list, its buttons, the option panel, the
// output folder, the start button and the progress bar. Widgets carry their
// control names as object names (ListView1, PushButton1..6, Option1..9,
// Frame1..6, Text1, ProgressBar1).
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    // The outside world start-up touches, replaceable so tests never open a
    // browser or depend on the program's folder.
    struct Hooks {
        QString appFolder;                         // empty: the data folder (datafolder.h)
        std::function<int()> drawPercent;          // a whole number from 1 to 100
        std::optional<QString> homePage;           // nullopt: the address the build names
        std::function<void(const QUrl&)> openUrl;  // empty: the desktop's browser or file manager
        std::function<bool()> startEngine;         // empty: the imaging engine's own check
    };

    static constexpr int kClientWidth = 536;
    static constexpr int kClientHeight = 604;
    static constexpr int kColumnWidth = 467;

    // Builds the window and runs start-up; messages of start-up go through
    // `dialogs`, which must outlive the window.
    explicit MainWindow(Dialogs& dialogs, Hooks hooks = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    ImageListModel& imageList() { return *model_; }
    // Signed whole degrees, "-90" meaning 90 degrees clockwise.
    const QString& rotationDegrees() const { return rotationDegrees_; }
    bool engineFailed() const { return engineFailed_; }
    bool isRunning() const { return runActive_; }

    // The busy state: a batch run (or any long gathering) holds it; the
    // pointer shows it and hover rules leave it alone.
    bool isBusy() const { return busy_; }
    void setBusy(bool busy);

  public slots:
    void PushButton1_Click();
    void PushButton2_Click();
    void PushButton3_Click();
    void PushButton4_Click();
    void PushButton5_Click();
    void PushButton6_Click();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void Option4_Click();
    void Option5_Click();
    void Option6_Click();
    void Option7_Click();
    void Option8_Click();
    void Option9_Click();
    void Text1_Change();

    void ListView1_MouseDown();
    void ListView1_ItemClick();
    void ListView1_MouseMove(const QPoint& position);
    void ListView1_MouseUp();
    void ListView1_KeyDown(int key);
    void ListView1_DblClick();
    void ListView1_OLEDragDrop(const QStringList& paths);

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildControls();
    void Form_Load();
    void Form_QueryUnload();
    void ApplySkin();
    void SetApplicationTitle();
    void VisitHomePage();
    void RecordSampleFiles();
    void loadHandCursor(const QString& path);
    void openUrl(const QUrl& url);

    void LoadSampleFiles(ImageListModel& list);
    void removeSelectedItem();
    bool moveDraggedItem(const QPoint& position);
    void dragScrollTick();
    void showListReports();

    void saveGroup(std::initializer_list<int> options);
    void setAngle(int magnitude);
    QString angleFromButtons() const;
    void optionClicked(int number);

    void onFileStarted(quint64 run, int started, int total, const QString& source);
    void onFailure(quint64 run, int line, const QString& description);
    void onFinished(quint64 run);
    void showPendingReports();
    void finishRun();
    void stopRun();

    Dialogs& dialogs_;
    Hooks hooks_;
    Settings settings_;

    ImageListModel* model_ = nullptr;
    ImageListView* list_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLineEdit* text1_ = nullptr;
    std::array<QPushButton*, 7> push_{};      // [1]..[6]
    std::array<QRadioButton*, 10> option_{};  // [1]..[9]
    std::array<QGroupBox*, 7> frame_{};       // [1]..[6]

    QCursor handCursor_{Qt::PointingHandCursor};
    QString rotationDegrees_ = QStringLiteral("-90");
    bool engineFailed_ = false;
    bool busy_ = false;

    // Filling the list: gathering runs off this thread; its reports wait
    // here until they are shown, one after another.
    ListFiller* filler_ = nullptr;
    std::deque<std::tuple<QString, int, QString>> listReports_;
    bool showingListReports_ = false;

    // Moving an item by dragging it over the others. The dragged item is
    // followed through insertions and removals, and a removed one is
    // forgotten.
    bool listMouseDown_ = false;
    QPersistentModelIndex draggedItem_;
    QPoint lastDragPosition_;
    QTimer* dragScroll_ = nullptr;

    // The run in progress. Callbacks of a run carry its number, so news
    // from a run that has been stopped is ignored.
    std::unique_ptr<BatchRun> run_;
    quint64 runNumber_ = 0;
    bool runActive_ = false;
    std::deque<std::pair<int, QString>> pendingReports_;
    bool showingReports_ = false;
    bool finishPending_ = false;
};

}  // namespace tarnwick

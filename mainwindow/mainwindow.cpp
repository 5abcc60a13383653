// SPDX-License-Identifier: MIT
#include "mainwindow/mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include "app/dialogs.h"
#include "app/errorreport.h"
#include "app/folderpicker.h"
#include "imagelist/addfiles.h"
#include "imagelist/dragreorder.h"
#include "imagelist/imagelistmodel.h"
#include "imagelist/imagelistview.h"
#include "imagelist/listfiller.h"
#include "imagelist/samplefiles.h"
#include "mainwindow/datafolder.h"
#include "mainwindow/optionpanel.h"
#include "mainwindow/runcontroller.h"

namespace tarnwick {

namespace {

// The exclusive group a control belongs to, if it is an option button.
const QButtonGroup* exclusiveGroupOf(const QWidget* widget) {
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    if (button == nullptr || button->group() == nullptr || !button->group()->exclusive())
        return nullptr;
    return button->group();
}

}  // namespace

MainWindow::MainWindow(Dialogs& dialogs, Hooks hooks, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), hooks_(std::move(hooks)) {
    if (hooks_.appFolder.isEmpty()) hooks_.appFolder = dataFolder();
    if (!hooks_.openUrl) hooks_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    controls_ = buildControls(*this);
    model_ = new ImageListModel(this);
    controls_.list->setImageList(model_);
    filler_ = new ListFiller(*model_, this);
    dragReorder_ =
        new DragReorder(*controls_.list, *model_, hooks_.appFolder + file::kDragPicture, this);
    options_ = new OptionPanel(controls_, settings_, this);
    runs_ = new RunController(dialogs_, *controls_.progress, this);
    connectParts();
    watchSettings();

    const StartupResult started =
        startUp(*this, controls_, *model_, *options_, settings_, dialogs_, hooks_);
    handCursor_ = started.handCursor;
    engineFailed_ = started.engineFailed;
}

MainWindow::~MainWindow() {
    // The run's news must not reach a window that is half gone.
    runs_->disconnect(this);
    runs_->closeDown();
}

void MainWindow::connectParts() {
    setMouseTracking(true);
    installEventFilter(this);
    for (QPushButton* button : std::as_const(controls_.pushButtons)) {
        button->setMouseTracking(true);
        button->installEventFilter(this);
    }
    for (QWidget* frame : std::as_const(controls_.frames)) {
        frame->setMouseTracking(true);
        frame->installEventFilter(this);
    }
    controls_.list->viewport()->setMouseTracking(true);
    controls_.list->viewport()->installEventFilter(this);

    connect(controls_.addFilesButton, &QPushButton::clicked, this, &MainWindow::addImageFiles);
    connect(controls_.startButton, &QPushButton::clicked, this, &MainWindow::startRun);
    connect(controls_.addFolderButton, &QPushButton::clicked, this, &MainWindow::addFolder);
    connect(controls_.clearListButton, &QPushButton::clicked, this, &MainWindow::clearList);
    connect(controls_.samplesButton, &QPushButton::clicked, this, &MainWindow::loadSampleFiles);
    connect(controls_.pickOutputButton, &QPushButton::clicked, this, &MainWindow::pickOutputFolder);
    // Every change is stored at once, typed or set by the program.
    connect(controls_.outputFolderEdit, &QLineEdit::textChanged, this,
            [this](const QString& folder) { settings_.setText(key::kOutputFolder, folder); });

    connect(controls_.list, &ImageListView::keyDown, this, [this](int key) {
        if (key == Qt::Key_Delete) removeSelectedItem();
    });
    connect(controls_.list, &ImageListView::dblClick, this, &MainWindow::removeSelectedItem);
    connect(controls_.list, &ImageListView::filesDropped, this, &MainWindow::addDroppedPaths);
    connect(filler_, &ListFiller::activeChanged, this,
            [this](bool active) { setBusy(active || isRunning()); });
    connect(filler_, &ListFiller::failure, runs_, &RunController::queueReport);
    connect(runs_, &RunController::runningChanged, this,
            [this](bool running) { setBusy(running); });
}

// A settings file that fails is told once, in a box that leaves the window
// usable; the choices still work for this session from memory.
void MainWindow::watchSettings() {
    // Told from the event loop: at the start the window is up by then (a box
    // shown before it would end up behind it), and a write made inside a
    // click or a keystroke is over before the box appears.
    const auto tell = [this](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { dialogs_.report(text, QString(), {}); }, Qt::QueuedConnection);
    };
    switch (settings_.loadProblem()) {
        case Settings::LoadProblem::Unreadable:
            tell(text::kSettingsNotRead.arg(settings_.fileName()));
            break;
        case Settings::LoadProblem::Damaged:
            // Told when the first choice is saved, with where the old file went.
            break;
        case Settings::LoadProblem::None:
            break;
    }
    settings_.onWriteFailure(
        [tell](const QString& file) { tell(text::kSettingsNotSaved.arg(file)); });
    settings_.onSetAside([tell](const QString& file, const QString& kept) {
        tell(text::kSettingsSetAside.arg(file, kept));
    });
}

QString MainWindow::rotationDegrees() const {
    return options_->choice().degreesText();
}

bool MainWindow::isRunning() const {
    return runs_->isRunning();
}

// ---------------------------------------------------------------------------
// Push buttons

void MainWindow::addImageFiles() {
    Trap trap(dialogs_, QString::fromLatin1(location::kAddFiles));
    AddImageFiles(dialogs_, *model_, trap);
}

void MainWindow::startRun() {
    runs_->start(model_->items(), options_->choice(), controls_.outputFolderEdit->text(),
                 engineFailed_);
}

void MainWindow::addFolder() {
    namespace step = line::addfolder;
    Trap trap(dialogs_, QString::fromLatin1(location::kAddFolder));
    QString extension;
    trap.step(step::kExtension, [&] {
        extension =
            dialogs_.inputText(text::kExtensionPrompt, QString(), settings_.text(key::kExtension));
        if (!extension.isEmpty()) settings_.setText(key::kExtension, extension);
    });
    if (extension.isEmpty()) return;
    QString folder;
    trap.step(step::kPicker, [&] {
        folder = BrowseForFolder(dialogs_, text::kPickFolderPrompt,
                                 settings_.text(key::kAddFolderFolder));
    });
    if (folder.isEmpty()) return;
    trap.step(step::kStoreFolder, [&] { settings_.setText(key::kAddFolderFolder, folder); });
    // Gathering goes on off this thread; the busy state lasts until the
    // last item is in the list.
    trap.step(step::kGather, [&] { filler_->addFolder(folder, QStringLiteral("*.") + extension); });
}

void MainWindow::clearList() {
    Trap trap(dialogs_, QString::fromLatin1(location::kClearList));
    trap.step(line::clearlist::kClear, [&] {
        if (!isBusy()) model_->clear();
    });
}

void MainWindow::loadSampleFiles() {
    Trap trap(dialogs_, QString::fromLatin1(location::kLoadSamples));
    trap.step(line::samples::kLoad, [&] {
        const QString record = UnscrambleText(
            settings_.text(key::kSampleRecord, QStringLiteral("False")), text::kSampleRecordKey);
        const QStringList paths = record.isEmpty() ? QStringList() : record.split(QLatin1Char('|'));
        for (const QString& path : paths)
            if (FileExists(path) && !IsInList(*model_, path)) model_->append(path);
        if (dialogs_.question(text::kSamplesQuestion))
            openUrl(QUrl::fromLocalFile(sampleFolder(hooks_.appFolder) + QLatin1Char('/')));
    });
}

void MainWindow::pickOutputFolder() {
    namespace step = line::outputfolder;
    Trap trap(dialogs_, QString::fromLatin1(location::kPickOutputFolder));
    QString picked;
    trap.step(step::kPicker, [&] {
        picked = BrowseForFolder(dialogs_, text::kPickFolderPrompt,
                                 settings_.text(key::kOutputPickerFolder));
    });
    if (picked.isEmpty()) return;
    trap.step(step::kRemember, [&] { settings_.setText(key::kOutputPickerFolder, picked); });
    if (!picked.endsWith(QLatin1Char('/')))
        trap.step(step::kAddSeparator,
                  [&] { controls_.outputFolderEdit->setText(picked + QLatin1Char('/')); });
    else
        trap.step(step::kTakeAsIs, [&] { controls_.outputFolderEdit->setText(picked); });
}

void MainWindow::addDroppedPaths(const QStringList& paths) {
    // Whatever happens here, what was appended stays and the program goes on.
    try {
        filler_->addDropped(paths);
    } catch (...) {
    }
}

void MainWindow::openUrl(const QUrl& url) {
    hooks_.openUrl(url);
}

void MainWindow::removeSelectedItem() {
    if (isBusy() || model_->count() <= 0) return;
    const int row = controls_.list->selectedRow();
    if (row >= 0) model_->remove(row);
}

// ---------------------------------------------------------------------------
// Closing, pointer and keyboard

void MainWindow::closeEvent(QCloseEvent* event) {
    Trap trap(dialogs_, QString::fromLatin1(location::kShutdown));
    // A run in progress stops without leaving a partial file behind, and
    // reports still waiting go with the window.
    trap.step(line::shutdown::kStopRun, [&] { runs_->closeDown(); });
    event->accept();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Escape reaches the window from any control that has no use for it.
    if (event->key() == Qt::Key_Escape && isRunning()) {
        runs_->cancel();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWindow::setBusy(bool busy) {
    // A run that ends while the list is still being filled leaves the
    // window busy; the filler clears it when it is done.
    busy_ = busy || (filler_ != nullptr && filler_->isActive());
    if (busy_)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (event->type() == QEvent::KeyPress) {
        // Enter presses a focused button, as on every desktop.
        auto* button = qobject_cast<QPushButton*>(widget);
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (button != nullptr && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            button->click();
            return true;
        }
    }
    if (event->type() != QEvent::MouseMove || busy_) return QWidget::eventFilter(watched, event);
    const auto* move = static_cast<QMouseEvent*>(event);
    // A move over a child without tracking of its own (an option button,
    // the text box, the progress bar) reaches its container too; only the
    // background of the watched widget itself counts.
    if (widget != nullptr && widget->childAt(move->position().toPoint()) == nullptr) {
        if (controls_.pushButtons.contains(widget))
            setCursor(handCursor_);
        else
            unsetCursor();
    }
    return QWidget::eventFilter(watched, event);
}

bool MainWindow::focusNextPrevChild(bool next) {
    QWidget* current = focusWidget();
    if (current == nullptr) return QWidget::focusNextPrevChild(next);
    const QButtonGroup* leaving = exclusiveGroupOf(current);
    QWidget* candidate = current;
    for (;;) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (candidate == current) return false;
        if (!isAncestorOf(candidate) || !(candidate->focusPolicy() & Qt::TabFocus) ||
            !candidate->isEnabled() || !candidate->isVisibleTo(this))
            continue;
        const QButtonGroup* group = exclusiveGroupOf(candidate);
        if (group != nullptr && group == leaving) continue;
        if (group != nullptr && group->checkedButton() != nullptr &&
            group->checkedButton()->isEnabled())
            candidate = group->checkedButton();
        candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
}

}  // namespace tarnwick

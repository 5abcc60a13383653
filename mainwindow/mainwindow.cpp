#include "mainwindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "addfiles.h"
#include "addfolder.h"
#include "batchrun.h"
#include "datafolder.h"
#include "dialogs.h"
#include "errorreport.h"
#include "folderpicker.h"
#include "imagelistmodel.h"
#include "imagelistview.h"
#include "listfiller.h"
#include "paths.h"
#include "samplefiles.h"

namespace tarnwick {

namespace {

const QString kProductName = QStringLiteral("Tarnwick");
const QString kProgressCaption = QStringLiteral("Progress Bar");
const QString kEngineFailed = QStringLiteral("GDI+ Initialization Failed.");
// How often a dragged item moves on while the pointer rests near the top or
// bottom edge of the list.
constexpr int kDragScrollMilliseconds = 60;

// How near the top or bottom edge of the list a dragged item makes it scroll.
int dragEdge(const QWidget* list) {
    return std::max(8, list->fontMetrics().height());
}

// Frames draw their line through the middle of the caption, so a frame
// placed just below another's caption never covers that frame's line.
QString frameStyle(const QColor& background) {
    return QStringLiteral(
               "QGroupBox { background-color: %1; border: 1px solid palette(mid);"
               " margin-top: 7px; }\n"
               "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
               " left: 6px; padding: 0px 2px; background-color: %1; }\n")
        .arg(background.name());
}

// Designer measures are in twips; the window works in pixels at 96 dpi.
int px(int twips) {
    return static_cast<int>(std::lround(twips / 15.0));
}
QRect twipsRect(int left, int top, int width, int height) {
    return {px(left), px(top), px(width), px(height)};
}

QFont arialBold(double points) {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(points);
    font.setBold(true);
    return font;
}

void setBackground(QWidget* widget, const QColor& colour, bool fill = true) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(fill);
}

// The leading whole number of a text, 0 when it has none.
qlonglong leadingNumber(const QString& text) {
    static const QRegularExpression number(QStringLiteral("^\\s*([-+]?\\d+)"));
    const QRegularExpressionMatch m = number.match(text);
    if (!m.hasMatch()) return 0;
    bool ok = false;
    const qlonglong value = m.captured(1).toLongLong(&ok);
    return ok ? value : 0;
}

bool isQuarterTurn(const QString& degrees) {
    static const QStringList valid = {QStringLiteral("-90"),  QStringLiteral("90"),
                                      QStringLiteral("-180"), QStringLiteral("180"),
                                      QStringLiteral("-270"), QStringLiteral("270")};
    return valid.contains(degrees);
}

QString optionKey(int number) {
    return QStringLiteral("Option%1").arg(number);
}

}  // namespace

QString applicationTitleFor(const QString& displayName) {
    QString title = displayName;
    for (;;) {
        const qsizetype blank = title.lastIndexOf(QLatin1Char(' '));
        if (blank < 0) break;
        title.truncate(blank);
        if (title.size() <= 40) break;
    }
    return title;
}

bool FileExists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.lastModified().isValid();
}

MainWindow::MainWindow(Dialogs& dialogs, Hooks hooks, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), hooks_(std::move(hooks)) {
    if (hooks_.appFolder.isEmpty()) hooks_.appFolder = dataFolder();
    buildControls();
    Form_Load();
}

MainWindow::~MainWindow() {
    stopRun();
}

void MainWindow::buildControls() {
    setObjectName(QStringLiteral("Form1"));
    setFixedSize(kClientWidth, kClientHeight);
    setFont(arialBold(9));

    auto pushButton = [this](int number, const QString& caption, QWidget* container, QRect r) {
        auto* b = new QPushButton(caption, container);
        b->setObjectName(QStringLiteral("PushButton%1").arg(number));
        b->setGeometry(r);
        b->setFont(arialBold(11.25));
        b->setMouseTracking(true);
        b->installEventFilter(this);
        push_[number] = b;
        return b;
    };
    auto frame = [this](int number, const QString& caption, QWidget* container, QRect r) {
        auto* f = new QGroupBox(caption, container);
        f->setObjectName(QStringLiteral("Frame%1").arg(number));
        f->setGeometry(r);
        setBackground(f, Qt::white);
        f->setMouseTracking(true);
        f->installEventFilter(this);
        frame_[number] = f;
        return f;
    };
    auto option = [this](int number, const QString& caption, QWidget* container, QRect r,
                         bool checked, bool enabled) {
        auto* o = new QRadioButton(caption, container);
        o->setObjectName(optionKey(number));
        o->setGeometry(r);
        o->setChecked(checked);
        o->setEnabled(enabled);
        // Transparent over its frame, whose panel the style shades, so the
        // button never shows as a patch of another colour.
        setBackground(o, Qt::white, false);
        option_[number] = o;
        return o;
    };

    model_ = new ImageListModel(this);
    list_ = new ImageListView(this);
    list_->setObjectName(QStringLiteral("ListView1"));
    list_->setGeometry(twipsRect(120, 120, 7800, 1815));
    list_->setImageList(model_);
    list_->viewport()->setMouseTracking(true);
    list_->viewport()->installEventFilter(this);
    filler_ = new ListFiller(*model_, this);
    dragScroll_ = new QTimer(this);
    dragScroll_->setInterval(kDragScrollMilliseconds);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("ProgressBar1"));
    progress_->setGeometry(twipsRect(120, 8530, 7800, 405));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setFormat(kProgressCaption);
    progress_->setAlignment(Qt::AlignCenter);

    pushButton(1, QStringLiteral("Add Image File(s)"), this, twipsRect(120, 2040, 3840, 405));
    pushButton(3, QStringLiteral("Add All File(s) In Folder"), this,
               twipsRect(4080, 2040, 3840, 405));
    pushButton(2, QStringLiteral("Start Rotating or Flipping"), this,
               twipsRect(120, 8010, 7800, 405));
    pushButton(4, QStringLiteral("Clear List"), this, twipsRect(120, 2550, 3840, 405));
    pushButton(5, QStringLiteral("Load Sample/Example Files"), this,
               twipsRect(4080, 2550, 3840, 405));

    QGroupBox* frame1 = frame(1, QStringLiteral("Save Results To This Folder"), this,
                              twipsRect(120, 7080, 7800, 810));
    text1_ = new QLineEdit(frame1);
    text1_->setObjectName(QStringLiteral("Text1"));
    text1_->setGeometry(twipsRect(240, 300, 6630, 345));
    pushButton(6, QStringLiteral("..."), frame1, twipsRect(6960, 300, 600, 345));

    QGroupBox* frame5 =
        frame(5, QStringLiteral("Two Options"), this, twipsRect(120, 3030, 7800, 3975));
    option(6, QStringLiteral("Rotate Image"), frame5, twipsRect(240, 300, 1815, 255), true, true);
    option(7, QStringLiteral("Flip Image"), frame5, twipsRect(240, 2670, 1965, 255), false, true);
    QGroupBox* frame6 =
        frame(6, QStringLiteral("Direction"), frame5, twipsRect(480, 2940, 6840, 735));
    option(9, QStringLiteral("Flip vertically (up and down)"), frame6,
           twipsRect(3480, 300, 2805, 255), false, false);
    option(8, QStringLiteral("Flip horizontally (left and right)"), frame6,
           twipsRect(240, 300, 3015, 255), true, false);
    QGroupBox* frame4 =
        frame(4, QStringLiteral("Rotation"), frame5, twipsRect(480, 600, 6840, 1905));
    QGroupBox* frame3 =
        frame(3, QStringLiteral("Degrees"), frame4, twipsRect(240, 240, 3120, 1455));
    option(5, QStringLiteral("270 Degrees"), frame3, twipsRect(240, 1000, 1455, 255), false, true);
    option(4, QStringLiteral("90 Degrees"), frame3, twipsRect(240, 300, 1335, 255), true, true);
    option(3, QStringLiteral("180 Degrees"), frame3, twipsRect(240, 650, 1695, 255), false, true);
    QGroupBox* frame2 =
        frame(2, QStringLiteral("Direction"), frame4, twipsRect(3480, 240, 3120, 1455));
    option(2, QStringLiteral("Counterclockwise"), frame2, twipsRect(240, 650, 1965, 255), false,
           true);
    option(1, QStringLiteral("Clockwise"), frame2, twipsRect(240, 300, 1335, 255), true, true);

    // One exclusive group per frame; frames inside frames group on their own.
    for (const auto& members : {std::initializer_list<int>{6, 7}, {8, 9}, {3, 4, 5}, {1, 2}}) {
        auto* group = new QButtonGroup(this);
        for (int n : members) group->addButton(option_[n], n);
    }

    setStyleSheet(frameStyle(Qt::white));
    setMouseTracking(true);
    installEventFilter(this);

    // The order in which Tab walks the controls, as designed.
    const QList<QWidget*> tabOrder = {list_,      push_[1],   push_[3],   push_[2],   push_[4],
                                      push_[5],   text1_,     push_[6],   option_[6], option_[7],
                                      option_[9], option_[8], option_[5], option_[4], option_[3],
                                      option_[2], option_[1]};
    for (qsizetype i = 1; i < tabOrder.size(); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);

    connect(push_[1], &QPushButton::clicked, this, &MainWindow::PushButton1_Click);
    connect(push_[2], &QPushButton::clicked, this, &MainWindow::PushButton2_Click);
    connect(push_[3], &QPushButton::clicked, this, &MainWindow::PushButton3_Click);
    connect(push_[4], &QPushButton::clicked, this, &MainWindow::PushButton4_Click);
    connect(push_[5], &QPushButton::clicked, this, &MainWindow::PushButton5_Click);
    connect(push_[6], &QPushButton::clicked, this, &MainWindow::PushButton6_Click);
    using Handler = void (MainWindow::*)();
    const std::array<Handler, 10> handlers = {nullptr,
                                              &MainWindow::Option1_Click,
                                              &MainWindow::Option2_Click,
                                              &MainWindow::Option3_Click,
                                              &MainWindow::Option4_Click,
                                              &MainWindow::Option5_Click,
                                              &MainWindow::Option6_Click,
                                              &MainWindow::Option7_Click,
                                              &MainWindow::Option8_Click,
                                              &MainWindow::Option9_Click};
    for (int n = 1; n <= 9; ++n) connect(option_[n], &QRadioButton::clicked, this, handlers[n]);
    connect(text1_, &QLineEdit::textChanged, this, &MainWindow::Text1_Change);

    connect(list_, &ImageListView::mouseDown, this, &MainWindow::ListView1_MouseDown);
    connect(list_, &ImageListView::itemClick, this, &MainWindow::ListView1_ItemClick);
    connect(list_, &ImageListView::mouseMove, this, &MainWindow::ListView1_MouseMove);
    connect(list_, &ImageListView::mouseUp, this, &MainWindow::ListView1_MouseUp);
    connect(list_, &ImageListView::keyDown, this, &MainWindow::ListView1_KeyDown);
    connect(list_, &ImageListView::dblClick, this, &MainWindow::ListView1_DblClick);
    connect(list_, &ImageListView::filesDropped, this, &MainWindow::ListView1_OLEDragDrop);
    connect(dragScroll_, &QTimer::timeout, this, &MainWindow::dragScrollTick);
    connect(filler_, &ListFiller::activeChanged, this,
            [this](bool active) { setBusy(active || runActive_); });
    connect(filler_, &ListFiller::failure, this,
            [this](const QString& where, int line, const QString& description) {
                listReports_.emplace_back(where, line, description);
                showListReports();
            });
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

void MainWindow::Form_Load() {
    Trap trap(dialogs_, QString::fromLatin1(location::kFormLoad));
    trap.step(100, [&] { ApplySkin(); });
    trap.step(104, [&] {
        setWindowTitle(kProductName);
        setWindowIcon(QApplication::windowIcon());
        SetApplicationTitle();
    });
    const QString cursorFile = hooks_.appFolder + QStringLiteral("/HAND-M.CUR");
    if (trap.condition(106, [&] { return FileExists(cursorFile); }))
        trap.step(108, [&] { loadHandCursor(cursorFile); });
    trap.step(110, [&] { VisitHomePage(); });
    trap.step(110, [&] {
        if (settings_.text(key::kSnapshot).isEmpty()) RecordSampleFiles();
    });
    trap.step(128, [&] { model_->addColumn(QStringLiteral("Image File(s)")); });
    trap.step(130, [&] { list_->setColumnWidth(0, kColumnWidth); });

    // Restoring a button selects it as a click would, click behaviour
    // included; a stored False leaves the designed state alone.
    for (int n = 1; n <= 9; ++n) {
        trap.step(130 + 2 * n, [&] {
            if (settings_.boolean(optionKey(n))) {
                option_[n]->setChecked(true);
                optionClicked(n);
            }
        });
    }

    trap.step(150, [&] {
        const QString stored = settings_.text(key::kDegrees);
        // A hand-edited angle must never reach a run: the buttons say what
        // the user chose.
        rotationDegrees_ = isQuarterTurn(stored) ? stored : angleFromButtons();
        if (rotationDegrees_ != stored) settings_.setText(key::kDegrees, rotationDegrees_);
    });

    bool started = false;
    trap.step(152, [&] { started = hooks_.startEngine ? hooks_.startEngine() : engineStarted(); });
    if (!started) {
        trap.step(154, [&] { dialogs_.message(kEngineFailed); });
        engineFailed_ = true;
    }

    trap.step(162, [&] { text1_->setText(settings_.text(key::kText1)); });
}

void MainWindow::ApplySkin() {
    const QString skin = hooks_.appFolder + QStringLiteral("/x/o.cjs");
    if (!QFileInfo(skin).isFile()) return;
    QFile file(skin);
    if (!file.open(QIODevice::ReadOnly)) throw Failure(file.errorString());
    const QColor face = palette().color(QPalette::Button);
    setBackground(this, face);
    for (int n = 1; n <= 9; ++n) setBackground(option_[n], face, false);
    for (int n = 1; n <= 6; ++n) setBackground(frame_[n], face);
    setStyleSheet(frameStyle(face) + QString::fromUtf8(file.readAll()));
}

void MainWindow::SetApplicationTitle() {
    QGuiApplication::setApplicationDisplayName(applicationTitleFor(kProductName));
}

void MainWindow::VisitHomePage() {
    const int draw =
        hooks_.drawPercent ? hooks_.drawPercent() : QRandomGenerator::global()->bounded(1, 101);
    if (draw != 7) return;
    const QString address = hooks_.homePage.value_or(QStringLiteral(TARNWICK_HOME_PAGE));
    if (address.isEmpty()) return;
    const QUrl url(address);
    if (hooks_.openUrl)
        hooks_.openUrl(url);
    else
        QDesktopServices::openUrl(url);
}

void MainWindow::RecordSampleFiles() {
    settings_.setText(key::kSnapshot, ScrambleText(sampleRecord(hooks_.appFolder), samples::kKey));
}

void MainWindow::loadHandCursor(const QString& path) {
    QPixmap picture;
    if (!picture.load(path)) throw Failure(QStringLiteral("Invalid picture"));
    handCursor_ = QCursor(picture);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    Form_QueryUnload();
    event->accept();
}

void MainWindow::Form_QueryUnload() {
    Trap trap(dialogs_, QString::fromLatin1(location::kFormQueryUnload));
    // A run in progress stops without leaving a partial file behind.
    trap.step(106, [&] { stopRun(); });
}

// ---------------------------------------------------------------------------
// Option panel

void MainWindow::saveGroup(std::initializer_list<int> options) {
    for (int n : options) settings_.setBoolean(optionKey(n), option_[n]->isChecked());
}

QString MainWindow::angleFromButtons() const {
    const int magnitude = option_[3]->isChecked() ? 180 : option_[5]->isChecked() ? 270 : 90;
    return QString::number(option_[1]->isChecked() ? -magnitude : magnitude);
}

void MainWindow::setAngle(int magnitude) {
    rotationDegrees_ = QString::number(option_[1]->isChecked() ? -magnitude : magnitude);
    saveGroup({3, 4, 5});
    settings_.setText(key::kDegrees, rotationDegrees_);
}

void MainWindow::optionClicked(int number) {
    switch (number) {
        case 1:
            Option1_Click();
            break;
        case 2:
            Option2_Click();
            break;
        case 3:
            Option3_Click();
            break;
        case 4:
            Option4_Click();
            break;
        case 5:
            Option5_Click();
            break;
        case 6:
            Option6_Click();
            break;
        case 7:
            Option7_Click();
            break;
        case 8:
            Option8_Click();
            break;
        case 9:
            Option9_Click();
            break;
        default:
            break;
    }
}

void MainWindow::Option1_Click() {
    rotationDegrees_ =
        QStringLiteral("-") + QString::number(std::llabs(leadingNumber(rotationDegrees_)));
    saveGroup({1, 2});
    settings_.setText(key::kDegrees, rotationDegrees_);
}

void MainWindow::Option2_Click() {
    rotationDegrees_ = QString::number(std::llabs(leadingNumber(rotationDegrees_)));
    saveGroup({1, 2});
    settings_.setText(key::kDegrees, rotationDegrees_);
}

void MainWindow::Option3_Click() {
    setAngle(180);
}
void MainWindow::Option4_Click() {
    setAngle(90);
}
void MainWindow::Option5_Click() {
    setAngle(270);
}

void MainWindow::Option6_Click() {
    saveGroup({6, 7});
    for (int n = 1; n <= 5; ++n) option_[n]->setEnabled(true);
    option_[8]->setEnabled(false);
    option_[9]->setEnabled(false);
}

void MainWindow::Option7_Click() {
    saveGroup({6, 7});
    for (int n = 1; n <= 5; ++n) option_[n]->setEnabled(false);
    option_[8]->setEnabled(true);
    option_[9]->setEnabled(true);
}

void MainWindow::Option8_Click() {
    saveGroup({8, 9});
}
void MainWindow::Option9_Click() {
    saveGroup({8, 9});
}

void MainWindow::Text1_Change() {
    settings_.setText(key::kText1, text1_->text());
}

void MainWindow::PushButton6_Click() {
    Trap trap(dialogs_, QString::fromLatin1(location::kOutputFolder));
    QString picked;
    trap.step(100, [&] {
        const QString remembered = settings_.text(key::kLastFolderDot);
        picked = BrowseForFolder(dialogs_, kPickFolderPrompt, remembered);
    });
    if (picked.isEmpty()) return;
    trap.step(104, [&] { settings_.setText(key::kLastFolderDot, picked); });
    if (!picked.endsWith(QLatin1Char('/')))
        trap.step(106, [&] { text1_->setText(picked + QLatin1Char('/')); });
    else
        trap.step(108, [&] { text1_->setText(picked); });
}

// ---------------------------------------------------------------------------
// Pointer shape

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
    if (event->type() != QEvent::MouseMove || busy_) return QWidget::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    const auto* move = static_cast<QMouseEvent*>(event);
    // A move over a child without tracking of its own (an option button,
    // the text box, the progress bar) reaches its container too; only the
    // background of the watched widget itself counts.
    if (widget != nullptr && widget->childAt(move->position().toPoint()) == nullptr) {
        bool isButton = false;
        for (int n = 1; n <= 6; ++n) isButton = isButton || widget == push_[n];
        if (isButton)
            setCursor(handCursor_);
        else
            unsetCursor();
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The image list and the batch run

void MainWindow::PushButton1_Click() {
    Trap trap(dialogs_, QString::fromLatin1(location::kAddFiles));
    AddImageFiles(dialogs_, *model_, trap);
}

void MainWindow::PushButton2_Click() {
    // One run at a time: a second one would write the same files.
    if (runActive_) return;
    Trap trap(dialogs_, QString::fromLatin1(location::kStart));

    if (model_->count() <= 0) {
        dialogs_.message(QStringLiteral("No files added."));
        return;
    }
    if (!FolderExists(text1_->text())) {
        dialogs_.message(QStringLiteral("Folder does not exist. Please select another folder."));
        return;
    }
    if (engineFailed_) {
        dialogs_.message(kEngineFailed);
        return;
    }

    RunOptions options;
    options.mode = option_[6]->isChecked()   ? RunOptions::Mode::Rotate
                   : option_[7]->isChecked() ? RunOptions::Mode::Flip
                                             : RunOptions::Mode::None;
    options.degrees = static_cast<int>(leadingNumber(rotationDegrees_));
    options.flipAxis = option_[8]->isChecked()   ? RunOptions::FlipAxis::Horizontal
                       : option_[9]->isChecked() ? RunOptions::FlipAxis::Vertical
                                                 : RunOptions::FlipAxis::None;
    options.outputFolder = text1_->text();

    runActive_ = true;
    if (options.mode == RunOptions::Mode::None) {
        finishRun();
        return;
    }

    const quint64 number = ++runNumber_;
    RunObserver observer;
    observer.fileStarted = [this, number](int started, int total, const QString& source) {
        QMetaObject::invokeMethod(
            this, [=, this] { onFileStarted(number, started, total, source); },
            Qt::QueuedConnection);
    };
    // The report names the file: in a batch of thousands the step alone
    // would not tell the user which picture to look at.
    observer.failure = [this, number](const PlannedFile& file, int line, const QString& reason) {
        const QString description = file.source + QStringLiteral(": ") + reason;
        QMetaObject::invokeMethod(
            this, [=, this] { onFailure(number, line, description); }, Qt::QueuedConnection);
    };
    observer.finished = [this, number](const RunSummary&) {
        QMetaObject::invokeMethod(
            this, [=, this] { onFinished(number); }, Qt::QueuedConnection);
    };

    setBusy(true);
    Refusal refusal = Refusal::None;
    const bool started = trap.step(106, [&] {
        run_ = std::make_unique<BatchRun>(model_->items(), options, std::move(observer));
        refusal = run_->start();
    });
    if (!started || refusal != Refusal::None) {
        ++runNumber_;
        run_.reset();
        setBusy(false);
        runActive_ = false;
        if (refusal != Refusal::None) dialogs_.message(refusalText(refusal, options));
    }
}

void MainWindow::onFileStarted(quint64 run, int started, int total, const QString& source) {
    if (run != runNumber_ || total <= 0) return;
    // The bar's caption treats "%" as the start of a placeholder.
    QString name = GetFileName(source);
    name.replace(QLatin1Char('%'), QStringLiteral("%%"));
    progress_->setFormat(QStringLiteral("Processing: ") + name);
    progress_->setValue(static_cast<int>(100.0 * started / total));
}

void MainWindow::onFailure(quint64 run, int line, const QString& description) {
    if (run != runNumber_) return;
    pendingReports_.emplace_back(line, description);
    showPendingReports();
}

void MainWindow::onFinished(quint64 run) {
    if (run != runNumber_) return;
    finishPending_ = true;
    showPendingReports();
}

// Reports are shown one after another, never stacked, and "Done." only
// after the last of them.
void MainWindow::showPendingReports() {
    if (showingReports_) return;
    showingReports_ = true;
    while (!pendingReports_.empty()) {
        const auto [line, description] = pendingReports_.front();
        pendingReports_.pop_front();
        Trap(dialogs_, QString::fromLatin1(location::kStart)).report(line, description);
    }
    showingReports_ = false;
    if (finishPending_) {
        finishPending_ = false;
        if (run_) run_->wait();
        run_.reset();
        finishRun();
    }
}

void MainWindow::finishRun() {
    setBusy(false);
    progress_->setValue(0);
    progress_->setFormat(kProgressCaption);
    runActive_ = false;
    dialogs_.message(QStringLiteral("Done."));
}

void MainWindow::stopRun() {
    ++runNumber_;
    if (run_) {
        run_->cancel();
        run_->wait();
        run_.reset();
    }
    pendingReports_.clear();
    finishPending_ = false;
    if (runActive_) {
        runActive_ = false;
        setBusy(false);
        progress_->setValue(0);
        progress_->setFormat(kProgressCaption);
    }
}

// ---------------------------------------------------------------------------
// Filling and editing the list

void MainWindow::PushButton3_Click() {
    Trap trap(dialogs_, QString::fromLatin1(location::kAddFolder));
    QString extension;
    trap.step(100, [&] {
        extension =
            dialogs_.inputText(addfolder::kPrompt, QString(), settings_.text(key::kExtension));
        if (!extension.isEmpty()) settings_.setText(key::kExtension, extension);
    });
    if (extension.isEmpty()) return;
    QString folder;
    trap.step(104, [&] {
        folder = BrowseForFolder(dialogs_, kPickFolderPrompt, settings_.text(key::kLastFolder));
    });
    if (folder.isEmpty()) return;
    trap.step(334, [&] { settings_.setText(key::kLastFolder, folder); });
    // Gathering goes on off this thread; the busy state lasts until the
    // last item is in the list.
    trap.step(112, [&] { filler_->addFolder(folder, QStringLiteral("*.") + extension); });
}

void MainWindow::PushButton4_Click() {
    Trap trap(dialogs_, QString::fromLatin1(location::kClearList));
    trap.step(100, [&] {
        if (!isBusy()) model_->clear();
    });
}

void MainWindow::PushButton5_Click() {
    Trap trap(dialogs_, QString::fromLatin1(location::kSamples));
    trap.step(100, [&] { LoadSampleFiles(*model_); });
}

void MainWindow::LoadSampleFiles(ImageListModel& list) {
    const QString record =
        UnscrambleText(settings_.text(key::kSnapshot, QStringLiteral("False")), samples::kKey);
    const QStringList paths = record.isEmpty() ? QStringList() : record.split(QLatin1Char('|'));
    for (const QString& path : paths)
        if (FileExists(path) && !IsInList(list, path)) list.append(path);
    if (dialogs_.question(samples::kQuestion))
        openUrl(QUrl::fromLocalFile(sampleFolder(hooks_.appFolder) + QLatin1Char('/')));
}

void MainWindow::openUrl(const QUrl& url) {
    if (hooks_.openUrl)
        hooks_.openUrl(url);
    else
        QDesktopServices::openUrl(url);
}

void MainWindow::ListView1_OLEDragDrop(const QStringList& paths) {
    // Whatever happens here, what was appended stays and the program goes on.
    try {
        filler_->addDropped(paths);
    } catch (...) {
    }
}

void MainWindow::ListView1_KeyDown(int key) {
    if (key == Qt::Key_Delete) removeSelectedItem();
}

void MainWindow::ListView1_DblClick() {
    removeSelectedItem();
}

void MainWindow::removeSelectedItem() {
    if (isBusy() || model_->count() <= 0) return;
    const int row = list_->selectedRow();
    if (row >= 0) model_->remove(row);
}

void MainWindow::ListView1_MouseDown() {
    listMouseDown_ = true;
}

void MainWindow::ListView1_ItemClick() {
    // A missing or unreadable drag picture leaves the closed hand; the
    // gesture goes on either way.
    QPixmap picture;
    if (picture.load(hooks_.appFolder + QStringLiteral("/drag.ico")))
        list_->viewport()->setCursor(QCursor(picture));
    else
        list_->viewport()->setCursor(Qt::ClosedHandCursor);
    const int row = list_->selectedRow();
    draggedItem_ =
        row >= 0 ? QPersistentModelIndex(model_->index(row, 0)) : QPersistentModelIndex();
}

void MainWindow::ListView1_MouseMove(const QPoint& position) {
    // The window's pointer was put back by the event filter already.
    if (!listMouseDown_) return;
    lastDragPosition_ = position;
    moveDraggedItem(position);
    // Resting near an edge keeps the item moving and the list scrolling.
    const int edge = dragEdge(list_);
    const int height = list_->viewport()->height();
    if (position.y() < edge || position.y() >= height - edge)
        dragScroll_->start();
    else
        dragScroll_->stop();
}

void MainWindow::ListView1_MouseUp() {
    listMouseDown_ = false;
    dragScroll_->stop();
    list_->viewport()->unsetCursor();
}

// Exchanges the dragged item's text with the text of the item under the
// pointer, and scrolls on when the pointer is near the top or bottom edge of
// the list. True when the list scrolled.
bool MainWindow::moveDraggedItem(const QPoint& position) {
    const QModelIndex under = list_->indexAt(position);
    if (!under.isValid() || !draggedItem_.isValid()) return false;
    const int dragged = draggedItem_.row();
    const int target = under.row();
    if (model_->text(dragged) == model_->text(target)) return false;
    model_->exchange(dragged, target);
    list_->selectRow(target);
    draggedItem_ = QPersistentModelIndex(model_->index(target, 0));

    const int edge = dragEdge(list_);
    const int height = list_->viewport()->height();
    int step = 0;
    if (position.y() < edge)
        step = -1;
    else if (position.y() >= height - edge)
        step = 1;
    const int reveal = target + step;
    if (step == 0 || reveal < 0 || reveal >= model_->count()) return false;
    // One row at a time, so the item under the pointer is always the next
    // one and the dragged item passes every item on its way.
    const QRect next = list_->visualRect(model_->index(reveal, 0));
    if (next.top() >= 0 && next.bottom() < height) return false;
    QScrollBar* bar = list_->verticalScrollBar();
    const int before = bar->value();
    bar->setValue(before + step);
    return bar->value() != before;
}

void MainWindow::dragScrollTick() {
    if (!listMouseDown_) {
        dragScroll_->stop();
        return;
    }
    // A pointer past the edge still means the row at the edge.
    const int height = list_->viewport()->height();
    const QPoint at(lastDragPosition_.x(), std::clamp(lastDragPosition_.y(), 0, height - 1));
    if (moveDraggedItem(at)) return;
    // Next to an item with the same text nothing is exchanged; scroll anyway
    // so the dragged item can pass it.
    QScrollBar* bar = list_->verticalScrollBar();
    bar->setValue(bar->value() + (at.y() < height / 2 ? -1 : 1));
}

void MainWindow::showListReports() {
    if (showingListReports_) return;
    showingListReports_ = true;
    while (!listReports_.empty()) {
        const auto [where, line, description] = listReports_.front();
        listReports_.pop_front();
        Trap(dialogs_, where).report(line, description);
    }
    showingListReports_ = false;
}

}  // namespace tarnwick

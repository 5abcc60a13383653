// SPDX-License-Identifier: MIT
#pragma once

// Every name and text of the window that users or stored files see, in one
// place: object names (tests and style sheets find controls by them), the
// keys of the settings file, the texts of messages and dialogs, and the
// error report's location texts with the step numbers it quotes. They must
// stay exactly as written; code refers to them by what they are for.

#include <QString>

namespace tarnwick {

// Object names of the window's controls.
namespace name {
inline const QString kWindow = QStringLiteral("Form1");
inline const QString kList = QStringLiteral("ListView1");
inline const QString kProgress = QStringLiteral("ProgressBar1");
inline const QString kAddFilesButton = QStringLiteral("PushButton1");
inline const QString kStartButton = QStringLiteral("PushButton2");
inline const QString kAddFolderButton = QStringLiteral("PushButton3");
inline const QString kClearListButton = QStringLiteral("PushButton4");
inline const QString kSamplesButton = QStringLiteral("PushButton5");
inline const QString kPickOutputButton = QStringLiteral("PushButton6");
inline const QString kOutputFrame = QStringLiteral("Frame1");
inline const QString kOutputFolderEdit = QStringLiteral("Text1");
inline const QString kOptionsFrame = QStringLiteral("Frame5");
inline const QString kRotateOption = QStringLiteral("Option6");
inline const QString kFlipOption = QStringLiteral("Option7");
inline const QString kFlipFrame = QStringLiteral("Frame6");
inline const QString kFlipVerticalOption = QStringLiteral("Option9");
inline const QString kFlipHorizontalOption = QStringLiteral("Option8");
inline const QString kRotationFrame = QStringLiteral("Frame4");
inline const QString kDegreesFrame = QStringLiteral("Frame3");
inline const QString k270Option = QStringLiteral("Option5");
inline const QString k90Option = QStringLiteral("Option4");
inline const QString k180Option = QStringLiteral("Option3");
inline const QString kDirectionFrame = QStringLiteral("Frame2");
inline const QString kCounterclockwiseOption = QStringLiteral("Option2");
inline const QString kClockwiseOption = QStringLiteral("Option1");
}  // namespace name

// Keys of the settings file (~/.config/Brindlecove.conf, group Tarnwick).
// An option button's choice is stored under the button's object name.
namespace key {
inline const QString kStoreName = QStringLiteral("Brindlecove");
inline const QString kStoreGroup = QStringLiteral("Tarnwick");
inline const QString kClockwise = name::kClockwiseOption;
inline const QString kCounterclockwise = name::kCounterclockwiseOption;
inline const QString k180Degrees = name::k180Option;
inline const QString k90Degrees = name::k90Option;
inline const QString k270Degrees = name::k270Option;
inline const QString kRotate = name::kRotateOption;
inline const QString kFlip = name::kFlipOption;
inline const QString kFlipHorizontal = name::kFlipHorizontalOption;
inline const QString kFlipVertical = name::kFlipVerticalOption;
inline const QString kDegrees = QStringLiteral("Degrees");
inline const QString kOutputFolder = name::kOutputFolderEdit;
inline const QString kOutputPickerFolder = QStringLiteral("LastFolderDot");
inline const QString kAddFolderFolder = QStringLiteral("LastFolder");
inline const QString kExtension = QStringLiteral("Extension");
inline const QString kSampleRecord = QStringLiteral("Snapshot");
}  // namespace key

// Texts of the window, its messages and its dialogs.
namespace text {
inline const QString kProductName = QStringLiteral("Tarnwick");
inline const QString kListColumn = QStringLiteral("Image File(s)");
inline const QString kListToolTip = QStringLiteral(
    "Drag and drop files here. Double-click item to remove it. Move | line to right and out of "
    "window to reveal full names.");
inline const QString kProgressCaption = QStringLiteral("Progress Bar");
inline const QString kProcessing = QStringLiteral("Processing: ");
inline const QString kNoFiles = QStringLiteral("No files added.");
inline const QString kFolderMissing =
    QStringLiteral("Folder does not exist. Please select another folder.");
inline const QString kEngineFailed = QStringLiteral("GDI+ Initialization Failed.");
inline const QString kDone = QStringLiteral("Done.");
inline const QString kPickFolderPrompt = QStringLiteral("Please select folder:");
inline const QString kAddFilesTitle =
    QStringLiteral("Add File(s) - Hold Ctrl or Shift to select multiple files");
inline const QString kAddFilesFilter =
    QStringLiteral("All Pictures (*.bmp *.jpg *.gif *.png *.tif *.tiff *.heic *.heif *.avif)");
// Offered after the designed filter, so pictures of other extensions
// (.jpeg, .webp) can be chosen too.
inline const QString kAllFilesFilter = QStringLiteral("All Files (*)");
inline const QString kExtensionPrompt = QStringLiteral(
    "Enter file extension to load:\n\n"
    "(* for all files, txt for all txt files, doc for all doc files, etc.)");
inline const QString kSamplesQuestion = QStringLiteral(
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?");
// Scrambles the stored record of the sample files, in both directions.
inline const QString kSampleRecordKey = QStringLiteral("plovarin");
// After a run, before "Done.", when files were written with notes on their
// metadata; each note follows as "FILE: metadata: NOTE", as the command line
// words it.
inline const QString kMetadataNoticesHeading =
    QStringLiteral("These files were written, with notes on their metadata:");
// %1 notes not shown in the box itself.
inline const QString kMoreMetadataNotices =
    QStringLiteral("... and %1 more; the details list every note.");
inline const QString kErrorReportTitle = QStringLiteral("Application Error");
inline const QString kSupportRequest =
    QStringLiteral("Please email screenshot of this message to ");
// Shown at most once a session when the settings file fails; %1 is the
// file's path.
inline const QString kSettingsNotSaved =
    QStringLiteral("Your choices could not be saved to %1. They apply until Tarnwick is closed.");
inline const QString kSettingsNotRead = QStringLiteral(
    "Your saved choices could not be read from %1, so Tarnwick starts with its usual choices. "
    "Choices you make now apply until Tarnwick is closed.");
// Told once, when the first choice is saved after such a start; %2 is where
// the old file is kept.
inline const QString kSettingsSetAside = QStringLiteral(
    "%1 could not be understood, so your choices are now saved in a new file there; the old one "
    "is kept as %2.");
}  // namespace text

// Files beside the program.
namespace file {
inline const QString kSkin = QStringLiteral("/x/o.cjs");
inline const QString kHandCursor = QStringLiteral("/HAND-M.CUR");
inline const QString kDragPicture = QStringLiteral("/drag.ico");
inline const QString kSamples = QStringLiteral("/Samples");
}  // namespace file

// Where an error report comes from: one literal per trapped procedure, shown
// in the report exactly as written here (each ends in a blank), and the
// step numbers the report quotes.
namespace location {
inline constexpr char kStartUp[] = "in Velmora2021/08/31.Form1.Form_Load ";
inline constexpr char kShutdown[] = "in Velmora2021/08/31.Form1.Form_QueryUnload ";
inline constexpr char kAddFiles[] = "in Velmora2021/08/31.Form1.PushButton1_Click ";
inline constexpr char kStartRun[] = "in Velmora2021/08/31.Form1.PushButton2_Click ";
inline constexpr char kAddFolder[] = "in Velmora2021/08/31.Form1.PushButton3_Click ";
inline constexpr char kClearList[] = "in Velmora2021/08/31.Form1.PushButton4_Click ";
inline constexpr char kLoadSamples[] = "in Velmora2021/08/31.Form1.PushButton5_Click ";
inline constexpr char kPickOutputFolder[] = "in Velmora2021/08/31.Form1.PushButton6_Click ";
inline constexpr char kFolderScan[] = "in Dunmarrow2021/08/31.AddFolder.GetSubDirectories2016 ";
}  // namespace location

namespace line {
namespace startup {
inline constexpr int kSkin = 100;
inline constexpr int kTitle = 104;
inline constexpr int kHandCursorPresent = 106;
inline constexpr int kHandCursor = 108;
inline constexpr int kHomePageAndSamples = 110;
inline constexpr int kListColumn = 128;
inline constexpr int kColumnWidth = 130;
// Option1 is restored at this line, Option2 two lines further, and so on.
inline constexpr int kFirstOption = 132;
inline constexpr int kDegrees = 150;
inline constexpr int kEngine = 152;
inline constexpr int kEngineFailed = 154;
inline constexpr int kOutputFolder = 162;
}  // namespace startup
namespace shutdown {
inline constexpr int kStopRun = 106;
}
namespace addfiles {
inline constexpr int kDialog = 112;
inline constexpr int kAppend = 140;
}  // namespace addfiles
namespace startrun {
inline constexpr int kStart = 106;
}
namespace addfolder {
inline constexpr int kExtension = 100;
inline constexpr int kPicker = 104;
inline constexpr int kStoreFolder = 334;
inline constexpr int kGather = 112;
inline constexpr int kWalk = 118;
inline constexpr int kListFiles = 122;
}  // namespace addfolder
namespace folderscan {
inline constexpr int kFetchFolder = 112;
}
namespace clearlist {
inline constexpr int kClear = 100;
}
namespace samples {
inline constexpr int kLoad = 100;
}
namespace outputfolder {
inline constexpr int kPicker = 100;
inline constexpr int kRemember = 104;
inline constexpr int kAddSeparator = 106;
inline constexpr int kTakeAsIs = 108;
}  // namespace outputfolder
}  // namespace line

}  // namespace tarnwick

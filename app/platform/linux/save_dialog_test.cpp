/*
 * These tests drive a real FileSaveDialog behind a common::FilePicker and play the user's part
 * themselves. saveFile opens the dialog and returns a future without waiting, so each test takes
 * the open dialog from current(), accepts or rejects it, and then turns the event loop until the
 * future finishes. Temporary directories take the place of the Downloads folder, so the written
 * bytes can be read back from disk.
 */
#include "app/platform/linux/save_dialog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/test_application.h"

namespace app::platform::linux {
namespace {

class SaveDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QFileDialog is a widget and needs a QApplication; a bare QCoreApplication would not do.
    common::keepApplication<QApplication>();
  }
};

TEST_F(SaveDialogTest, TheChosenPathGetsTheBytesAndACancelWritesNothing) {
  QTemporaryDir downloads;
  FileSaveDialog dialog;
  common::FilePicker picker(dialog, [&downloads] { return common::PathResult::success(downloads.path().toStdString()); });

  QFuture<std::optional<std::string>> saved = picker.saveFile("app.log", "line one\nline two");
  QFileDialog* open = dialog.current();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptSave);
  // Both sides are resolved to canonical paths, since a temporary directory may be reached through
  // a symbolic link.
  EXPECT_EQ(QDir(open->directory()).canonicalPath(), QDir(downloads.path()).canonicalPath());
  EXPECT_TRUE(open->nameFilters().isEmpty() || open->nameFilters() == QStringList{"All Files (*)"});
  // Neither "new" nor "new/folder" exists at this point, so the save passes only if the missing
  // parent folders are made as well.
  const QString chosen = downloads.filePath("new/folder/exported.log");
  open->selectFile(chosen);
  // QFileDialog declares accept() protected while QDialog has it public; the call is virtual, so
  // the cast still reaches the file dialog's own version.
  static_cast<QDialog*>(open)->accept();  // as the Save button does
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.isFinished(); }, 2000));
  ASSERT_TRUE(saved.result().has_value());
  EXPECT_EQ(QString::fromStdString(*saved.result()), chosen);
  QFile file(chosen);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "line one\nline two");

  QFuture<std::optional<std::string>> cancelled = picker.saveFile("other.log", "x");
  // The first dialog cleared current_ when it finished, so a pointer here belongs to the second
  // one.
  ASSERT_NE(dialog.current(), nullptr);
  dialog.current()->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled.isFinished(); }, 2000));
  EXPECT_FALSE(cancelled.result().has_value());
  EXPECT_FALSE(QFile::exists(downloads.filePath("other.log")));
}

// A fresh home has no Downloads folder yet: the dialog still starts in it,
// offering the bare file name.
TEST_F(SaveDialogTest, TheDialogStartsInADownloadsFolderNotMadeYet) {
  QTemporaryDir home;
  const QString downloads = home.filePath("Downloads");
  FileSaveDialog dialog;
  common::FilePicker picker(dialog, [&downloads] { return common::PathResult::success(downloads.toStdString()); });
  QFuture<std::optional<std::string>> saved = picker.saveFile("Brindor_2026-12-19.log", "x");
  QFileDialog* open = dialog.current();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(QDir(open->directory()).canonicalPath(), QDir(downloads).canonicalPath());
  EXPECT_EQ(open->selectedFiles(), QStringList{QDir(downloads).filePath("Brindor_2026-12-19.log")});
  open->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return saved.isFinished(); }, 2000));
  EXPECT_FALSE(saved.result().has_value());
}

TEST_F(SaveDialogTest, AFailedWriteOrAMissingDownloadsFolderFailsTheSave) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The parent of the path is a plain file, so the write cannot succeed whatever rights the user
  // has. The returned text is the failure, empty on success.
  EXPECT_FALSE(common::writeChosenFile(dir.filePath("file/inside.log").toStdString(), "x").empty());

  FileSaveDialog dialog;
  common::FilePicker noFolder(dialog, [] { return common::PathResult::error("no downloads"); });
  QFuture<std::optional<std::string>> f = noFolder.saveFile("a.log", "x");
  // The folder is looked up before the dialog is asked, so its error leaves no dialog open and
  // reaches the caller as an exception rethrown by the future.
  EXPECT_EQ(dialog.current(), nullptr);
  EXPECT_THROW(f.waitForFinished(), std::runtime_error);
}

}  // namespace
}  // namespace app::platform::linux

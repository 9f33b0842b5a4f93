// The desktop file dialogs, shown for real and answered through the dialog
// window itself, as a click on its buttons would. Run under a display.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "gtk_file_dialogs.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;

// Pumps the default GLib main context until `done` holds, or returns false once `seconds` have
// passed. When no event source was ready it sleeps 1 ms, so the wait does not busy-spin the CPU.
// Dialog responses and folder loading only run inside this pumping, so every wait in these tests
// goes through it.
bool spin_until(const std::function<bool()>& done, gint64 seconds = 20) {
  const gint64 until = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// The file chooser window on screen, if any.
GtkWidget* chooser_window() {
  // The list is newly allocated but its windows are not referenced, so only the list itself is
  // freed below. If several visible chooser dialogs exist, the last one in the list is returned.
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Selects `path` in the dialog, as a click on it would. The dialog reads
// folders in the background, so the selection holds only once it is read.
bool select_in(GtkWidget* w, const std::string& path) {
  // Selection is retried on every pump until the chooser reports exactly `path` as its filename.
  // The default 20 s bound applies, and false means the folder never showed the file.
  return spin_until([&] {
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(w), path.c_str());
    gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    const bool selected = now != nullptr && path == now;
    g_free(now);
    return selected;
  });
}

// Filled in by the recorder answer. `done` shows that the callback ran at all, so a cancel (no
// path, empty error) can be told apart from no answer yet.
struct Answered {
  bool done = false;
  std::optional<std::string> path;
  std::string error;
};

class GtkFileDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, hence the writable pattern string. Each test
    // gets its own folder, which TearDown removes.
    std::string pattern = (fs::temp_directory_path() / "dialogs-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent_);
    // The shown toplevel above is the parent window the dialogs are built with.
    dialogs_ = std::make_unique<GtkFileDialogs>(GTK_WINDOW(parent_));
  }
  void TearDown() override {
    // The dialogs object is reset before the parent window it was given is destroyed.
    dialogs_.reset();
    gtk_widget_destroy(parent_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  FileDialogs::Answer recorder(Answered& a) {
    // Captures `a` by reference, so the Answered must outlive the dialog. Each test here waits for
    // `done` before `a` goes out of scope.
    return [&a](std::optional<std::string> path, std::string error) {
      a.done = true;
      a.path = std::move(path);
      a.error = std::move(error);
    };
  }
  // Returns null when no chooser appears within the 20 s wait; callers assert on the result.
  GtkWidget* wait_for_window() {
    GtkWidget* w = nullptr;
    spin_until([&] { return (w = chooser_window()) != nullptr; });
    return w;
  }

  fs::path dir_;
  GtkWidget* parent_ = nullptr;
  std::unique_ptr<GtkFileDialogs> dialogs_;
};

TEST_F(GtkFileDialogsTest, ChosenBeatComesBackAndCancelIsNoPath) {
  const fs::path beat = dir_ / "song.mp3";
  // A one-byte file, so the chooser has a real entry to select.
  std::ofstream(beat) << "x";
  Answered a;
  dialogs_->choose(FileDialogs::Purpose::Beat, "", recorder(a));
  GtkWidget* w = wait_for_window();
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "Choose a beat");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)), GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(w));
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Audio files");
  // A second dialog while this one is open is refused, not stacked.
  Answered second;
  dialogs_->choose(FileDialogs::Purpose::Lyrics, "", recorder(second));
  // The refusal answers synchronously: done, no path and a non-empty error are checked at once,
  // without pumping.
  EXPECT_TRUE(second.done);
  EXPECT_FALSE(second.path);
  EXPECT_FALSE(second.error.empty());

  ASSERT_TRUE(select_in(w, beat.string()));
  // Emits the dialog's response directly, as a click on its accept button would.
  gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return a.done; }));
  EXPECT_EQ(a.path, beat.string());
  EXPECT_EQ(a.error, "");
  // Once answered, no dialog is reported open, so the next choose call is accepted rather than
  // refused.
  EXPECT_EQ(dialogs_->open_dialog(), nullptr);

  Answered c;
  dialogs_->choose(FileDialogs::Purpose::Lyrics, "", recorder(c));
  w = wait_for_window();
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(w))), "Lyrics (.lrc)");
  gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return c.done; }));
  EXPECT_FALSE(c.path);
  EXPECT_EQ(c.error, "");
}

TEST_F(GtkFileDialogsTest, SaveStartsFromTheSuggestedNameAndFolderPicksAFolder) {
  Answered a;
  dialogs_->choose(FileDialogs::Purpose::SaveTake, "take-7.wav", recorder(a));
  GtkWidget* w = wait_for_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w));
  EXPECT_STREQ(name, "take-7.wav");
  g_free(name);
  // The folder change lands asynchronously, so the wait below pumps until the chooser reports it.
  // The wait's result is not checked; the final path comparison would catch a folder that never
  // switched.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), dir_.c_str()));
  spin_until([&] {
    gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    const bool there = f != nullptr && dir_ == f;
    g_free(f);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return a.done; }));
  // The accepted path is the current folder joined with the suggested name, which was left
  // untouched.
  EXPECT_EQ(a.path, (dir_ / "take-7.wav").string());

  const fs::path songs = dir_ / "songs";
  fs::create_directory(songs);
  Answered f;
  dialogs_->choose(FileDialogs::Purpose::Folder, "", recorder(f));
  w = wait_for_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  ASSERT_TRUE(select_in(w, songs.string()));
  gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return f.done; }));
  EXPECT_EQ(f.path, songs.string());
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  // gtk_init_check fails without a display. Returning 1 before gtest starts turns that into one
  // clear failure instead of failing inside the first test.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

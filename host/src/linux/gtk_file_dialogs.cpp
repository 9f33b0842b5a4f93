/*
 * Shows one native GTK file chooser at a time and hands its result to a callback. choose builds
 * and shows the dialog and keeps the callback. on_response, run by the dialog's response signal,
 * reads the path, tears the dialog down and only then calls the callback. The destructor tears
 * down a dialog still open without calling its stored callback.
 */
#include "gtk_file_dialogs.hpp"

#include <utility>

namespace korvex {
namespace {

void add_filter(GtkFileChooser* chooser, const char* name, std::initializer_list<const char*> patterns) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const char* p : patterns) gtk_file_filter_add_pattern(filter, p);
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

}  // namespace

GtkFileDialogs::~GtkFileDialogs() {
  if (dialog_ != nullptr) {
    // Handlers tied to this object are removed first, so the destroy below cannot call back into
    // it.
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog_));
    g_object_unref(dialog_);
  }
}

void GtkFileDialogs::choose(Purpose purpose, const std::string& suggested_name, Answer answer) {
  if (dialog_ != nullptr) {
    // The second request is refused through its own callback; the open dialog and its stored
    // callback are left alone.
    answer(std::nullopt, "A file dialog is already open");
    return;
  }
  // Beat keeps these defaults, an open dialog with these labels; Lyrics changes only the title.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "Choose a beat";
  const char* accept = "_Open";
  switch (purpose) {
    case Purpose::Beat: break;
    case Purpose::Lyrics: title = "Choose lyrics"; break;
    case Purpose::Folder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      title = "Choose a folder of songs";
      accept = "_Add";
      break;
    case Purpose::SaveTake:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      title = "Save the take";
      accept = "_Save";
      break;
  }
  dialog_ = gtk_file_chooser_native_new(title, parent_, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
  // Patterns in both cases: GTK matches them case-sensitively.
  if (purpose == Purpose::Beat) {
    add_filter(chooser, "Audio files", {"*.mp3", "*.MP3", "*.m4a", "*.M4A", "*.aac", "*.AAC", "*.wav", "*.WAV",
                                        "*.flac", "*.FLAC", "*.ogg", "*.OGG", "*.opus", "*.OPUS", "*.mp4", "*.MP4"});
    add_filter(chooser, "All files", {"*"});
  } else if (purpose == Purpose::Lyrics) {
    add_filter(chooser, "Lyrics (.lrc)", {"*.lrc", "*.LRC"});
    add_filter(chooser, "All files", {"*"});
  } else if (purpose == Purpose::SaveTake) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    // When GLib knows no music folder it returns null and GTK's default folder stays.
    if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC)) {
      gtk_file_chooser_set_current_folder(chooser, music);
    }
  }
  answer_ = std::move(answer);
  // The object itself is the signal data, which on_response casts back and the destructor uses to
  // disconnect.
  g_signal_connect(dialog_, "response", G_CALLBACK(&GtkFileDialogs::on_response), this);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_));
}

void GtkFileDialogs::on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<GtkFileDialogs*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns a newly allocated string, freed below; a null filename leaves path empty, so the
    // callback sees the same as a cancel.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  // Answered after the dialog is gone, so the answer may open another.
  g_signal_handlers_disconnect_by_data(dialog, self);
  GtkFileChooserNative* done = self->dialog_;
  self->dialog_ = nullptr;
  Answer answer = std::move(self->answer_);
  self->answer_ = nullptr;
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(done));
  g_object_unref(done);
  // Every response answers with an empty error text; a cancel or close gives no path.
  if (answer) answer(path, "");
}

}  // namespace korvex

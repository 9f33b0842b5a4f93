// The desktop's own file dialogs (GTK's native file chooser, which goes
// through the desktop portal where there is one).
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform.hpp"

namespace korvex {

class GtkFileDialogs : public FileDialogs {
 public:
  // `parent` must outlive this object.
  explicit GtkFileDialogs(GtkWindow* parent) : parent_(parent) {}
  ~GtkFileDialogs() override;

  GtkFileDialogs(const GtkFileDialogs&) = delete;
  GtkFileDialogs& operator=(const GtkFileDialogs&) = delete;

  void choose(Purpose purpose, const std::string& suggested_name, Answer answer) override;

  // The dialog shown now, or null (tests drive it).
  GtkFileChooserNative* open_dialog() const { return dialog_; }

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);

  GtkWindow* parent_;
  GtkFileChooserNative* dialog_ = nullptr;
  Answer answer_;
};

}  // namespace korvex

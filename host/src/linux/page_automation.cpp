/*
 * Bridges a test driver to the running page: the constructor watches the input descriptor on the
 * GLib main loop, on_input splits what arrives into lines, and handle dispatches each JSON
 * command. Resizing and dialog answers reply at once, while script evaluation and snapshots start
 * WebKit async calls that carry a heap Pending to on_evaluated or on_snapshot, which reply later.
 * Every reply goes through reply as one JSON line on the output descriptor. All async calls share
 * one cancellable, and the destructor cancels it so late completions return without touching the
 * object.
 */
#include "page_automation.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace korvex {

using nlohmann::json;

// Carries one async request's context from handle to its completion callback, which takes
// ownership and frees it on every return path.
struct PageAutomation::Pending {
  PageAutomation* self;
  // Echoed back as given, of any JSON type, so the driver can match async replies that arrive
  // after later synchronous ones.
  json id;
  std::string path;  // snapshot target
};

namespace {

// Takes ownership of `error` and frees it; `fallback` is used when there is no error or it has no
// message.
std::string error_text(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// Frees `error` only when it is a cancellation; otherwise the caller still owns it, which is why
// error_text is called after this.
bool cancelled(GError* error) {
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  g_error_free(error);
  return true;
}

}  // namespace

PageAutomation::PageAutomation(WebKitWebView* view, GtkWindow* window, int in_fd, int out_fd,
                               std::function<void()> on_end)
    : view_(view), window_(window), out_fd_(out_fd), on_end_(std::move(on_end)) {
  // A reader that went away ends the input too; it must not kill the program.
  signal(SIGPIPE, SIG_IGN);
  cancellable_ = g_cancellable_new();
  channel_ = g_io_channel_unix_new(in_fd);
  // No encoding makes the channel pass raw bytes, so read_line does no UTF-8 conversion or
  // validation on the driver's input.
  g_io_channel_set_encoding(channel_, nullptr, nullptr);
  // Non-blocking, so read_line answers AGAIN instead of stalling the main loop when no whole line
  // is buffered.
  g_io_channel_set_flags(channel_, G_IO_FLAG_NONBLOCK, nullptr);
  watch_ = g_io_add_watch(channel_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          &PageAutomation::on_input, this);
}

PageAutomation::~PageAutomation() {
  // Cancel first: pending evaluations and snapshots then finish with a cancellation error, and
  // their callbacks return before dereferencing self.
  g_cancellable_cancel(cancellable_);
  // watch_ is 0 once on_input has removed its own source, so it is not removed twice.
  if (watch_ != 0) g_source_remove(watch_);
  g_io_channel_unref(channel_);
  g_object_unref(cancellable_);
}

gboolean PageAutomation::on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* self = static_cast<PageAutomation*>(data);
  // Drains every whole line already buffered, since one wake-up can bring several commands.
  for (;;) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line != nullptr) {
      std::string text(line, length);
      g_free(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Trailing LF and CR are stripped above, so CRLF input works; blank lines get no reply at
      // all.
      if (!text.empty()) self->handle(text);
      continue;
    }
    g_free(line);
    // AGAIN means only part of a line, or nothing, is buffered: keep watching.
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    // The driving test is gone: so is the reason to run.
    self->watch_ = 0;
    if (self->on_end_) self->on_end_();
    return G_SOURCE_REMOVE;
  }
}

// Answers the file dialog on screen as a singer would: `path` chosen (a file
// or folder), or when saving, that name in that folder. A dialog reads its
// folder in the background; until the choice holds the answer is "not
// ready" and the driver asks again.
json PageAutomation::answer_dialog(const json& id, const std::string& path) {
  // When more than one visible file chooser is open, the last one in the toplevel list is
  // answered.
  GtkWidget* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      dialog = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  if (dialog == nullptr) return {{"id", id}, {"ok", false}, {"error", "no file dialog is open"}};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const auto same = [](gchar* got, const std::string& want) {
    const bool equal = got != nullptr && want == got;
    g_free(got);
    return equal;
  };
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // E.g. "/home/u/take.wav" sets folder "/home/u" and name "take.wav"; only the folder is read
    // back to check that the choice held.
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    const std::string want(folder);
    gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
    if (!same(gtk_file_chooser_get_current_folder(chooser), want)) {
      return {{"id", id}, {"ok", false}, {"error", "not ready"}};
    }
  } else {
    // Select, then read back: until the dialog has loaded that folder the read-back differs and
    // the driver gets "not ready".
    gtk_file_chooser_select_filename(chooser, path.c_str());
    if (!same(gtk_file_chooser_get_filename(chooser), path)) return {{"id", id}, {"ok", false}, {"error", "not ready"}};
  }
  // ACCEPT is sent only after the read-back matched, so the dialog answers with the requested
  // path.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return {{"id", id}, {"ok", true}};
}

void PageAutomation::handle(const std::string& line) {
  // Parsing without exceptions yields a discarded value on bad input, and that value is not an
  // object.
  const json command = json::parse(line, nullptr, false);
  if (!command.is_object()) {
    reply({{"id", nullptr}, {"ok", false}, {"error", "not a JSON object"}});
    return;
  }
  // A missing id is echoed as null.
  const json id = command.value("id", json());
  // Keys are tried in the order eval, resize, dialog, snapshot; the first valid one wins and any
  // others are ignored.
  if (command.contains("eval") && command["eval"].is_string()) {
    const std::string script = command["eval"].get<std::string>();
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, cancellable_, &PageAutomation::on_evaluated,
                                        new Pending{this, id, {}});
    return;
  }
  if (command.contains("resize") && command["resize"].is_array() && command["resize"].size() == 2 &&
      command["resize"][0].is_number_integer() && command["resize"][1].is_number_integer()) {
    const int width = command["resize"][0].get<int>();
    const int height = command["resize"][1].get<int>();
    // A zero or negative size falls through to the later keys and, with none of them present,
    // answers "unknown command".
    if (width > 0 && height > 0) {
      gtk_window_unfullscreen(window_);
      gtk_window_resize(window_, width, height);
      reply({{"id", id}, {"ok", true}});
      return;
    }
  }
  if (command.contains("dialog") && command["dialog"].is_string()) {
    reply(answer_dialog(id, command["dialog"].get<std::string>()));
    return;
  }
  if (command.contains("snapshot") && command["snapshot"].is_string()) {
    // The target path is kept in Pending because the command is gone by the time the snapshot
    // completes.
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 cancellable_, &PageAutomation::on_snapshot,
                                 new Pending{this, id, command["snapshot"].get<std::string>()});
    return;
  }
  reply({{"id", id}, {"ok", false}, {"error", "unknown command"}});
}

void PageAutomation::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning the Pending here frees it on every path, cancelled ones included.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // A cancellation comes from the destructor: the object may be gone, so nothing is replied.
    if (cancelled(error)) return;
    pending->self->reply({{"id", pending->id}, {"ok", false}, {"error", error_text(error, "no value")}});
    return;
  }
  // undefined and functions have no JSON form: they read as null.
  gchar* text = jsc_value_to_json(value, 0);
  // A null result from jsc_value_to_json and any parse failure both end as JSON null.
  json parsed = text != nullptr ? json::parse(text, nullptr, false) : json();
  g_free(text);
  g_object_unref(value);
  if (parsed.is_discarded()) parsed = nullptr;
  pending->self->reply({{"id", pending->id}, {"ok", true}, {"value", std::move(parsed)}});
}

void PageAutomation::on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    if (cancelled(error)) return;
    pending->self->reply({{"id", pending->id}, {"ok", false}, {"error", error_text(error, "no snapshot")}});
    return;
  }
  // The size is read before the surface is destroyed, for the reply.
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const cairo_status_t status = cairo_surface_write_to_png(surface, pending->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    pending->self->reply({{"id", pending->id}, {"ok", false}, {"error", cairo_status_to_string(status)}});
    return;
  }
  pending->self->reply({{"id", pending->id}, {"ok", true}, {"width", width}, {"height", height}});
}

void PageAutomation::reply(const json& message) {
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // throwing, so any page value can be sent.
  const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  size_t written = 0;
  // Loops over partial writes; EINTR retries, while any other failure or a zero write drops the
  // rest of the line.
  while (written < line.size()) {
    const ssize_t n = write(out_fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; end of input follows
    written += static_cast<size_t>(n);
  }
}

}  // namespace korvex

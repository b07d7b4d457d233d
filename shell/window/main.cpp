// quorvane: the desktop program. One window showing the compiled-in web
// interface over the "quorvane" scheme, a tray icon, one instance per
// session (a second launch hands its arguments over and ends), and the
// engine the shell core starts and supervises.
#include <libayatana-appindicator/app-indicator.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/command_line.h"
#include "embed/asset_serving.h"
#include "engine_sidecar/engine_control.h"
#include "frame/downloads.h"
#include "frame/window_frame.h"
#include "lib/commands.h"
#include "lib/permissions.h"
#include "window/app_context.h"
#include "window/app_icon.h"
#include "window/app_log.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The page's side of the bridge, run before any page script.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handlers = new Map();
  let next = 1;
  const post = (message) => window.webkit.messageHandlers.quorvane.postMessage(message);
  const shell = {
    invoke(name, args) {
      return post({ cmd: String(name), args: args === undefined ? {} : args }).then((text) => JSON.parse(text));
    },
    listen(event, handler) {
      const id = next++;
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Map()));
      set.set(id, handler);
      return Promise.resolve(() => { set.delete(id); });
    },
  };
  Object.defineProperty(window, "quorvaneShell", { value: Object.freeze(shell) });
  Object.defineProperty(window, "__quorvaneShellEmit", {
    value: (event, payload) => {
      const set = handlers.get(event);
      if (!set) return;
      for (const handler of [...set.values()]) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

// Shared state of the running program. main fills context and gtk, build_window sets window and
// view, and setup_app sets the rest up to the engine. Callbacks that may run before that must
// expect the pointers to be null. The order of the members matters too: sh is built from *store,
// so store is declared first and is destroyed after it.
struct Program {
  shell::AppContext context;
  GtkApplication* gtk = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  // Holds the link given to the first launch until the page asks for it with
  // plugin:deep-link|get_current. Reading does not clear it, so a reloaded page gets the same
  // answer.
  std::optional<std::string> first_launch_link;
  // Turns true at the end of on_startup, which runs just in the instance that owns the window.
  // main uses it to tell that instance from a launch that merely handed its arguments over.
  bool set_up = false;
  shell::ShellApp app;
  std::unique_ptr<shell::CredentialStore> store;
  std::unique_ptr<shell::Shell> sh;
};

// Set once in main, before GTK starts. Most signal handlers here are connected with null user data
// and reach their state through this pointer instead.
Program* program = nullptr;

// Lets WindowFrame drive the GTK window without knowing GTK. Each method looks the window up again
// when called, and does nothing while there is none.
struct GtkMainWindow : shell::MainWindow {
  void show() override {
    if (program->window) gtk_widget_show(program->window);
  }
  void unminimize() override {
    if (program->window) gtk_window_deiconify(GTK_WINDOW(program->window));
  }
  void focus() override {
    if (program->window) gtk_window_present(GTK_WINDOW(program->window));
  }
  void hide() override {
    if (program->window) gtk_widget_hide(program->window);
  }
};

GtkMainWindow main_window;
// The frame is constructed before main runs, when program is still null, so it gets a function to
// ask rather than a window. The function answers null until build_window has stored the window.
shell::WindowFrame frame([]() -> shell::MainWindow* { return program && program->window ? &main_window : nullptr; });

// ---- events to the page ---------------------------------------------------

void emit_on_main(const std::string& event, const ordered_json& payload) {
  // An event that comes before the view exists is dropped, not queued. The view may be touched on
  // the main thread only, so code on other threads must come through on_main, as app.emit does.
  if (!program->view) return;
  // Event and payload are written as JSON, which serves as JavaScript literals: an event named a"b
  // becomes "a\"b" and cannot end the string early. The && test makes the script do nothing in a
  // page where the bridge has not been set up. Bytes that are not valid UTF-8 are replaced, since
  // dump would otherwise throw.
  std::string script = "window.__quorvaneShellEmit && window.__quorvaneShellEmit(" +
                       json(event).dump(-1, ' ', false, json::error_handler_t::replace) + ", " +
                       payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(program->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Runs `fn` on the main loop, from any thread.
void on_main(std::function<void()> fn) {
  // Kept on the heap because the call may run after on_main has returned. The destroy function
  // given below deletes it once the task has run.
  auto* task = new std::function<void()>(std::move(fn));
  // When the caller is already on the thread running the main loop, GLib calls the function at
  // once, before on_main returns. From another thread it is queued. Callers therefore cannot count
  // on the task running later than the lines that follow.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; G_SOURCE_CONTINUE would repeat the task and keep its
        // memory.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- quitting ------------------------------------------------------------------

void quit_program() {
  // Makes g_application_run return in main, where the clean-up happens: unfinished saves, the
  // engine's exit and the last log line. Nothing is torn down here, so other ways of quitting
  // should come through this function as the tray and the signals do.
  shell::log_info("quorvane", "quitting");
  g_application_quit(G_APPLICATION(program->gtk));
}

// ---- commands from the page ------------------------------------------------

struct PendingReply {
  // An owned reference, taken in on_script_message and released in finish_reply. Copies of this
  // struct share that one reference and do not add their own.
  WebKitScriptMessageReply* reply;
  // Also an owned reference: the JavaScript context has to live until the answer's string is made
  // in it, which may be long after the message's handler has returned.
  JSCContext* context;
};

// Settles the promise that the page got from quorvaneShell.invoke. It gives up both references of
// the pending reply, so it must run exactly once per message: a second run would use freed
// objects, and a message never answered leaves the promise open and leaks them.
void finish_reply(PendingReply pending, const shell::CommandAnswer& answer) {
  if (answer.ok) {
    // The value travels as JSON text, which the bridge passes to JSON.parse. An empty success,
    // ok(nullptr), is sent as the text null and reaches the page as null.
    std::string text = answer.value.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, answer.error.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// Wraps a pending message as the callback that commands answer through. It may be called from a
// worker thread, because finish_reply is moved to the main loop, where WebKit's objects belong.
// Whoever receives the Reply has to call it once.
shell::Reply reply_for(PendingReply pending) {
  return [pending](shell::CommandAnswer answer) { on_main([pending, answer] { finish_reply(pending, answer); }); };
}

shell::CommandAnswer ok(ordered_json value) { return {true, std::move(value), ""}; }

// A missing key and a value that is not a string both give the empty string, so callers cannot
// tell them apart from an empty argument.
std::string string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shows the message without blocking the main loop and answers from the "response" handler. An
// unknown or missing kind is shown as information.
void dialog_message(const json& args, const shell::Reply& reply) {
  std::string kind = string_arg(args, "kind");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The page's text is passed as an argument to "%s", never as the format itself: a message such
  // as "100% done" would otherwise be read as a printf directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(program->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             string_arg(args, "message").c_str());
  std::string title = string_arg(args, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? shell::PRODUCT_NAME : title.c_str());
  // The dialog outlives this call, so the reply is copied to the heap for the handler, which
  // deletes it after answering. Closing the dialog by other means than OK also gives a response
  // and answers false.
  auto* held = new shell::Reply(reply);
  g_signal_connect(dialog, "response", G_CALLBACK((+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<shell::Reply*>(data);
                     (*r)(ok(response == GTK_RESPONSE_OK));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   })),
                   held);
  gtk_widget_show(dialog);
}

// Answers null when the person cancels, a list of paths when "multiple" was asked for, and
// otherwise a single path. The flag is kept beside the reply, since the handler runs after args is
// gone.
void dialog_open(const json& args, const shell::Reply& reply) {
  bool directory = args.value("directory", false);
  bool multiple = args.value("multiple", false);
  std::string title = string_arg(args, "title");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? "Open" : title.c_str(), GTK_WINDOW(program->window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  auto* held = new std::pair<shell::Reply, bool>(reply, multiple);
  g_signal_connect(chooser, "response", G_CALLBACK((+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* held = static_cast<std::pair<shell::Reply, bool>*>(data);
                     ordered_json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and the strings in it belong to the caller, so each name is
                       // freed once copied into the JSON, and the list itself afterwards.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       ordered_json list = ordered_json::array();
                       for (GSList* f = files; f; f = f->next) {
                         list.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       // With "multiple", choosing /a and /b gives ["/a","/b"], and choosing /a
                       // alone still gives ["/a"]. Without it, /a gives "/a". An accepted but
                       // empty choice is a null in the single case and an empty list in the other.
                       answer = held->second ? list : (list.empty() ? ordered_json(nullptr) : list[0]);
                     }
                     held->first(ok(answer));
                     delete held;
                     // A native chooser is not a widget owned by GTK: the reference from its
                     // creation is held until here, and dropping it ends the dialog object.
                     g_object_unref(d);
                   })),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The desktop entry of this program in the user's applications folder, made
// the handler of quorvane:// links.
shell::CommandAnswer register_scheme() {
  const char* data_home = g_get_user_data_dir();
  fs::path dir = fs::path(data_home) / "applications";
  std::error_code ec;
  // A failure here is not checked, because the next call overwrites ec. A folder that could not be
  // made shows up when the entry is written into it.
  fs::create_directories(dir, ec);
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {false, nullptr, "cannot find this program: " + ec.message()};
  // The launcher puts the clicked link in place of %u, so it arrives as the first argument after
  // the program's name, the one on_command_line reads as args[1]. The path is the running
  // executable's own, so a program that has been moved must be registered again. NoDisplay keeps
  // the entry out of application menus.
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Quorvane\nComment=Marketing video creator\n"
      "Exec=\"" + exe.string() + "\" %u\nIcon=quorvane\nTerminal=false\nNoDisplay=true\n"
      "MimeType=x-scheme-handler/quorvane;\n";
  fs::path file = dir / "quorvane.desktop";
  GError* error = nullptr;
  // The length -1 means the text ends at its null byte. GLib writes a temporary file and renames
  // it, so an existing entry is replaced whole or not at all.
  if (!g_file_set_contents(file.c_str(), entry.c_str(), -1, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return {false, nullptr, text};
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return {false, nullptr, "cannot read " + file.string()};
  // The earlier GLib call returned on failure, so error is still null here, as GLib requires of an
  // error pointer passed in.
  bool done = g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/quorvane", &error);
  g_object_unref(info);
  if (!done) {
    std::string text = error->message;
    g_error_free(error);
    return {false, nullptr, text};
  }
  return ok(nullptr);
}

bool scheme_registered() {
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("quorvane");
  if (!info) return false;
  // The id compared is the name of the file that register_scheme writes; renaming one without the
  // other would make this answer false after a successful registration. g_strcmp0 accepts a null
  // id.
  bool ours = g_strcmp0(g_app_info_get_id(info), "quorvane.desktop") == 0;
  g_object_unref(info);
  return ours;
}

// ---- downloads ----------------------------------------------------------------------

// The user's download folder: XDG_DOWNLOAD_DIR (from the environment or the
// user's folder settings), else "Downloads" in the home folder.
fs::path download_folder() {
  // An empty value counts as unset, here and in the next lookup, so an empty setting does not turn
  // into a relative path.
  if (const char* dir = g_getenv("XDG_DOWNLOAD_DIR"); dir && *dir) return dir;
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return fs::path(g_get_home_dir()) / "Downloads";
}

// One save of the page's, answered when the file is complete or has failed.
struct PageDownload {
  std::string name;
  shell::Reply reply;
  // The hidden temporary file, set once on_download_destination has reserved it. While it is empty
  // there is nothing on disk to remove.
  std::optional<fs::path> file;
  // Empty as long as nothing has gone wrong. The first reason stored is the one the page is told.
  std::string failure;
};

// The saves under way, so that quitting removes what they wrote so far: a
// save cut short must leave nothing in the download folder, and on a busy
// machine the program ends before WebKit has cleaned up after it.
std::set<PageDownload*> running_saves;

// Called after the main loop has ended, when no "finished" signal will come to tidy up. Errors are
// ignored, as either of the two files may not exist. The entries are not deleted here: they belong
// to their downloads.
void remove_unfinished_saves() {
  for (PageDownload* save : running_saves) {
    if (!save->file) continue;
    std::error_code ec;
    fs::remove(*save->file, ec);
    fs::remove(fs::path(save->file->string() + ".wkdownload"), ec);  // where WebKit writes before its rename
  }
  running_saves.clear();
}

// WebKit asks this once it needs a place for the data. The name it suggests is ignored in favour
// of the one the page gave. TRUE says that the matter is handled, also when the download was just
// cancelled.
gboolean on_download_destination(WebKitDownload* download, gchar*, gpointer data) {
  auto* save = static_cast<PageDownload*>(data);
  auto reserved = shell::temporary_download(download_folder(), save->name);
  if (!reserved.file) {
    // Stored before the cancel, because cancelling makes WebKit report a failure of its own, and
    // on_download_failed keeps a reason that is already there.
    save->failure = "cannot write in " + download_folder().string() + ": " + reserved.error.message();
    webkit_download_cancel(download);
    return TRUE;
  }
  save->file = reserved.file;
  char* uri = g_filename_to_uri(reserved.file->c_str(), nullptr, nullptr);
  // The empty hidden file made for it holds its place; the download
  // replaces it, and it takes its name once complete.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* save = static_cast<PageDownload*>(data);
  // WebKit fails some loads (a page blob it cannot find) with an empty message.
  if (save->failure.empty())
    save->failure = error && error->message && *error->message ? error->message : "the download failed";
}

// "finished" follows "failed" too: the one place the page hears the outcome.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* save = static_cast<PageDownload*>(data);
  // Taken off the list first: from here on this function decides what becomes of the file, and
  // quitting must not remove one that has been kept.
  running_saves.erase(save);
  if (save->failure.empty() && save->file) {
    // Until now the data sat under the temporary name; this gives it its final one in the same
    // folder. The name may differ from the one asked for, so the page is told kept.file.
    auto kept = shell::keep_download(*save->file, save->file->parent_path(), save->name);
    if (kept.file) {
      shell::log_info("quorvane", "download saved");
      save->reply(ok(ordered_json{{"path", kept.file->string()}}));
      // Drops the reference that save_download got when the download began. Once the last one is
      // gone, save is deleted with the download, so save must not be used after this line; that is
      // why the reply comes first.
      g_object_unref(download);
      return;
    }
    save->failure = "cannot name it in " + save->file->parent_path().string() + ": " + kept.error.message();
  }
  // Covers a download that finished without an error but never asked for a destination, which
  // would otherwise reach the page with no reason.
  if (save->failure.empty()) save->failure = "the download ended before it was given a place";
  shell::log_info("quorvane", "download failed: " + save->failure);
  // A failed or cancelled save leaves nothing behind: the temporary file is
  // only ever the download's own.
  std::error_code ec;
  if (save->file) fs::remove(*save->file, ec);
  save->reply({false, nullptr, "Could not save " + save->name + ": " + save->failure});
  g_object_unref(download);
}

// Saves the engine file or page blob at "url" into the download folder as
// "name" (never over a file there), without leaving the page; answers
// {"path"} once the file is complete, or why it could not be saved.
void save_download(const json& args, const shell::Reply& reply) {
  const std::string url = string_arg(args, "url");
  const std::string name = shell::download_file_name(string_arg(args, "name"));
  if (!shell::downloadable_url(url))
    return reply({false, nullptr, "Only the engine's files and the page's own can be saved"});
  WebKitDownload* download = webkit_web_view_download_uri(program->view, url.c_str());
  // Belongs to the download through the object data set below and is deleted when the download is
  // finalised, so the three signal handlers can use it without owning it.
  auto* save = new PageDownload{name, reply, std::nullopt, ""};
  running_saves.insert(save);
  // The destroy function also takes the entry off running_saves, so that the set never keeps a
  // pointer to a deleted save. If on_download_finished has already removed it, the second erase
  // does nothing.
  g_object_set_data_full(G_OBJECT(download), "quorvane-save", save, [](gpointer data) {
    running_saves.erase(static_cast<PageDownload*>(data));
    delete static_cast<PageDownload*>(data);
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), save);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), save);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), save);
}

// The granted plug-in commands that need the window; false for the others.
bool run_window_command(const std::string& name, const json& args, const shell::Reply& reply) {
  if (name == "plugin:dialog|message") {
    dialog_message(args, reply);
  } else if (name == "plugin:dialog|open") {
    dialog_open(args, reply);
  } else if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    std::string event = string_arg(args, "event");
    // The payload goes from json to ordered_json by way of its text. json has already sorted the
    // keys of objects, so {"b":1,"a":2} reaches the listeners as {"a":2,"b":1}. A missing payload
    // is sent as null.
    ordered_json payload = args.contains("payload") ? ordered_json::parse(args["payload"].dump()) : ordered_json();
    emit_on_main(event, payload);
    reply(ok(nullptr));
  } else if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    reply(ok(nullptr));  // the page keeps its listeners itself (quorvaneShell.listen)
  } else if (name == "plugin:deep-link|get_current") {
    reply(ok(program->first_launch_link ? ordered_json::array({*program->first_launch_link}) : ordered_json(nullptr)));
  } else if (name == "plugin:deep-link|is_registered") {
    reply(ok(scheme_registered()));
  } else if (name == "plugin:deep-link|register") {
    reply(register_scheme());
  } else {
    return false;
  }
  return true;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                           gpointer) {
  // WebKit's own reference to the reply lasts only for this call, while many answers come later,
  // so both objects are referenced here. From this point each way out of the function has to lead
  // to one call of reply.
  PendingReply pending{webkit_script_message_reply_ref(message_reply),
                       static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
  shell::Reply reply = reply_for(pending);
  // Only the window's own pages reach the shell; the view never leaves them,
  // but a page that somehow did gets nothing.
  const char* uri = program->view ? webkit_web_view_get_uri(program->view) : nullptr;
  if (!uri || !shell::is_own_page(uri)) {
    reply({false, nullptr, "Quorvane answers only its own pages; this page asked for something it cannot have."});
    // TRUE means that the message is taken care of, even if its answer is still to come.
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  // The false turns exceptions off: text that cannot be parsed gives a discarded value, which is
  // tested below. A null text is read as empty and ends up the same way.
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  // The refusals reach the person through the page's message: they say what
  // went wrong in words, not in the bridge's terms.
  if (message.is_discarded()) {
    reply({false, nullptr,
           "Quorvane could not read what the page asked: it holds a broken character (half of an emoji, for one). "
           "Nothing was done."});
    return TRUE;
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply({false, nullptr, "Quorvane did not understand what the page asked. Nothing was done."});
    return TRUE;
  }
  std::string name = message["cmd"].get<std::string>();
  // Arguments that are missing or not an object become {}, so the commands can look up keys
  // without first checking the type.
  json args = message.contains("args") && message["args"].is_object() ? message["args"] : json::object();
  if (name == "save_download") {
    save_download(args, reply);
    return TRUE;
  }
  // A plug-in command must be allowed and be one that run_window_command knows. If either fails,
  // the name goes on to dispatch_command like all the rest, which then has to answer it.
  if (shell::plugin_command_allowed(name) && run_window_command(name, args, reply)) return TRUE;
  shell::dispatch_command(*program->sh, name, args, reply);
  return TRUE;
}

// ---- the custom scheme -----------------------------------------------------------

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool ours = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0 && g_uri_get_port(parsed) == -1;
  // Copied into a string because the parsed address, which owns the path, is freed on the next
  // line.
  std::string path = parsed ? g_uri_get_path(parsed) : "/";
  if (parsed) g_uri_unref(parsed);
  std::optional<shell::Asset> asset;
  if (ours) {
    char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
    if (decoded) {
      asset = shell::serve_asset(*program->context.files, decoded, program->context.policy);
      g_free(decoded);
    }
  }
  if (!asset) {
    // Ends the request as a failed load, not as a response with status 404, so a script's fetch is
    // rejected. WebKit does not take the error over, hence the free.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Moved to the heap so that GBytes can point into it without copying. The string must stay
  // unchanged until the last user of the bytes is done, when the free function deletes it.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->media_type.c_str());
  if (!asset->policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy.c_str());
  // Takes over the headers, which is why they are not freed with the other objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// ---- the view and the window ------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !shell::is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Beside the line of whichever route showed the window, so the log tells
  // whether the page or the fallback came first.
  if (event == WEBKIT_LOAD_FINISHED) shell::log_info("quorvane", "page finished loading");
  // Called for each stage of a load, with true for the finished one. A true result means that this
  // call showed the window, so the line is not logged when the fallback was first.
  if (frame.on_page_load(event == WEBKIT_LOAD_FINISHED, shell::MAIN_WINDOW_LABEL)) {
    shell::log_info("quorvane", "window shown after its page loaded");
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  // TRUE stops GTK from destroying the window, which the tray and later launches still need; FALSE
  // lets it close as usual.
  return frame.on_close_request(shell::MAIN_WINDOW_LABEL) ? TRUE : FALSE;
}

// Builds the window and starts loading the page, but shows only the view inside it. The window
// itself stays hidden until on_load_changed or the fallback in setup_app shows it, so the person
// does not see an empty frame first.
void build_window() {
  GtkWidget* window = gtk_application_window_new(program->gtk);
  gtk_window_set_title(GTK_WINDOW(window), program->context.window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), shell::WINDOW_WIDTH, shell::WINDOW_HEIGHT);
  GdkGeometry hints{};
  hints.min_width = shell::WINDOW_MIN_WIDTH;
  hints.min_height = shell::WINDOW_MIN_HEIGHT;
  // The last argument tells GTK which fields of the geometry count; the others are zero and
  // ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_wmclass(GTK_WINDOW(window), "quorvane", shell::PRODUCT_NAME);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(9,9,11); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* web = webkit_web_context_new();
  // Must come before the page is loaded, as without the handler WebKit does not know the scheme.
  webkit_web_context_register_uri_scheme(web, "quorvane", serve_page_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvane");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name is the one BRIDGE_SCRIPT posts to and the detail of the signal connected below; the
  // three have to match, or the page's messages reach nobody.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_script_message), nullptr);
  // Injected into the top frame at document start, so the page's own scripts find quorvaneShell
  // from their first line, while embedded frames do not get it.
  WebKitUserScript* bridge = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  // The context and the content manager can be given only when the view is created, so the scheme
  // and the bridge are prepared above. The view then holds its own references, and ours are
  // dropped.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  // The same colour as the window's rgb(9,9,11), as fractions: 9/255 is about 0.035. Change both
  // together, or the window flashes another colour before the page paints.
  GdkRGBA background{9 / 255.0, 9 / 255.0, 11 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // The view stays a drop target: the page's own drags (an asset onto a
  // media field, a scene or a queue entry to its new place) travel through
  // the toolkit's drag and drop, and a view that is no target never sees
  // them move. A file dropped from outside that the page does not take asks
  // to load the file's address, which on_decide_policy refuses like every
  // address that is not the window's own.

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  // From here on the frame finds a main window and events can reach the view. Both are stored
  // before the load starts, since the handlers it triggers read them.
  program->window = window;
  program->view = view;
  webkit_web_view_load_uri(view, "quorvane://localhost/");
}

// ---- tray -----------------------------------------------------------------------

void on_menu_item(GtkMenuItem*, gpointer id) {
  // The id is the text attached to the item in build_tray. The frame acts on it and reports back;
  // only the quit outcome needs something done here.
  if (frame.on_menu_event(static_cast<const char*>(id)) == shell::MenuOutcome::quit) quit_program();
}

void build_tray(const fs::path& icon_dir) {
  GtkWidget* menu = gtk_menu_new();
  std::string open_text = std::string("Open ") + shell::PRODUCT_NAME;
  std::string quit_text = std::string("Quit ") + shell::PRODUCT_NAME;
  GtkWidget* open = gtk_menu_item_new_with_label(open_text.c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label(quit_text.c_str());
  // The ids are string literals, which live as long as the program, so the pointer stays valid for
  // the handler; text built in a local string would not.
  g_signal_connect(open, "activate", G_CALLBACK(on_menu_item), const_cast<char*>("open"));
  g_signal_connect(quit, "activate", G_CALLBACK(on_menu_item), const_cast<char*>("quit"));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  AppIndicator* indicator =
      app_indicator_new_with_path(shell::APPLICATION_ID, "quorvane", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon_dir.c_str());
  app_indicator_set_title(indicator, shell::PRODUCT_NAME);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The middle button activates the icon (the hosts keep the others for the menu).
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  program->indicator = indicator;
}

// ---- application signals --------------------------------------------------------

void setup_app() {
  auto icon = shell::default_window_icon();
  if (!icon) {
    std::cerr << "Failed to setup app: default window icon" << std::endl;
    std::exit(1);
  }
  gtk_window_set_default_icon(icon);
  gtk_window_set_icon(GTK_WINDOW(program->window), icon);
  // Still reads the icon, so the reference is dropped only after this. The folder it returns is
  // where the indicator looks up the icon by name.
  auto icon_dir = shell::write_tray_icon(icon);
  g_object_unref(icon);
  build_tray(icon_dir);
  // Hands the frame a timer: it calls the first function with a delay and a task, which then runs
  // once on the main loop. The second function logs the case where the fallback showed the window,
  // the counterpart of the line in on_load_changed.
  frame.start_fallback([](std::chrono::milliseconds delay, std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }, [] { shell::log_info("quorvane", "window shown by the fallback"); });
  program->app.emit = [](const std::string& event, const ordered_json& payload) {
    on_main([event, payload] { emit_on_main(event, payload); });
  };
  program->store = shell::secret_service_store();
  program->sh = std::make_unique<shell::Shell>(shell::Shell{program->app, *program->store});
  shell::setup_engine(program->app);
}

void on_startup(GApplication*, gpointer) {
  // Keeps the main loop running without depending on an open window. It is never released, so the
  // program ends through quit_program.
  g_application_hold(G_APPLICATION(program->gtk));
  build_window();
  setup_app();
  program->set_up = true;
  shell::log_info("quorvane", "started");
}

std::vector<std::string> command_line_args(GApplicationCommandLine* line) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// Runs in the first instance for its own launch and for each later one. A link from a later launch
// is sent to the page as an event; the first launch's is stored, because the page has not loaded
// yet and must ask for it.
int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer) {
  auto args = command_line_args(line);
  if (g_application_command_line_get_is_remote(line)) {
    if (auto link = frame.on_second_instance(args)) {
      shell::log_info("quorvane", "deep link from a second launch");
      emit_on_main("deep-link://new-url", ordered_json::array({*link}));
    }
  } else if (args.size() >= 2) {
    program->first_launch_link = shell::deep_link_argument(args[1]);
  }
  return 0;
}

// g_unix_signal_add calls this from the main loop and not from inside a signal handler, so it may
// log and use GLib freely.
gboolean on_quit_signal(gpointer) {
  quit_program();
  return G_SOURCE_CONTINUE;
}

// A session bus is what makes the program single-instance; without one it
// runs on its own rather than failing to register.
bool session_bus_available() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

// The context is built on a thread with an 8 MiB stack.
shell::AppContext build_context() {
  struct Job {
    shell::AppContext context;
    bool done = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  // pthread_create returns its error code and does not set errno, so rc is what strerror is given
  // below.
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        // An exception that left a thread's start function would end the program on the spot. It
        // is swallowed here, done stays false, and the caller reports the failure after the join.
        try {
          job->context = shell::app_context(shell::embedded_web_files());
          job->done = true;
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    std::exit(101);
  }
  // The thread writes into job on this function's stack, so the function must neither read job nor
  // return before the thread has ended.
  pthread_join(thread, nullptr);
  if (!job.done) {
    std::cerr << "the generated context failed during its creation" << std::endl;
    std::exit(101);
  }
  return std::move(job.context);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    CLI::App usage{"Quorvane's desktop window and tray icon; it starts and supervises the engine.", "quorvane"};
    std::string link;
    usage.add_option("link", link, "A quorvane:// link to open (handed to the running window when there is one)");
    // Runs ahead of the log and GTK, so a launch that gets a status here ends without touching
    // either. The parsed link is not used further: GApplication receives the same arguments again
    // and on_command_line takes the link from them.
    if (auto status = base::parse_command_line(usage, {argv, argv + argc})) return *status;
  }
  shell::open_log();
  static Program the_program;
  program = &the_program;
  program->context = build_context();

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // With this flag each launch is an instance of its own: no arguments are handed over, and
  // on_command_line sees every launch as local.
  if (!session_bus_available()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  program->gtk = gtk_application_new(shell::APPLICATION_ID, flags);
  g_signal_connect(program->gtk, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(program->gtk, "command-line", G_CALLBACK(on_command_line), nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, nullptr);

  int status = g_application_run(G_APPLICATION(program->gtk), argc, argv);
  // "startup" is not emitted in a launch that hands over, so there is no engine to stop and no
  // save to clear, and the first instance's status is passed on.
  if (!program->set_up) return status;  // a second launch, handed over
  remove_unfinished_saves();
  shell::on_app_exit(program->app);
  shell::log_info("quorvane", "exited");
  // _exit skips destructors and the flushing of stdio buffers, so output still held in them would
  // be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

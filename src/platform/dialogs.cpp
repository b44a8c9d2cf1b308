/*
 * Shows GTK message boxes and native file choosers from options given as JSON, and hands the
 * answer to a callback. Both show functions return as soon as the dialog is on screen; the answer
 * comes later, through the "response" signal. For that the callback is moved to the heap, and each
 * dialog has its own way of freeing it. Options that are missing or of the wrong type are read as
 * an empty string or false, so malformed input gives a plainer dialog and not an error.
 */
#include "platform/dialogs.hpp"

#include <filesystem>

namespace kesa::platform {

namespace {

std::string string_member(const Json& options, const char* key) {
    // find and the type tests below are meant for objects; other JSON, such as null, takes the
    // default here.
    if (!options.is_object())
        return {};
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const Json& options, const char* key) {
    if (!options.is_object())
        return false;
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
    if (!options.is_object())
        return;
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array())
        return;
    for (const Json& f : *filters) {
        if (!f.is_object())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_member(f, "name").c_str());
        auto exts = f.find("extensions");
        if (exts != f.end() && exts->is_array()) {
            for (const Json& e : *exts) {
                if (!e.is_string())
                    continue;
                std::string ext = e.get<std::string>();
                // "pdf" becomes the pattern "*.pdf", while "*" stays as it is, since "*.*" would
                // leave out names without a dot.
                std::string pattern = ext == "*" ? "*" : "*." + ext;
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
        }
        // The chooser takes over the filter's floating reference, so there is no unref here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

}  // namespace

MessageKind message_kind_from_text(const std::string& text) {
    if (text == "confirm")
        return MessageKind::Confirm;
    if (text == "warning")
        return MessageKind::Warning;
    if (text == "error")
        return MessageKind::Error;
    return MessageKind::Info;
}

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                         MessageKind kind, std::function<void(bool)> done) {
    GtkMessageType type = kind == MessageKind::Warning   ? GTK_MESSAGE_WARNING
                          : kind == MessageKind::Error   ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Confirm ? GTK_MESSAGE_QUESTION
                                                         : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = kind == MessageKind::Confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    // The message goes in as an argument of "%s", because this parameter is a printf format and a
    // % in the text would otherwise be read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
        "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Owned by the signal closure, whose destroy notifier deletes it. A box that is destroyed
    // along with its parent before any answer therefore frees the callback too, without calling
    // it.
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* cb = static_cast<std::function<void(bool)>*>(data);
            bool ok = response == GTK_RESPONSE_OK;
            // The box is gone before the callback runs, so the callback may open another one. cb
            // outlives this call, because the running emission keeps the closure alive.
            gtk_widget_destroy(GTK_WIDGET(d));
            // An empty function is allowed and simply gets no answer.
            if (*cb)
                (*cb)(ok);
            *cb = nullptr;
        }),
        callback,
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void show_file_dialog(GtkWindow* parent, bool save, const Json& options,
                      std::function<void(std::optional<std::string>)> done) {
    bool directory = bool_member(options, "directory");
    std::string title = string_member(options, "title");
    // save wins over directory: with both set, the chooser asks for a file name.
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The two null labels leave the button texts to GTK.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.empty() ? (save ? "Save" : "Open") : title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    add_filters(chooser, options);
    if (save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    std::filesystem::path default_path = string_member(options, "defaultPath");
    if (!default_path.empty()) {
        // A relative path sets no folder; when saving, its last part is still offered as the name.
        if (default_path.is_absolute()) {
            // Saving to /home/u/a.txt opens /home/u and offers a.txt. Opening /home/u/docs shows
            // docs itself if it is a folder, otherwise /home/u.
            if (save || !std::filesystem::is_directory(default_path))
                gtk_file_chooser_set_current_folder(chooser, default_path.parent_path().c_str());
            else
                gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        }
        if (save)
            gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
    }

    // Deleted by the response handler, which calls it without a test, so done must hold a
    // function.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(
        native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            std::optional<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                // The name is null when the choice has no local path; done then gets nothing, as
                // for a cancel.
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = name;
                    g_free(name);
                }
            }
            (*cb)(std::move(chosen));
            delete cb;
            // Drops the reference from gtk_file_chooser_native_new, which has kept the chooser
            // alive since this function returned.
            g_object_unref(d);
        }),
        callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace kesa::platform

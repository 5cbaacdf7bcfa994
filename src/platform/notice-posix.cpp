// Notices on Linux: a GTK dialog on a desktop, otherwise a few lines on
// standard error. GTK is opened at run time, on the first notice.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "text-posix.h"

// After platform.h: GLib keeps its TRUE and FALSE when they are already defined.
// Only GTK's declarations: the toolkit is not linked, it is opened at run time.
#include <gtk/gtk.h>

namespace {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The toolkit's entries that a dialog uses. They are looked up by name in
// libgtk-3.so.0, whose own dependencies (GDK, GObject) answer for theirs.
#define TOOLKIT_ENTRIES(ENTRY)          \
    ENTRY(gtk_init_check)               \
    ENTRY(gtk_message_dialog_new)       \
    ENTRY(gtk_image_new_from_icon_name) \
    ENTRY(gtk_widget_show)              \
    ENTRY(gtk_message_dialog_set_image) \
    ENTRY(g_object_set)                 \
    ENTRY(gtk_window_set_title)         \
    ENTRY(gtk_dialog_run)               \
    ENTRY(gtk_widget_destroy)           \
    ENTRY(gdk_display_get_default)      \
    ENTRY(gdk_display_sync)

// Each member bears its entry's name and type; all are set, or none is.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct Toolkit {
#define TOOLKIT_MEMBER(name) decltype(&::name) name;
    TOOLKIT_ENTRIES(TOOLKIT_MEMBER)
#undef TOOLKIT_MEMBER
};
G_GNUC_END_IGNORE_DEPRECATIONS

template <typename Entry>
bool LookUpEntry(void* library, const char* name, Entry* entry) {
    *entry = reinterpret_cast<Entry>(dlsym(library, name));
    return *entry != nullptr;
}

// Opens the toolkit and the display on the first notice only: a run that shows
// nothing loads neither, and a machine without GTK runs the program all the
// same. Without a display, or without a toolkit that has every entry and
// opens it, notices go to standard error (an empty result).
Toolkit OpenDesktop() {
    if (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY")) {
        return Toolkit{};
    }
    // By name, the loader searches only its configured folders, never the
    // current one.
    void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return Toolkit{};
    }
    Toolkit toolkit{};
    bool complete = true;
#define TOOLKIT_LOOK_UP(name) complete = LookUpEntry(library, #name, &toolkit.name) && complete;
    TOOLKIT_ENTRIES(TOOLKIT_LOOK_UP)
#undef TOOLKIT_LOOK_UP
    // A toolkit that was initialised stays loaded: GTK cannot be unloaded
    // safely once it has run.
    if (!complete || !toolkit.gtk_init_check(nullptr, nullptr)) {
        if (!complete) {
            dlclose(library);
        }
        return Toolkit{};
    }
    return toolkit;
}

// The icons of a notice, by its MB_ICON* flag. GTK 3 no longer draws the icon
// of a message type by itself, so the dialog is given the theme's image.
struct NoticeIcon {
    UINT flag;
    GtkMessageType messageType;
    const char* iconName;
};
constexpr UINT NoticeIconMask = 0xF0;
constexpr NoticeIcon NoticeIcons[] = {
    {MB_ICONERROR, GTK_MESSAGE_ERROR, "dialog-error"},
    {MB_ICONINFORMATION, GTK_MESSAGE_INFO, "dialog-information"},
};

// Modal, with a single OK button; OK, Enter, Escape and closing the window all
// end it. The text goes through "%s", so it is never read as markup. The
// toolkit's checked casts would link GTK, so widgets are cast plainly.
void ShowDialog(const Toolkit& gtk, const std::string& text, const std::string& title, UINT type) {
    GtkMessageType messageType = GTK_MESSAGE_OTHER;
    const char* iconName = nullptr;
    for (const NoticeIcon& icon : NoticeIcons) {
        if ((type & NoticeIconMask) == icon.flag) {
            messageType = icon.messageType;
            iconName = icon.iconName;
        }
    }
    GtkWidget* dialog = gtk.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageType,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
    if (iconName != nullptr) {
        GtkWidget* image = gtk.gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
        gtk.gtk_widget_show(image);
        gtk.gtk_message_dialog_set_image(reinterpret_cast<GtkMessageDialog*>(dialog), image);
        // Setting an image makes the dialog's type "other"; accessibility
        // tools read the type, so it is put back.
        gtk.g_object_set(dialog, "message-type", messageType, nullptr);
    }
    gtk.gtk_window_set_title(reinterpret_cast<GtkWindow*>(dialog), title.c_str());
    gtk.gtk_dialog_run(reinterpret_cast<GtkDialog*>(dialog));
    gtk.gtk_widget_destroy(dialog);
    // The window leaves the screen now, not at the next notice or at exit,
    // whatever the program does meanwhile.
    gtk.gdk_display_sync(gtk.gdk_display_get_default());
}

}  // namespace

// A desktop dialog; with no display, a notice on standard error: its title on
// one line, then its text.
int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    static const Toolkit desktop = OpenDesktop();
    if (desktop.gtk_init_check != nullptr) {
        ShowDialog(desktop, Utf8FromUtf16(text), Utf8FromUtf16(caption), type);
        return IDOK;
    }
    std::string notice = Utf8FromUtf16(caption) + "\n" + Utf8FromUtf16(text) + "\n";
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
    return IDOK;
}

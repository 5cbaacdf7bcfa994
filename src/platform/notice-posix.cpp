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
// libgtk-3.so.0, whose own dependencies (GDK, GObject, Pango) answer for theirs.
#define TOOLKIT_ENTRIES(ENTRY)                       \
    ENTRY(gtk_init_check)                            \
    ENTRY(gtk_message_dialog_new)                    \
    ENTRY(gtk_image_new_from_icon_name)              \
    ENTRY(gtk_widget_show)                           \
    ENTRY(gtk_widget_get_preferred_width)            \
    ENTRY(gtk_widget_get_preferred_height_for_width) \
    ENTRY(gtk_message_dialog_set_image)              \
    ENTRY(gtk_message_dialog_get_message_area)       \
    ENTRY(gtk_container_get_children)                \
    ENTRY(gtk_container_remove)                      \
    ENTRY(gtk_container_add)                         \
    ENTRY(gtk_scrolled_window_new)                   \
    ENTRY(g_list_free)                               \
    ENTRY(g_object_ref)                              \
    ENTRY(g_object_unref)                            \
    ENTRY(g_object_set)                              \
    ENTRY(pango_attr_list_new)                       \
    ENTRY(pango_attr_list_insert)                    \
    ENTRY(pango_attr_list_unref)                     \
    ENTRY(gtk_window_set_title)                      \
    ENTRY(gtk_dialog_run)                            \
    ENTRY(gtk_widget_destroy)                        \
    ENTRY(gdk_display_get_default)                   \
    ENTRY(gdk_display_get_n_monitors)                \
    ENTRY(gdk_display_get_monitor)                   \
    ENTRY(gdk_monitor_get_workarea)                  \
    ENTRY(gdk_display_sync)

// Each member bears its entry's name and type; the table's are all set, or
// none is.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct Toolkit {
#define TOOLKIT_MEMBER(name) decltype(&::name) name;
    TOOLKIT_ENTRIES(TOOLKIT_MEMBER)
#undef TOOLKIT_MEMBER
    // Optional: Pango hyphenates at breaks inside words, and offers to stop
    // it, only from 1.44 on; an older one (Red Hat Enterprise Linux 8 has
    // 1.42) does neither, and its dialogs are no worse for it.
    decltype(&::pango_attr_insert_hyphens_new) pango_attr_insert_hyphens_new;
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
    LookUpEntry(library, "pango_attr_insert_hyphens_new", &toolkit.pango_attr_insert_hyphens_new);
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

// The text's largest share of a work area, in each direction: the rest is
// room for the icon, the OK button and a window manager's frame.
constexpr int TextShareNumerator = 2;
constexpr int TextShareDenominator = 3;
// Pixels between a scrolled text and its scroll bar, which would otherwise
// touch the longest lines.
constexpr int ScrollBarGap = 6;

// The room for a notice's text: its share of the smallest work area of the
// display's monitors, so that the dialog fits whichever monitor shows it.
// Empty when GDK knows no monitor.
GdkRectangle TextRoom(const Toolkit& gtk) {
    GdkDisplay* display = gtk.gdk_display_get_default();
    GdkRectangle room = {0, 0, 0, 0};
    int monitors = gtk.gdk_display_get_n_monitors(display);
    for (int i = 0; i < monitors; ++i) {
        GdkRectangle area = {0, 0, 0, 0};
        gtk.gdk_monitor_get_workarea(gtk.gdk_display_get_monitor(display, i), &area);
        if (i == 0 || area.width < room.width) {
            room.width = area.width;
        }
        if (i == 0 || area.height < room.height) {
            room.height = area.height;
        }
    }
    room.width = room.width * TextShareNumerator / TextShareDenominator;
    room.height = room.height * TextShareNumerator / TextShareDenominator;
    return room;
}

// Whether the text, as wide as GTK would make it, fits its room.
bool TextFits(const Toolkit& gtk, GtkWidget* label, const GdkRectangle& room) {
    int minimum = 0;
    int width = 0;
    gtk.gtk_widget_get_preferred_width(label, &minimum, &width);
    int height = 0;
    gtk.gtk_widget_get_preferred_height_for_width(label, width, &minimum, &height);
    return width <= room.width && height <= room.height;
}

// Installers write paths, registry keys and URLs without spaces, and texts of
// many lines. The text wraps, inside a word when one is longer than a line,
// and when it is still larger than its room it scrolls inside the dialog, so
// that the dialog, its OK button with it, stays on the screen. A text that
// fits is left where GTK puts it: in a scrolled window, the letters that
// reach past its edge by a pixel would lose that pixel.
void FitTextToScreen(const Toolkit& gtk, GtkWidget* dialog) {
    GtkWidget* area =
        gtk.gtk_message_dialog_get_message_area(reinterpret_cast<GtkMessageDialog*>(dialog));
    GList* children = gtk.gtk_container_get_children(reinterpret_cast<GtkContainer*>(area));
    // The first child of the message area is the label of the dialog's text.
    GtkWidget* label = children != nullptr ? static_cast<GtkWidget*>(children->data) : nullptr;
    gtk.g_list_free(children);
    if (label == nullptr) {
        return;
    }
    gtk.g_object_set(label, "wrap-mode", PANGO_WRAP_WORD_CHAR, nullptr);
    // A hyphen at a break inside a word would read as part of a path or key.
    if (gtk.pango_attr_insert_hyphens_new != nullptr) {
        PangoAttrList* noHyphens = gtk.pango_attr_list_new();
        gtk.pango_attr_list_insert(noHyphens, gtk.pango_attr_insert_hyphens_new(FALSE));
        gtk.g_object_set(label, "attributes", noHyphens, nullptr);
        gtk.pango_attr_list_unref(noHyphens);
    }
    GdkRectangle room = TextRoom(gtk);
    if (room.width <= 0 || room.height <= 0 || TextFits(gtk, label, room)) {
        return;
    }
    // The scroll bar stays in sight beside the text, so that a reader sees
    // there is more. The scrolled window is not a stop for the keyboard: the
    // focus starts on OK, as in every notice, and Enter ends it. Sideways the
    // text wraps to the window and has no scroll bar, but GTK holds a scrolled
    // window to its max-content-width only under a policy other than "never";
    // under "never" the text kept its natural width, up to the monitor's.
    GtkWidget* scrolled = gtk.gtk_scrolled_window_new(nullptr, nullptr);
    gtk.g_object_set(scrolled, "hscrollbar-policy", GTK_POLICY_EXTERNAL, "vscrollbar-policy",
                     GTK_POLICY_AUTOMATIC, "overlay-scrolling", FALSE, "propagate-natural-width",
                     TRUE, "propagate-natural-height", TRUE, "max-content-width", room.width,
                     "max-content-height", room.height, "can-focus", FALSE, nullptr);
    // In parentheses: GLib also has a macro of that name.
    (gtk.g_object_ref)(label);
    gtk.gtk_container_remove(reinterpret_cast<GtkContainer*>(area), label);
    gtk.gtk_container_add(reinterpret_cast<GtkContainer*>(scrolled), label);
    gtk.g_object_set(label, "margin-end", ScrollBarGap, nullptr);
    gtk.g_object_unref(label);
    gtk.gtk_container_add(reinterpret_cast<GtkContainer*>(area), scrolled);
    gtk.gtk_widget_show(scrolled);
}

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
    FitTextToScreen(gtk, dialog);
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
    // Standard error is the last place a notice can go: a failed write has
    // nowhere left to be reported.
    static_cast<void>(std::fwrite(notice.data(), 1, notice.size(), stderr));
    static_cast<void>(std::fflush(stderr));
    return IDOK;
}

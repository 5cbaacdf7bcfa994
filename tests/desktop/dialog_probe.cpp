// A GTK module for the tests (loaded through GTK_MODULES): each time a message
// dialog is mapped, appends one JSON line describing what it shows to the file
// named by FQ_DIALOG_PROBE:
//   {"title": ..., "modal": ..., "type": ..., "icon": ..., "icon_size": ...,
//    "labels": [{"text": ..., "markup": ..., "insert_hyphens": ...,
//    "hyphen_breaks": ...}], "buttons": [...], "display": ..., "layout": {...}}
// "icon_size" is the pixels that the icon is drawn at; "labels" are the
// visible labels of the message area, their text as drawn, their
// insert-hyphens attribute (true, false, or null when they have none) and
// how many of their lines Pango broke with a hyphen that is not in the text;
// "buttons" the labels of every visible button; "display" the type of GDK's
// display that shows it (GdkX11Display, GdkWaylandDisplay). "layout" says
// where things are, in pixels: "window" [width, height], the size of the
// dialog's window; "workarea" [x, y, width, height], that of the monitor
// that shows it; "icon", "text" and "ok" [x, y, width, height], the parts of
// the icon, the first visible label of the message area and the first
// visible button that can be seen, in the window's coordinates.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Json(const char* text) {
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += *c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

// The label's own insert-hyphens attribute: what the program asked of Pango.
std::string InsertHyphens(GtkLabel* label) {
    PangoAttrList* attributes = gtk_label_get_attributes(label);
    if (attributes == nullptr) {
        return "null";
    }
    std::string value = "null";
    GSList* list = pango_attr_list_get_attributes(attributes);
    for (GSList* item = list; item != nullptr; item = item->next) {
        PangoAttribute* attribute = static_cast<PangoAttribute*>(item->data);
        if (attribute->klass->type == PANGO_ATTR_INSERT_HYPHENS) {
            value = reinterpret_cast<PangoAttrInt*>(attribute)->value ? "true" : "false";
        }
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
    return value;
}

// The lines that Pango ended with a hyphen of its own, as the label draws
// them: what a reader sees, whatever the attributes say. The label's text
// is the same either way.
int HyphenBreaks(GtkLabel* label) {
    int breaks = 0;
    for (GSList* line = pango_layout_get_lines_readonly(gtk_label_get_layout(label));
         line != nullptr; line = line->next) {
        bool hyphen = false;
        for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs; run != nullptr;
             run = run->next) {
            PangoItem* item = static_cast<PangoGlyphItem*>(run->data)->item;
            hyphen = hyphen || (item->analysis.flags & PANGO_ANALYSIS_FLAG_NEED_HYPHEN) != 0;
        }
        breaks += hyphen ? 1 : 0;
    }
    return breaks;
}

// Labels may sit in containers of their own (a scrolled window), so those count.
void CollectLabels(GtkWidget* widget, gpointer data) {
    std::string& labels = *static_cast<std::string*>(data);
    if (!gtk_widget_get_visible(widget)) {
        return;
    }
    if (GTK_IS_LABEL(widget)) {
        GtkLabel* label = GTK_LABEL(widget);
        labels += labels.empty() ? "" : ", ";
        labels += "{\"text\": " + Json(gtk_label_get_text(label)) +
                  ", \"markup\": " + (gtk_label_get_use_markup(label) ? "true" : "false") +
                  ", \"insert_hyphens\": " + InsertHyphens(label) +
                  ", \"hyphen_breaks\": " + std::to_string(HyphenBreaks(label)) + "}";
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), CollectLabels, data);
    }
}

// Buttons sit in the dialog's internal action area, so internal children count.
void CollectButtons(GtkWidget* widget, gpointer data) {
    std::string& buttons = *static_cast<std::string*>(data);
    if (!gtk_widget_get_visible(widget)) {
        return;
    }
    if (GTK_IS_BUTTON(widget)) {
        buttons += buttons.empty() ? "" : ", ";
        buttons += Json(gtk_button_get_label(GTK_BUTTON(widget)));
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), CollectButtons, data);
    }
}

GtkImage* Icon(GtkMessageDialog* dialog) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(dialog);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (image == nullptr || !GTK_IS_IMAGE(image) || !gtk_widget_get_visible(image)) {
        return nullptr;
    }
    return GTK_IMAGE(image);
}

std::string IconName(GtkMessageDialog* dialog) {
    GtkImage* image = Icon(dialog);
    if (image == nullptr) {
        return "null";
    }
    const gchar* name = nullptr;
    gtk_image_get_icon_name(image, &name, nullptr);
    return Json(name);
}

// The icon's pixels: its pixel size when one is set, else its icon size's.
std::string IconPixels(GtkMessageDialog* dialog) {
    GtkImage* image = Icon(dialog);
    if (image == nullptr) {
        return "null";
    }
    int pixels = gtk_image_get_pixel_size(image);
    if (pixels < 0) {
        GtkIconSize size = GTK_ICON_SIZE_INVALID;
        gtk_image_get_icon_name(image, nullptr, &size);
        int width = -1;
        int height = -1;
        if (!gtk_icon_size_lookup(size, &width, &height)) {
            return "null";
        }
        pixels = std::max(width, height);
    }
    return std::to_string(pixels);
}

std::string MessageType(GtkMessageDialog* dialog) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "message-type", &type, nullptr);
    GEnumClass* types = G_ENUM_CLASS(g_type_class_ref(GTK_TYPE_MESSAGE_TYPE));
    GEnumValue* value = g_enum_get_value(types, type);
    std::string nick = Json(value != nullptr ? value->value_nick : nullptr);
    g_type_class_unref(types);
    return nick;
}

std::string Rectangle(const GdkRectangle& rectangle) {
    return "[" + std::to_string(rectangle.x) + ", " + std::to_string(rectangle.y) + ", " +
           std::to_string(rectangle.width) + ", " + std::to_string(rectangle.height) + "]";
}

// The part of a widget that can be seen, in its window's coordinates: its
// allocation cut by those of the widgets around it (a scrolled window shows
// a part of its child). Empty when there is none, or no widget.
GdkRectangle VisiblePart(GtkWidget* widget) {
    GdkRectangle visible = {0, 0, 0, 0};
    if (widget == nullptr) {
        return visible;
    }
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
        GtkAllocation allocation;
        gtk_widget_get_allocation(w, &allocation);
        GdkRectangle part = {0, 0, allocation.width, allocation.height};
        if (!gtk_widget_translate_coordinates(w, top, 0, 0, &part.x, &part.y)) {
            return GdkRectangle{0, 0, 0, 0};
        }
        if (w == widget) {
            visible = part;
        } else if (!gdk_rectangle_intersect(&visible, &part, &visible)) {
            return GdkRectangle{0, 0, 0, 0};
        }
    }
    return visible;
}

// The first visible widget of a kind, depth first, internal children too.
GtkWidget* FirstVisible(GtkWidget* widget, GType type) {
    if (!gtk_widget_get_visible(widget)) {
        return nullptr;
    }
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
        return widget;
    }
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = nullptr;
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer list) {
                *static_cast<GList**>(list) = g_list_append(*static_cast<GList**>(list), child);
            },
            &children);
        for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
            found = FirstVisible(GTK_WIDGET(child->data), type);
        }
        g_list_free(children);
    }
    return found;
}

std::string Layout(GtkMessageDialog* dialog) {
    GtkWidget* widget = GTK_WIDGET(dialog);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkRectangle workarea = {0, 0, 0, 0};
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), window), &workarea);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* icon = gtk_message_dialog_get_image(dialog);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GtkWidget* text = FirstVisible(gtk_message_dialog_get_message_area(dialog), GTK_TYPE_LABEL);
    GtkWidget* ok = FirstVisible(widget, GTK_TYPE_BUTTON);
    return "{\"window\": [" + std::to_string(gdk_window_get_width(window)) + ", " +
           std::to_string(gdk_window_get_height(window)) +
           "], \"workarea\": " + Rectangle(workarea) +
           ", \"icon\": " + Rectangle(VisiblePart(icon)) +
           ", \"text\": " + Rectangle(VisiblePart(text)) +
           ", \"ok\": " + Rectangle(VisiblePart(ok)) + "}";
}

gboolean OnMap(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    GObject* object = G_OBJECT(g_value_get_object(&params[0]));
    const char* path = std::getenv("FQ_DIALOG_PROBE");
    if (!GTK_IS_MESSAGE_DIALOG(object) || path == nullptr) {
        return TRUE;
    }
    GtkMessageDialog* dialog = GTK_MESSAGE_DIALOG(object);
    std::string labels;
    gtk_container_forall(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)), CollectLabels,
                         &labels);
    std::string buttons;
    gtk_container_forall(GTK_CONTAINER(dialog), CollectButtons, &buttons);
    std::string line =
        "{\"title\": " + Json(gtk_window_get_title(GTK_WINDOW(dialog))) +
        ", \"modal\": " + (gtk_window_get_modal(GTK_WINDOW(dialog)) ? "true" : "false") +
        ", \"type\": " + MessageType(dialog) + ", \"icon\": " + IconName(dialog) +
        ", \"icon_size\": " + IconPixels(dialog) + ", \"labels\": [" + labels +
        "], \"buttons\": [" + buttons +
        "], \"display\": " + Json(G_OBJECT_TYPE_NAME(gtk_widget_get_display(GTK_WIDGET(dialog)))) +
        ", \"layout\": " + Layout(dialog) + "}\n";
    FILE* file = std::fopen(path, "a");
    if (file != nullptr) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    // The signal exists once the widget class does; it is kept for good.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnMap, nullptr, nullptr);
}

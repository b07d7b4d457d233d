// shell-drag-source FILE X Y: a window at X,Y of the screen offering FILE
// to drag, as a file manager does (its address as "text/uri-list"). The
// window is titled "Drag source"; a drag from anywhere in it carries FILE.
// Prints "dropped" when a drop target has taken a drag from it and
// "refused" when a drag ended without one.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    g_printerr("usage: shell-drag-source FILE X Y\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  static gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(argv[1]));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                                        guint, gpointer) {
                     gchar* list[] = {uri, nullptr};
                     gtk_selection_data_set_uris(data, list);
                   })),
                   nullptr);
  static bool failed = false;
  g_signal_connect(box, "drag-begin", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, gpointer) { failed = false; })),
                   nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
                     failed = true;
                     return FALSE;
                   })),
                   nullptr);
  // "drag-end" follows "drag-failed" too, once the target has answered.
  g_signal_connect(box, "drag-end", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf(failed ? "refused\n" : "dropped\n");
                     std::fflush(stdout);
                   })),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

/* A drag source for the end-to-end tests: a small window at a given place
 * on the screen offering the files named on the command line as a
 * text/uri-list, as a file manager does. Driven with xdotool: press on it,
 * move past the drag threshold, carry the drag onto the target, release.
 *
 *   kelo_drag_source X Y FILE...
 *
 * Prints "ready" once the window is on screen, and "done" when the drag
 * has ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static char** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer p)
{
    gtk_selection_data_set_uris(data, uris);
}

static void on_end(GtkWidget* w, GdkDragContext* c, gpointer p)
{
    printf("done\n");
    fflush(stdout);
}

static gboolean on_mapped(GtkWidget* w, GdkEvent* e, gpointer p)
{
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 4) {
        fprintf(stderr, "usage: %s X Y FILE...\n", argv[0]);
        return 2;
    }
    int n = argc - 3;
    uris = g_new0(char*, n + 1);
    for (int i = 0; i < n; i++)
        uris[i] = g_filename_to_uri(argv[i + 3], NULL, NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target = { "text/uri-list", 0, 0 };
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// A GTK 4 window on the pool's GLib adapter: "Start" squares 400 numbers on
// the workers (each takes a couple of milliseconds, as if it were real
// work), a progress bar moves once per slice, "Cancel" cancels the batch,
// and the status line says how it ended. Typed tasks in a work group; no
// timer polls the pool, and nothing of a cancelled batch arrives after the
// cancel.
//
//   velmora_gtk_example               # needs a display
//   velmora_gtk_example --auto-quit   # presses Start, Cancel part-way, Start
//                                     # again, checks and exits (0 when right)
//
// --auto-quit checks that every continuation ran on the GUI thread, inside
// a slice, once; that nothing of the cancelled batch arrived after the
// cancel; and that the second batch's sum is right. scripts/test runs it
// under Xvfb.
#include <velmora/glibevents/GLibPoolEvents.h>
#include <velmora/tasks/Task.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace velmora;

namespace {

constexpr long Items = 400;

struct TWindow {
    TVelmora2 Pool;
    TGLibPoolEvents Events{Pool};  // the default main context, which GTK runs
    std::unique_ptr<TWorkGroup> Batch;
    GtkWidget* Bar = nullptr;
    GtkWidget* Status = nullptr;
    long Sum = 0;
    long Arrived = 0;
    bool Cancelled = false;
    long ArrivedAfterCancel = 0;
    long WrongThread = 0;
    long Finished = 0;
    const std::thread::id GuiThread = std::this_thread::get_id();

    void Start() {
        Batch.reset();  // a group takes one batch; the one before is done or cancelled
        Batch = std::make_unique<TWorkGroup>(Pool);
        Sum = Arrived = 0;
        Cancelled = false;
        Batch->SetOnProgress([this](TWorkGroup&, const TGroupCounts& Counts) {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(Bar),
                                          static_cast<double>(Counts.Done) / static_cast<double>(Items));
        });
        Batch->SetOnFinished([this](TWorkGroup& Group) {
            ++Finished;
            const std::string Text = Group.Cancelled() ? "Cancelled after " + std::to_string(Arrived) +
                                                             " of " + std::to_string(Items)
                                                       : "Done: the sum of squares is " + std::to_string(Sum);
            gtk_label_set_text(GTK_LABEL(Status), Text.c_str());
        });
        for (long N = 1; N <= Items; ++N) {
            Submit(
                *Batch,
                [N](TTaskContext& Task) {
                    if (!Task.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return N * N;
                },
                [this](TOutcome<long> Square) {  // on the GUI thread, inside a slice
                    if (std::this_thread::get_id() != GuiThread || !Events.Delivering()) ++WrongThread;
                    if (Square.Cancelled()) return;
                    if (Cancelled) ++ArrivedAfterCancel;
                    ++Arrived;
                    Sum += Square.Get();
                });
        }
        gtk_label_set_text(GTK_LABEL(Status), "Working...");
    }

    void Cancel() {
        if (!Batch || Batch->Finished()) return;
        Cancelled = true;
        Batch->Cancel();
    }
};

GtkWidget* Button(const char* Label, TWindow& Window, void (TWindow::*Action)()) {
    struct TClick {
        TWindow* Window;
        void (TWindow::*Action)();
    };
    GtkWidget* Widget = gtk_button_new_with_label(Label);
    g_signal_connect_data(
        Widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer Data) {
            auto* Click = static_cast<TClick*>(Data);
            (Click->Window->*Click->Action)();
        }),
        new TClick{&Window, Action}, [](gpointer Data, GClosure*) { delete static_cast<TClick*>(Data); },
        G_CONNECT_DEFAULT);
    return Widget;
}

// Iterates the default main context until Done, for at most Seconds.
bool RunUntil(const std::function<bool()>& Done, int Seconds) {
    const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > GiveUp) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool AutoQuit = argc > 1 && std::strcmp(argv[1], "--auto-quit") == 0;
    gtk_init();
    TWindow Window;
    Window.Pool.Start();

    GtkWidget* Top = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(Top), "Velmora2 on GTK");
    gtk_window_set_default_size(GTK_WINDOW(Top), 360, 120);
    GtkWidget* Box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* Buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* StartButton = Button("Start", Window, &TWindow::Start);
    GtkWidget* CancelButton = Button("Cancel", Window, &TWindow::Cancel);
    Window.Bar = gtk_progress_bar_new();
    Window.Status = gtk_label_new("Press Start");
    gtk_box_append(GTK_BOX(Buttons), StartButton);
    gtk_box_append(GTK_BOX(Buttons), CancelButton);
    gtk_box_append(GTK_BOX(Box), Buttons);
    gtk_box_append(GTK_BOX(Box), Window.Bar);
    gtk_box_append(GTK_BOX(Box), Window.Status);
    gtk_window_set_child(GTK_WINDOW(Top), Box);
    bool Closed = false;
    g_signal_connect(Top, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer Data) { *static_cast<bool*>(Data) = true; }),
                     &Closed);
    gtk_window_present(GTK_WINDOW(Top));

    if (!AutoQuit) {
        RunUntil([&] { return Closed; }, 24 * 3600);
        Window.Pool.Stop();
        return 0;
    }

    // Start, Cancel once a quarter has arrived, Start again and let it end.
    g_signal_emit_by_name(StartButton, "clicked");
    bool Right = RunUntil([&] { return Window.Arrived >= Items / 4; }, 60);
    g_signal_emit_by_name(CancelButton, "clicked");
    Right = Right && RunUntil([&] { return Window.Finished == 1; }, 60);
    const long ArrivedInFirst = Window.Arrived;
    g_signal_emit_by_name(StartButton, "clicked");
    Right = Right && RunUntil([&] { return Window.Finished == 2; }, 60);
    std::printf("first batch: %ld of %ld arrived before the cancel, %ld after it\n", ArrivedInFirst, Items,
                Window.ArrivedAfterCancel);
    std::printf(
        "second batch: %ld arrived, sum of squares %ld; continuations off the GUI thread or a slice: %ld\n",
        Window.Arrived, Window.Sum, Window.WrongThread);
    Right = Right && ArrivedInFirst < Items && Window.ArrivedAfterCancel == 0 && Window.Arrived == Items &&
            Window.Sum == Items * (Items + 1) * (2 * Items + 1) / 6 && Window.WrongThread == 0;
    gtk_window_destroy(GTK_WINDOW(Top));
    Window.Pool.Stop();
    return Right ? 0 : 1;
}

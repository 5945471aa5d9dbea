#include "gui/file_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include "core/base/slots.h"
#include "gui/tk/tk_bridge.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

// The application object offers the dialog to the handlers as their file picker.
class FakeWindow : public GuiInstance, public TkFilePicker {};

// Once the open-file dialog is up (it runs its own event loop), acts on it.
// Tk keeps the dialog's window, withdrawn, after its first use: only a mapped
// one is waiting for an answer.
void when_file_dialog_open(std::function<void()> act) {
  ui_after(50, [act = std::move(act)]() mutable {
    TclResult exists = tcl_call({"winfo", "exists", ".__tk_filedialog"});
    TclResult open = exists.ok && exists.value == "1" ? tcl_call({"winfo", "ismapped", ".__tk_filedialog"}) : exists;
    if (open.ok && open.value == "1")
      act();
    else
      when_file_dialog_open(std::move(act));
  });
}

// Pumps Tk events until the worker's answer is there (at most 60 s).
template <class T>
bool pump(std::future<T>& f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ui_run_until([&] {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           std::chrono::steady_clock::now() > deadline;
  });
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::future<FileDialogAnswer> ask_from_worker(const FileDialogRequest& request) {
  return std::async(std::launch::async, [request] { return ask_open_file(request); });
}

// Tk lives in a forked child (its state must not outlive the display); the
// child reports failed checks on stderr and through its exit code.
TEST(FileDialogThreads, WorkerWaitsForTheDialogAndIsReleasedWhenTheWindowCloses) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const std::string picked = dir.write("archive.tar.gz", "x").string();
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  auto result = test::run_forked(
      [&] {
        test::ChildChecks checks;
        std::string error;
        if (!tcl_init(&error) || !tk_init(&error)) {
          std::fprintf(stderr, "Tk: %s\n", error.c_str());
          return 2;
        }
        checks.expect(!file_dialog_available(), "no window published: no dialog");
        FakeWindow window;
        set_gui_instance(&window);
        checks.expect(file_dialog_available(), "dialog available with a window and Tk");
        FilePicker* picker = window_file_picker();
        checks.expect(picker == &window && picker->available(), "the window's picker is found and offered");
        if (!picker) return checks.exit_code();

        FileDialogRequest request{"Выберите архив для компонента 'app'\n(Ожидался: app.tar.gz)",
                                  dir.path().string(),
                                  {{"Архивы tar.gz", "*.tar.gz"}, {"Все файлы", "*.*"}}};
        // The operator picks a file, asked through the handlers' picker.
        when_file_dialog_open([&] { tcl_call({"set", "::tk::Priv(selectFilePath)", picked}); });
        auto chosen = std::async(std::launch::async, [&] { return picker->pick_file(request); });
        checks.expect(pump(chosen) && chosen.get() == FileDialogAnswer(picked), "picked file returned");

        // The operator cancels.
        when_file_dialog_open([] { tcl_call({"set", "::tk::Priv(selectFilePath)", ""}); });
        auto cancelled = ask_from_worker(request);
        checks.expect(pump(cancelled) && !cancelled.get(), "cancel gives nothing");

        // The main window closes while a worker waits: released as a cancel.
        when_file_dialog_open([] { tcl_call({"destroy", "."}); });
        auto closed = ask_from_worker(request);
        checks.expect(pump(closed) && !closed.get(), "window close releases the worker");
        // Later requests do not wait for a window that is gone.
        auto after = ask_from_worker(request);
        checks.expect(after.wait_for(std::chrono::seconds(60)) == std::future_status::ready && !after.get(),
                      "no dialog after the window closed");
        set_gui_instance(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt

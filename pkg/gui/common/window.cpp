// The window's own services that every part of it uses: its content, the
// background tasks it owns and the run-on-UI-thread calls.
#include <QMainWindow>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include "pkg/gui/common/gui.h"

namespace orvane::gui {

void GUI::setContent(QWidget* content) {
  QWidget* old = window->takeCentralWidget();
  window->setCentralWidget(content);
  if (old && old != content) {
    // The old content may hold the button whose click got us here.
    old->hide();
    old->deleteLater();
  }
}

void GUI::startTask(std::function<void()> fn) {
  std::lock_guard l(tasksMu_);
  // Join the tasks that have ended so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        })});
}

void GUI::waitForTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void GUI::UiPoster::Post(std::function<void()> fn) {
  std::lock_guard l(mu);
  if (context) RunOnUiThread(context, std::move(fn));
}

void GUI::UiPoster::Close() {
  std::lock_guard l(mu);
  context = nullptr;
}

void GUI::startUiTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (options_.ui_timer) {
    options_.ui_timer(delay, std::move(fn));
    return;
  }
  if (uiContext_) QTimer::singleShot(delay, uiContext_.get(), std::move(fn));
}

void GUI::runOnUi(std::function<void()> fn) {
  if (!uiContext_) return;
  RunOnUiThread(uiContext_.get(), std::move(fn));
}

void GUI::refreshCurrentTab() {
  if (!tabs) return;
  emit mainScreen_->rebuildTab(tabs->currentIndex());
}

}  // namespace orvane::gui

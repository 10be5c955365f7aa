/*
 * Records each Shell call in order under one mutex. Question and SaveFile both draw from the one
 * queue that AnswerNext fills, so answers are used in the order the dialogs open, whichever kind
 * each dialog is. Getters return copies, so a test can read them while the App is still running.
 */
#include "app/core/testing/recording_shell.h"

namespace kelva::app::testing {

void RecordingShell::Emit(std::string_view channel, const model::Json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(channel), payload});
}

base::Expected<std::string> RecordingShell::Question(const QuestionDialog& dialog) {
  std::lock_guard lock(mu_);
  questions_.push_back(dialog);
  // With the queue empty the dialog fails at once instead of blocking; an error queued by
  // AnswerNext is returned as is.
  if (answers_.empty()) return base::Error("no answer scripted");
  base::Expected<std::string> a = answers_.front();
  answers_.pop_front();
  return a;
}

base::Expected<std::string> RecordingShell::SaveFile(const SaveDialog& dialog) {
  std::lock_guard lock(mu_);
  saves_.push_back(dialog);
  // Draws from the same queue as Question: a question followed by a save needs two AnswerNext
  // calls, made in that order.
  if (answers_.empty()) return base::Error("no answer scripted");
  base::Expected<std::string> a = answers_.front();
  answers_.pop_front();
  return a;
}

base::Error RecordingShell::SetClipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_.push_back(text);
  // The clipboard, opener and reveal calls here always succeed; no failure can be scripted for
  // them.
  return {};
}

base::Error RecordingShell::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return {};
}

base::Error RecordingShell::RevealFile(const std::string& path) {
  std::lock_guard lock(mu_);
  revealed_.push_back(path);
  return {};
}

void RecordingShell::Quit() {
  std::lock_guard lock(mu_);
  ++quits_;
}

void RecordingShell::AnswerNext(base::Expected<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<RecordedEvent> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Matches the channel name exactly and keeps the order in which the events were emitted.
std::vector<RecordedEvent> RecordingShell::events(std::string_view channel) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.channel == channel) out.push_back(e);
  }
  return out;
}

std::vector<QuestionDialog> RecordingShell::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}
std::vector<SaveDialog> RecordingShell::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}
std::vector<std::string> RecordingShell::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::vector<std::string> RecordingShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::vector<std::string> RecordingShell::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}
int RecordingShell::quits() const {
  std::lock_guard lock(mu_);
  return quits_;
}

}  // namespace kelva::app::testing

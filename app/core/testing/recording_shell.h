// A Shell for tests: records every event and request, answers dialogs with
// scripted answers. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/shell.h"

namespace kelva::app::testing {

struct RecordedEvent {
  std::string channel;
  model::Json payload;
};

class RecordingShell : public Shell {
 public:
  void Emit(std::string_view channel, const model::Json& payload) override;
  // Pops the next scripted answer; with none left the dialog fails.
  base::Expected<std::string> Question(const QuestionDialog& dialog) override;
  base::Expected<std::string> SaveFile(const SaveDialog& dialog) override;
  base::Error SetClipboard(const std::string& text) override;
  base::Error OpenURL(const std::string& url) override;
  base::Error RevealFile(const std::string& path) override;
  void Quit() override;

  // The next dialog's answer: a button text, "" (dismissed) or an error.
  void AnswerNext(base::Expected<std::string> answer);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events(std::string_view channel) const;
  std::vector<QuestionDialog> questions() const;
  std::vector<SaveDialog> saves() const;
  std::vector<std::string> clipboard() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;
  int quits() const;

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;                 // guarded by mu_
  std::deque<base::Expected<std::string>> answers_;  // guarded by mu_
  std::vector<QuestionDialog> questions_;             // guarded by mu_
  std::vector<SaveDialog> saves_;                     // guarded by mu_
  std::vector<std::string> clipboard_, opened_, revealed_;  // guarded by mu_
  int quits_ = 0;                                     // guarded by mu_
};

}  // namespace kelva::app::testing
